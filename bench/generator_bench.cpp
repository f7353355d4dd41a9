// The password generator's speed: characters per second for each of the four
// sets into a warm buffer, and a whole large password as the menu asks for it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "manager/generator.hpp"
#include "manager/manager.hpp"

namespace moltenbox {
namespace {

void BM_GenerateCharacters(benchmark::State& state, bool numbers, bool special) {
  const std::string_view set = possible_characters(numbers, special);
  std::string out(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    generate_characters(set, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(std::to_string(set.size()) + " characters");
}
BENCHMARK_CAPTURE(BM_GenerateCharacters, letters, false, false)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_GenerateCharacters, letters_numbers, true, false)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_GenerateCharacters, letters_special, false, true)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_GenerateCharacters, all, true, true)->Arg(64)->Arg(1 << 20);

// A fresh result each time, first touch included; only wiping and freeing it
// are left out.
void BM_PasswordGenerateLarge(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::optional<Secret> password = Manager::password_generate(length, true, true);
    benchmark::DoNotOptimize(password->data());
    state.PauseTiming();
    password.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PasswordGenerateLarge)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Page 4's way: a password handed over in pieces of 64 KiB as they are made,
// on several threads; the sink only looks at each piece.
void BM_PasswordGenerateStream(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    Manager::password_generate_stream(length, true, true, [](std::string_view piece) {
      benchmark::DoNotOptimize(piece.data());
      benchmark::ClobberMemory();
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PasswordGenerateStream)->Arg(100000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace moltenbox

BENCHMARK_MAIN();
