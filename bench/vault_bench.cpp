// The vault at scale: save's encipher and encode, load's one pass of check
// and decipher, a lookup that misses, and the listing, for vaults of up to a
// million entries (names of 12 bytes, user names of 10, passphrases of 20:
// 84 bytes an entry on disk).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "manager/generator.hpp"
#include "manager/manager.hpp"
#include "secure/secure.hpp"
#include "vault_entries.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kKey = "correct horse battery";

// Encoding the vault's pieces, as every save does before it writes them.
void BM_VaultSave(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  std::size_t file_size = 0;
  for (auto _ : state) {
    const ValueCipher cipher(kKey);
    const std::function<std::string_view()> next = vault_pieces(m.passwords, cipher);
    file_size = 0;
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      benchmark::DoNotOptimize(piece.data());
      file_size += piece.size();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_size));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
}
BENCHMARK(BM_VaultSave)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Load from a file already in memory: the one pass that checks the stored
// form and deciphers every field into the vault's arena, as the program
// does. Freeing (wiping) the entries is left out.
void BM_VaultLoad(benchmark::State& state) {
  const std::string file =
      encode_vault(make_entries(static_cast<std::size_t>(state.range(0))), ValueCipher(kKey));
  const VaultWindow window = whole_file(file);
  for (auto _ : state) {
    std::optional<EntryList> entries{std::in_place};
    read_vault(file.size(), window, ValueCipher(kKey), *entries);
    benchmark::DoNotOptimize(entries->size());
    state.PauseTiming();
    entries.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
BENCHMARK(BM_VaultLoad)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The walk of the stored form alone, to show what the deciphering adds.
void BM_VaultCheckOnly(benchmark::State& state) {
  const std::string file =
      encode_vault(make_entries(static_cast<std::size_t>(state.range(0))), ValueCipher(kKey));
  for (auto _ : state) benchmark::DoNotOptimize(vault_layout(file));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_VaultCheckOnly)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A name of the same length as every entry's, sharing its first five
// characters with a fifth of them, found nowhere.
void BM_PasswordViewMiss(benchmark::State& state) {
  const Manager manager = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  for (auto _ : state) {
    auto [found, entry] = manager.password_view("OMEGA-12345x");
    if (found) state.SkipWithError("the missing name was found");
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PasswordViewMiss)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PasswordList(benchmark::State& state) {
  const Manager manager = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  for (auto _ : state) {
    std::optional<std::vector<Password>> listed = manager.password_list();
    benchmark::DoNotOptimize(listed->data());
    state.PauseTiming();
    listed.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PasswordList)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace moltenbox

BENCHMARK_MAIN();
