// Import and export of 10^5 entries (names of about 12 bytes, user names of
// 10, passphrases of 20, as in vault_bench), beside the vault's own listing
// of as many entries: the program's list page, which the verbs must keep
// pace with. Also the skip of entries a vault already holds, and the audit.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "manager/manager.hpp"
#include "transfer/audit.hpp"
#include "transfer/export.hpp"
#include "transfer/import.hpp"
#include "vault_entries.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kKey = "correct horse battery";
constexpr std::int64_t kEntries = 100000;

ExportFormat format_of(std::int64_t i) { return static_cast<ExportFormat>(i); }

void set_label(benchmark::State& state) {
  constexpr std::string_view kNames[] = {"csv", "json", "bitwarden"};
  state.SetLabel(std::string(kNames[state.range(1)]));
}

// The whole file, its pieces joined.
Secret whole_file(const EntryList& entries, ExportFormat format) {
  const auto next = export_pieces(entries, format);
  Secret out;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    make_room_wiped(out, piece.size());
    out.append(piece);
  }
  return out;
}

// The pieces as the export writes them, each left where it was made.
void BM_Export(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto next = export_pieces(m.passwords, format_of(state.range(1)));
    bytes = 0;
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
    }
  }
  set_label(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Export)
    ->ArgsProduct({{kEntries}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Import(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  const Secret file = whole_file(m.passwords, format_of(state.range(1)));
  for (auto _ : state) {
    std::optional<Imported> im = import_entries(file);
    if (!im->ok() || im->entries.size() != m.passwords.size()) {
      state.SkipWithError("the export does not import");
    }
    benchmark::DoNotOptimize(im->entries.size());
    state.PauseTiming();
    im.reset();
    state.ResumeTiming();
  }
  set_label(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Import)
    ->ArgsProduct({{kEntries}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Importing the vault's own entries into it: every one is skipped.
void BM_SkipKnown(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  for (auto _ : state) {
    const KnownSkip k = skip_known(m.passwords, m.passwords);
    if (k.in_vault != m.passwords.size()) state.SkipWithError("entries were not skipped");
    benchmark::DoNotOptimize(k.fresh.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SkipKnown)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the list page's copy of every entry (passphrases redacted).
void BM_PasswordList(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  for (auto _ : state) {
    std::optional<std::vector<Password>> listed = m.password_list();
    benchmark::DoNotOptimize(listed->data());
    state.PauseTiming();
    listed.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PasswordList)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// zxcvbn dominates: a few tens of microseconds a passphrase.
void BM_Audit(benchmark::State& state) {
  const Manager m = make_manager(static_cast<std::size_t>(state.range(0)), kKey);
  for (auto _ : state) {
    const Audit a = audit_entries(m.passwords);
    benchmark::DoNotOptimize(a.rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Audit)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace moltenbox

BENCHMARK_MAIN();
