// The value cipher's speed: the Base64 codec alone on warm buffers, the
// short fields of a vault's records one by one, and the whole encrypt and
// decrypt of a large value whose result lands in fresh memory, as it does
// for a caller. The codec and field benchmarks run once for each form of
// the codec's inner loops that the processor runs (plain, sse41, avx2).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "secure/base64_path.hpp"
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

// Forces the form of the benchmark's second argument for its run; false
// (and the benchmark skipped) where the processor does not run it.
bool use_path(benchmark::State& state) {
  const auto path = static_cast<Base64Path>(state.range(1));
  state.SetLabel(base64_path_name(path));
  if (force_base64_path(path)) return true;
  state.SkipWithError("this processor does not run this form");
  return false;
}

void each_path(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
  for (const std::int64_t size : sizes) {
    for (const Base64Path path : kBase64Paths) b->Args({size, static_cast<std::int64_t>(path)});
  }
}

void BM_Base64Encode(benchmark::State& state) {
  if (!use_path(state)) return;
  const std::string input = printable(static_cast<std::size_t>(state.range(0)), 1);
  benchmark::DoNotOptimize(base64_encode(input));  // warms the output's memory too
  for (auto _ : state) {
    std::string out = base64_encode(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Apply([](auto* b) { each_path(b, {4 << 10, 1 << 20, 16 << 20}); });

void BM_Base64Decode(benchmark::State& state) {
  if (!use_path(state)) return;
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
BENCHMARK(BM_Base64Decode)->Apply([](auto* b) { each_path(b, {4 << 10, 1 << 20, 16 << 20}); });

// The fields of the first argument's records, as the vault's benchmarks
// have them (names of 12 bytes, user names of 10, passphrases of 20): each
// enciphered on its own into one warm buffer, as a save does.
constexpr std::size_t kFieldSizes[] = {12, 10, 20};

void BM_EncryptFields(benchmark::State& state) {
  if (!use_path(state)) return;
  const auto records = static_cast<std::size_t>(state.range(0));
  const std::string plain = printable(records * 42, 5);
  const ValueCipher cipher("correct horse battery");
  std::string out(records * 60, '\0');
  for (auto _ : state) {
    const char* from = plain.data();
    char* to = out.data();
    for (std::size_t r = 0; r < records; ++r) {
      for (const std::size_t n : kFieldSizes) {
        cipher.encrypt_to(std::string_view(from, n), to);
        from += n;
        to += base64_length(n);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_EncryptFields)->Apply([](auto* b) { each_path(b, {1000, 1000000}); });

// Those fields' cipher texts, each deciphered on its own into one warm
// buffer, as a load does into the vault's arena.
void BM_DecryptFields(benchmark::State& state) {
  if (!use_path(state)) return;
  const auto records = static_cast<std::size_t>(state.range(0));
  const std::string plain = printable(records * 42, 6);
  const ValueCipher cipher("correct horse battery");
  std::string text(records * 60, '\0');
  std::vector<std::string_view> fields;
  fields.reserve(records * 3);
  const char* from = plain.data();
  char* to = text.data();
  for (std::size_t r = 0; r < records; ++r) {
    for (const std::size_t n : kFieldSizes) {
      cipher.encrypt_to(std::string_view(from, n), to);
      fields.emplace_back(to, base64_length(n));
      from += n;
      to += base64_length(n);
    }
  }
  std::string out(plain.size() + 64, '\0');
  for (auto _ : state) {
    char* at = out.data();
    for (const std::string_view f : fields) at += cipher.decrypt_into(f, at);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_DecryptFields)->Apply([](auto* b) { each_path(b, {1000, 1000000}); });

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
