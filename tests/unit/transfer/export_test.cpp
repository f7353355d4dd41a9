#include "transfer/export.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "transfer/import.hpp"

// Every block given back to the heap while a test watches, looked at for
// a marker first: a buffer of passphrases freed without a wipe shows. The
// size goes in front of each block, as delete is not always told it.
namespace freed_watch {
constexpr std::string_view kMarker = "pass-9f3c1e77-";
constexpr std::size_t kHead = 16;
bool watching = false;
int unwiped = 0;

void* take(std::size_t n) noexcept {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof n);
  return base + kHead;
}

void give_back(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kHead;
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  if (watching && ::memmem(p, n, kMarker.data(), kMarker.size()) != nullptr) ++unwiped;
  std::free(base);
}
}  // namespace freed_watch

// NOLINTBEGIN(misc-new-delete-overloads): every form the library calls
void* operator new(std::size_t n) {
  if (void* p = freed_watch::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return freed_watch::take(n); }
void operator delete(void* p) noexcept { freed_watch::give_back(p); }
void operator delete(void* p, std::size_t) noexcept { freed_watch::give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { freed_watch::give_back(p); }
// NOLINTEND(misc-new-delete-overloads)

namespace moltenbox {
namespace {

struct Row {
  std::string name, user, phrase;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const EntryList& list) {
  std::vector<Row> out;
  for (const EntryList::Entry e : list) {
    out.push_back({std::string(e.name), std::string(e.user), std::string(e.phrase)});
  }
  return out;
}

EntryList list_of(const std::vector<Row>& rs) {
  EntryList out;
  for (const Row& r : rs) out.push_back(r.name, r.user, r.phrase);
  return out;
}

// rs as import gives them back: the name and the user name trimmed, as the
// create page keeps them (a vault holds no others), the passphrase as it is.
std::vector<Row> as_imported(std::vector<Row> rs) {
  for (Row& r : rs) {
    r.name = std::string(trim(r.name));
    r.user = std::string(trim(r.user));
  }
  return rs;
}

// The whole file, its pieces joined.
std::string export_entries(const EntryList& list, ExportFormat f) {
  const auto next = export_pieces(list, f);
  std::string out;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) out += piece;
  return out;
}

constexpr ExportFormat kFormats[] = {ExportFormat::csv, ExportFormat::json,
                                     ExportFormat::bitwarden};

TEST(TransferExport, GoldenBytes) {
  const EntryList list = list_of({{"Mail", "bob", "a,\"b\""}, {"Z\xC3\xBCrich", "", " x\n"}});
  EXPECT_EQ(std::string_view(export_entries(list, ExportFormat::csv)),
            "name,user,passphrase\r\n"
            "Mail,bob,\"a,\"\"b\"\"\"\r\n"
            "Z\xC3\xBCrich,,\" x\n\"\r\n");
  EXPECT_EQ(std::string_view(export_entries(list, ExportFormat::json)),
            "{\"entries\": [\n"
            "  {\"number\": 1, \"name\": \"Mail\", \"user\": \"bob\", \"passphrase\": "
            "\"a,\\\"b\\\"\"},\n"
            "  {\"number\": 2, \"name\": \"Z\xC3\xBCrich\", \"user\": \"\", \"passphrase\": "
            "\" x\\n\"}\n"
            "]}\n");
  EXPECT_EQ(std::string_view(export_entries(list, ExportFormat::bitwarden)),
            "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
            "login_password,login_totp\r\n"
            ",,login,Mail,,,0,,bob,\"a,\"\"b\"\"\",\r\n"
            ",,login,Z\xC3\xBCrich,,,0,,,\" x\n\",\r\n");
  EXPECT_EQ(std::string_view(export_entries(EntryList(), ExportFormat::json)),
            "{\"entries\": []}\n");
  EXPECT_EQ(std::string_view(export_entries(EntryList(), ExportFormat::csv)),
            "name,user,passphrase\r\n");
}

TEST(TransferExport, FormatNames) {
  EXPECT_EQ(export_format("csv"), ExportFormat::csv);
  EXPECT_EQ(export_format("json"), ExportFormat::json);
  EXPECT_EQ(export_format("bitwarden"), ExportFormat::bitwarden);
  EXPECT_EQ(export_format("CSV"), std::nullopt);
  EXPECT_EQ(export_format("chrome"), std::nullopt);
}

// The fields that break naive writers and readers. A control character
// but the tab inside a name or user name import refuses (and add refuses a
// line feed), so those are in the passphrases.
const std::vector<Row> kHard = {
    {"tab\tin", "\ttab", "tab\t"},
    {"quote\"", "\"", "\"\"\""},
    {"comma,", ",", ",,"},
    {"lf", "\n", "lf\nin\n\n"},
    {"cr", "\r", "\rcr\rin\r\n"},
    {"crlf", "x\r\n", "crlf\r\nend\r"},
    {" lead", "trail ", " both "},
    {"Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x94\x91", "\xE2\x80\xA8\xE2\x80\xA9"},
    {"empty user and passphrase", "", ""},
    {"controls", "", "\x01\x1F\x7F\x08\x0C\x1B[31m\xC2\x9B"},
    {"backslash\\", "\\u0041", "\\\\"},
    {"{\"json\":1}", "[", "]"},
    {"\xEF\xBB\xBF"
     "bom inside",
     "u", "p"},
    {"=1+1", "@SUM(A1)", "-2"},
};

TEST(TransferExport, RoundTripsByteForByte) {
  const EntryList list = list_of(kHard);
  for (const ExportFormat f : kFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    const std::string file = export_entries(list, f);
    const Imported back = import_entries(file);
    ASSERT_TRUE(back.ok()) << describe(back.error.stop) << " at line " << back.error.line;
    EXPECT_EQ(rows(back.entries), as_imported(kHard));
    EXPECT_EQ(back.dropped_fields(), 0u);  // nothing but the defaults in the other columns
  }
}

TEST(TransferExport, FieldsAtTheBoundRoundTrip) {
  // Three fields of the longest answer the program takes, each needing
  // escapes: far longer than the bound on one line, and still importable.
  const std::string quotes(kMaxLine, '"');
  const std::string backslashes(kMaxLine, '\\');
  const std::string breaks(kMaxLine, '\n');
  const std::string controls = std::string(kMaxLine / 2, '\x01') + breaks.substr(kMaxLine / 2);
  const std::vector<Row> rs = {{"n" + quotes.substr(1), backslashes, controls}};
  const EntryList list = list_of(rs);
  for (const ExportFormat f : kFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    const Imported back = import_entries(export_entries(list, f));
    ASSERT_TRUE(back.ok()) << describe(back.error.stop) << " at line " << back.error.line;
    EXPECT_TRUE(rows(back.entries) == rs);
  }
  const EntryList over = list_of({{"n", "u", breaks + "\n"}});
  for (const ExportFormat f : kFormats) {
    EXPECT_EQ(import_entries(export_entries(over, f)).error.stop, ImportStop::field_too_long);
  }
}

TEST(TransferExport, RoundTripsRandomFields) {
  // Fields drawn from the bytes that matter to CSV and JSON, and UTF-8.
  constexpr std::string_view kPieces[] = {
      "a",    "Z",    " ",        "\t",           ",",
      "\"",   "\r",   "\n",       "\\",           "/",
      "\x01", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(20240611);
  std::vector<Row> rs;
  for (int i = 0; i < 2000; ++i) {
    Row r;
    for (std::string* f : {&r.name, &r.user, &r.phrase}) {
      const std::size_t n = rng() % 12;
      for (std::size_t k = 0; k < n; ++k) *f += kPieces[rng() % std::size(kPieces)];
    }
    // A control character but the tab inside a name or user name import
    // refuses.
    for (std::string* f : {&r.name, &r.user}) {
      std::erase_if(*f,
                    [](char c) { return c == '\n' || c == '\r' || c == '\x01' || c == '\x7F'; });
    }
    r.name = "n" + r.name;  // never empty or only white space
    rs.push_back(std::move(r));
  }
  const EntryList list = list_of(rs);
  for (const ExportFormat f : kFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    const Imported back = import_entries(export_entries(list, f));
    ASSERT_TRUE(back.ok()) << describe(back.error.stop) << " at line " << back.error.line;
    EXPECT_EQ(rows(back.entries), as_imported(rs));
  }
}

TEST(TransferExport, ThePieceBufferIsWipedBeforeItIsGivenUpForALargerOne) {
  // A field far larger than a piece after one with the marker: the buffer
  // holding the marker must grow to take the large one.
  const std::string large(3 << 20, 'x');
  const std::string marked = std::string(freed_watch::kMarker) + "hunter2";
  const EntryList list = list_of({{"Mail", "bob", marked}, {"Big", "carol", large}});
  for (const ExportFormat f : kFormats) {
    freed_watch::unwiped = 0;
    freed_watch::watching = true;
    std::size_t bytes = 0;
    {
      const auto next = export_pieces(list, f);
      for (std::string_view piece = next(); !piece.empty(); piece = next()) bytes += piece.size();
    }
    freed_watch::watching = false;
    EXPECT_GT(bytes, large.size());
    EXPECT_EQ(freed_watch::unwiped, 0) << "format " << static_cast<int>(f);
  }
}

TEST(TransferExport, AnExportOfManyPiecesReadsBack) {
  // Enough entries for several pieces, with quotes and line breaks to
  // escape, and none, in every format.
  std::vector<Row> many;
  for (int i = 0; i < 40000; ++i) {
    many.push_back({"name " + std::to_string(i), "user,\"" + std::to_string(i) + "\"",
                    std::string(static_cast<std::size_t>(i % 90), 'x') + "\n"});
  }
  for (const std::vector<Row>& rs : {many, std::vector<Row>{}}) {
    const EntryList list = list_of(rs);
    for (const ExportFormat f : kFormats) {
      SCOPED_TRACE(static_cast<int>(f));
      const auto next = export_pieces(list, f);
      std::string joined;
      std::size_t pieces = 0;
      for (std::string_view piece = next(); !piece.empty(); piece = next(), ++pieces) {
        joined += piece;
      }
      EXPECT_TRUE(next().empty());  // and stays at its end
      if (rs.empty()) continue;
      EXPECT_GT(pieces, 2u);
      const Imported back = import_entries(joined);
      ASSERT_TRUE(back.ok()) << describe(back.error.stop) << " at line " << back.error.line;
      EXPECT_TRUE(rows(back.entries) == rs);
    }
  }
}

}  // namespace
}  // namespace moltenbox
