// The value cipher's speed: the Base64 codec alone on warm buffers, and the
// whole encrypt and decrypt of a large value whose result lands in fresh
// memory, as it does for a caller.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kLarge = std::size_t{256} << 20;  // 256 MiB

// Printable ASCII from a fixed xorshift, so every run sees the same bytes and
// the plaintext is valid UTF-8 for decrypt.
std::string printable(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(' ' + ((x >> 32) * 95 >> 32));  // 95 printable characters
  }
  return s;
}

const std::string& short_key() {
  static const std::string key = "hunter2";
  return key;
}

const std::string& long_key() {
  static const std::string key = printable(1000, 7);
  return key;
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string input = printable(static_cast<std::size_t>(state.range(0)), 1);
  benchmark::DoNotOptimize(base64_encode(input));  // warms the output's memory too
  for (auto _ : state) {
    std::string out = base64_encode(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_encode(printable(static_cast<std::size_t>(state.range(0)), 2));
  benchmark::DoNotOptimize(base64_decode(text));
  for (auto _ : state) {
    std::optional<std::string> out = base64_decode(text);
    if (!out) state.SkipWithError("decoder rejected its own text");
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  // Counted in decoded bytes, as the encoder is.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Each call's result is new memory that the process has not touched before:
// its first-touch cost is part of the figure. Only freeing it is left out.
void BM_EncryptLarge(benchmark::State& state, const std::string& key) {
  const std::string value = printable(kLarge, 3);
  for (auto _ : state) {
    std::optional<std::string> out = Secure::encrypt(value, key);
    benchmark::DoNotOptimize(out->data());
    state.PauseTiming();
    out.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLarge));
}
BENCHMARK_CAPTURE(BM_EncryptLarge, short_key, short_key())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncryptLarge, long_key, long_key())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DecryptLarge(benchmark::State& state, const std::string& key) {
  const std::string text = Secure::encrypt(printable(kLarge, 4), key);
  for (auto _ : state) {
    std::optional<Secret> out = Secure::decrypt(text, key);
    benchmark::DoNotOptimize(out->data());
    state.PauseTiming();
    out.reset();  // wiping 256 MiB is the Secret's cost, not the cipher's
    state.ResumeTiming();
  }
  // Counted in plaintext bytes, as encrypt is.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLarge));
}
BENCHMARK_CAPTURE(BM_DecryptLarge, short_key, short_key())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DecryptLarge, long_key, long_key())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace moltenbox

BENCHMARK_MAIN();
