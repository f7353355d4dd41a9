/*
 * Tests the import of entries from CSV and JSON: the layout recognised, the entries read, the
 * columns dropped and the line at which a bad file stops. Files go whole through import_entries,
 * and one test holds ImportReader, fed in pieces, to the same results. Entries and dropped columns
 * are first copied into plain vectors, so that whole lists can be compared and printed. One table
 * of fixtures serves the layout test, the test in pieces and the check that each CSV layout has a
 * fixture. The last test covers skip_known, which picks the imported entries a vault does not hold
 * yet.
 */
#include "cli/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/layouts.hpp"
#include "support/source_tree.hpp"

namespace moltenbox {
namespace {

// An entry as strings of its own, with equality member by member, so that a vector of them can be
// compared in one EXPECT_EQ.
struct Row {
  std::string name, user, phrase;
  bool operator==(const Row&) const = default;
};
// PrintToString quotes and escapes the text, so a failure shows a stray tab, space or line break
// that would be invisible in plain output.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << testing::PrintToString(r.name) << "/" << testing::PrintToString(r.user) << "/"
            << testing::PrintToString(r.phrase);
}

std::vector<Row> rows(const EntryList& list) {
  std::vector<Row> out;
  for (const EntryList::Entry e : list)
    out.push_back({std::string(e.name), std::string(e.user), std::string(e.phrase)});
  return out;
}

using Dropped = std::vector<std::pair<std::string, std::size_t>>;

// Keeps the order of the columns, which the comparison therefore checks too. The number counts
// fields, column by column: chrome-note.csv has two entries, with 2 for url but 1 for note.
Dropped dropped(const Imported& im) {
  Dropped out;
  for (const DroppedColumn& d : im.dropped) out.emplace_back(d.column, d.fields);
  return out;
}

std::filesystem::path fixture(std::string_view name) {
  return source_tree() / "tests" / "unit" / "cli" / "import" / name;
}

// Binary mode keeps the line ends and odd bytes as they are stored. A file that cannot be opened
// is reported here, but the function goes on and returns an empty string, so the caller's own
// checks fail as well.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each fixture is written from the layout its source documents: its quoting
// style, its line ends, values in the columns that are dropped.
struct LayoutCase {
  // The layout is the id the importer must find from the bytes alone: neither it nor the file's
  // name is passed to import_entries.
  std::string_view file, layout;
  std::vector<Row> entries;
  Dropped dropped;
};

// Built at the first call and shared from then on, so the tests must go on treating it as
// constant.
const std::vector<LayoutCase>& layout_cases() {
  static const std::vector<LayoutCase> cases = {
      {"csv.csv", "csv", {{"Mail", "nina", "line\nbreak"}, {"Empty fields", "", ""}}, {}},
      {"json.json",
       "json",
       {{"Mail", "nina", "line\nbreak"}, {"\xC3\x89t\xC3\xA9", "", "tab\there \"q\" \\"}},
       {}},
      {"chrome.csv",
       "chrome",
       {{"example.com", "alice", "p,ss\"word"}, {"mail.example.org", "", "s3cret"}},
       {{"url", 2}}},
      {"chrome-note.csv",
       "chrome-note",
       {{"bank.example", "bob", "hunter2"}, {"shop.example", "carol@shop.example", "  spaced  "}},
       {{"url", 2}, {"note", 1}}},
      {"firefox.csv",
       "firefox",
       {{"accounts.example.com", "dave", "Z\xC3\xBCrich-2024"}, {"example.net:8443", "", "pw"}},
       {{"httpRealm", 1},
        {"formActionOrigin", 1},
        {"guid", 2},
        {"timeCreated", 2},
        {"timeLastUsed", 2},
        {"timePasswordChanged", 2}}},
      {"bitwarden.csv",
       "bitwarden",
       {{"Twitter", "erin", "tw!tter"},
        {"Forum", "frank", "with \"quotes\""},
        {"Secure note", "", ""}},
       {{"folder", 1},
        {"favorite", 1},
        {"type", 1},
        {"notes", 2},
        {"login_uri", 2},
        {"login_totp", 1}}},
      {"bitwarden-org.csv",
       "bitwarden-org",
       {{"Shared server", "root", "toor"}},
       {{"collections", 1}, {"login_uri", 1}}},
      {"keepassxc.csv",
       "keepassxc",
       {{"GitLab", "gina", "Tab\tinside"},
        {"VPN", "henry", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}},
       {{"Group", 2},
        {"URL", 1},
        {"Notes", 1},
        {"TOTP", 1},
        {"Icon", 1},
        {"Last Modified", 2},
        {"Created", 2}}},
      {"keepassxc-2.6.csv", "keepassxc-2.6", {{"Old entry", "ivan", "pass"}}, {{"Group", 1}}},
      {"1password.csv",
       "1password",
       {{"Dropbox", "judy@example.com", "dr0pb0x!"}, {"Router", "admin", "a,b"}},
       {{"Url", 2}, {"Favorite", 1}, {"Tags", 1}, {"Notes", 1}}},
      {"lastpass.csv",
       "lastpass",
       {{"GitHub", "kate", "gh-pass"}, {"My note", "", ""}},
       {{"url", 2}, {"extra", 1}, {"grouping", 1}, {"fav", 1}}},
      {"lastpass-old.csv", "lastpass-old", {{"Old site", "leo", "old"}}, {{"url", 1}}},
      {"safari.csv",
       "safari",
       {{"apple.com (mia@example.com)", "mia@example.com", "Ap9le!"}},
       {{"URL", 1}}},
  };
  return cases;
}

TEST(TransferImport, EveryLayoutFromItsFixture) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(std::string(c.file));
    const std::string bytes = slurp(fixture(c.file));
    for (const std::string& file :
         {bytes, "\xEF\xBB\xBF" + bytes}) {  // a byte order mark is accepted
      const Imported im = import_entries(file);
      // Stops the test here on failure, since the lines below use the layout through its pointer.
      ASSERT_TRUE(im.ok()) << describe(im.error.stop) << " at line " << im.error.line;
      ASSERT_NE(im.layout, nullptr);
      EXPECT_EQ(im.layout->id, c.layout);
      EXPECT_EQ(rows(im.entries), c.entries);
      EXPECT_EQ(dropped(im), c.dropped);
    }
  }
}

// The command reads the file a piece at a time: pieces of any size (a byte
// order mark or a character cut, white space before JSON) give what the
// whole file gives, entries and stops alike.
TEST(TransferImport, APieceAtATimeAsTheWholeFile) {
  // Feeds until the file is used up or feed returns false, then asks finish for the result in
  // either case, so a stop in the middle is reported like one at the end. substr shortens the last
  // piece: 7 bytes in pieces of 3 go in as 3, 3 and 1. An empty file is never fed and gets its
  // answer from finish alone.
  const auto in_pieces = [](std::string_view file, std::size_t n) {
    ImportReader reader(file.size());
    for (std::size_t at = 0; at < file.size() && reader.feed(file.substr(at, n)); at += n) {
    }
    return reader.finish();
  };
  // Files the fixtures do not cover: nothing at all, a cut byte order mark, white space only, a
  // bad byte after a good row, a quoted field over two lines with no line end at the close, JSON
  // after white space, and an empty name.
  std::vector<std::string> files = {
      "",
      "\xEF\xBB",
      " \n\t",
      "name,user,passphrase\nok,u,p\nbad,\xFF,p\n",
      "name,user,passphrase\nok,u,p\n\"multi\nline\",u,\"p\"\"q\"\r\nlast,u,p",
      "  \n {\"entries\":[]}",
      "name,user,passphrase\nok,u,p\n,u,p\n",
  };
  for (const LayoutCase& c : layout_cases()) {
    files.push_back(slurp(fixture(c.file)));
    // The new string is complete before push_back makes room for it, so reading back() in the same
    // statement is sound.
    files.push_back("\xEF\xBB\xBF" + files.back());
  }
  for (const std::string& file : files) {
    const Imported whole = import_entries(file);
    // Pieces of 1 and 2 bytes cut inside the three-byte mark and inside every longer character; 64
    // lets several short rows fall into one piece.
    for (const std::size_t n : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(testing::PrintToString(file) + " in pieces of " + std::to_string(n));
      const Imported got = in_pieces(file, n);
      EXPECT_EQ(got.error.stop, whole.error.stop);
      EXPECT_EQ(got.error.line, whole.error.line);
      // Compares the pointers, so both ways must arrive at the same Layout object and not merely
      // at equal ids.
      EXPECT_EQ(got.layout, whole.layout);
      EXPECT_EQ(rows(got.entries), rows(whole.entries));
      EXPECT_EQ(dropped(got), dropped(whole));
    }
  }
}

TEST(TransferImport, NamesAndUserNamesTrimmedPassphrasesKept) {
  // As the create page keeps its answers, so that the view page finds the
  // name; a passphrase's spaces may be part of it.
  const std::vector<Row> want = {{"Mail", "bob", " p \t"}};
  for (const std::string_view file :
       {std::string_view("name,user,passphrase\n \tMail\xE3\x80\x80, bob , p \t\n"),
        std::string_view("{\"entries\":[{\"name\":\" \\tMail\u3000\",\"user\":\" bob \","
                         "\"passphrase\":\" p \\t\"}]}")}) {
    SCOPED_TRACE(std::string(file));
    const Imported im = import_entries(file);
    ASSERT_TRUE(im.ok()) << describe(im.error.stop);
    EXPECT_EQ(rows(im.entries), want);
  }
  // A line break at either end of a name is white space, a CR inside is
  // kept as add keeps it; a passphrase keeps its own.
  for (const std::string_view file :
       {std::string_view("name,user,passphrase\n\"\r\na\rb\r\n\",\"u\n\",\"\np\r\nq\r\"\n"),
        std::string_view("{\"entries\":[{\"name\":\"\\r\\na\\rb\\r\\n\",\"user\":\"u\\n\","
                         "\"passphrase\":\"\\np\\r\\nq\\r\"}]}")}) {
    SCOPED_TRACE(testing::PrintToString(std::string(file)));
    const Imported im = import_entries(file);
    ASSERT_TRUE(im.ok()) << describe(im.error.stop);
    // Of the name only the outer CR LF pairs go and "a\rb" is left; the passphrase comes back byte
    // for byte, its CR LF not turned into LF.
    EXPECT_EQ(rows(im.entries), (std::vector<Row>{{"a\rb", "u", "\np\r\nq\r"}}));
  }
  const Imported firefox = import_entries(
      "url,username,password,httpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
      "timePasswordChanged\nhttps://example.com/, u ,p,,,,,,\n");
  ASSERT_TRUE(firefox.ok());
  EXPECT_EQ(rows(firefox.entries), (std::vector<Row>{{"example.com", "u", "p"}}));
}

TEST(TransferImport, EveryRecognisedLayoutHasAFixture) {
  // Goes from the program's own list of layouts to the table, so a layout added there without a
  // case and a file called by its id fails here.
  for (const Layout& l : csv_layouts()) {
    bool found = false;
    for (const LayoutCase& c : layout_cases()) found = found || c.layout == l.id;
    EXPECT_TRUE(found) << l.id;
    EXPECT_TRUE(std::filesystem::exists(fixture(std::string(l.id) + ".csv"))) << l.id;
  }
}

TEST(TransferImport, HeaderNamesIgnoreAsciiCaseButNotOrderOrCount) {
  // The header has to match as a whole. Swapped columns are not put back in order, and one column
  // too many or too few makes the layout unknown.
  EXPECT_TRUE(import_entries("NAME,User,PassPhrase\na,b,c\n").ok());
  EXPECT_EQ(import_entries("user,name,passphrase\na,b,c\n").error.stop, ImportStop::unknown_layout);
  EXPECT_EQ(import_entries("name,user,passphrase,extra\na,b,c,d\n").error.stop,
            ImportStop::unknown_layout);
  EXPECT_EQ(import_entries("name,user\na,b\n").error.stop, ImportStop::unknown_layout);
}

TEST(TransferImport, LineEndsAndTheLastLine) {
  // Each file must give these two rows, whether its lines end in LF, CR LF or a mix, whether the
  // last line end is there or not, and wherever empty lines stand.
  const std::vector<Row> two = {{"a", "b", "c"}, {"d", "e", "f"}};
  for (const std::string_view file :
       {"name,user,passphrase\na,b,c\nd,e,f\n", "name,user,passphrase\r\na,b,c\r\nd,e,f\r\n",
        "name,user,passphrase\na,b,c\nd,e,f", "name,user,passphrase\na,b,c\r\nd,e,f\n\n",
        "\n\nname,user,passphrase\na,b,c\n\nd,e,f\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(file)));
    const Imported im = import_entries(file);
    ASSERT_TRUE(im.ok()) << describe(im.error.stop);
    EXPECT_EQ(rows(im.entries), two);
  }
  // A header alone is an empty import.
  const Imported empty = import_entries("name,user,passphrase\r\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.entries.empty());
}

TEST(TransferImport, BadInputStopsWithTheLineAndNoEntries) {
  // The line counts from 1, and 0 goes with S::none.
  struct Case {
    std::string text;
    ImportStop stop;
    std::size_t line;
  };
  using S = ImportStop;
  const std::string h = "name,user,passphrase\nok,u,p\n";
  // As long as a field may be: three such fields in one row pass, and a single byte more in one of
  // them stops the import.
  const std::string at_bound(kMaxLine, 'z');
  const Case cases[] = {
      {"", S::no_header, 1},
      {"\xEF\xBB\xBF", S::no_header, 1},
      {"\n\r\n", S::no_header, 1},
      {"name,url,password\n", S::unknown_layout, 1},
      {h + "bad,\xFF,p\n", S::not_utf8, 3},
      {h + "bad,u,\xC3\n", S::not_utf8, 3},  // truncated sequence
      {"name,user,passphrase\n\xC0\x80,u,p\n", S::not_utf8, 2},
      {h + "a,b\n", S::too_few_fields, 3},
      {h + "a\n", S::too_few_fields, 3},
      {h + "a,b,c,d\n", S::too_many_fields, 3},
      {h + "a,\"multi\nline\",c,d\n", S::too_many_fields, 3},  // where the row begins
      {h + ",u,p\n", S::empty_name, 3},
      {h + " \t,u,p\n", S::empty_name, 3},           // white space only
      {h + "\xE3\x80\x80,u,p\n", S::empty_name, 3},  // U+3000 is white space too
      {h + "\n\n,u,p\n", S::empty_name, 5},          // after empty lines
      // The program reads a name as one line: no line feed in a name or
      // user name, once trimmed.
      {h + "\"a\nb\",u,p\n", S::line_feed, 3},
      {h + "\n\"a\r\nb\",u,p\n", S::line_feed, 4},  // where the row begins
      {h + "a,b\"c,d\n", S::malformed, 3},
      {h + "a,\"b,c\n", S::malformed, 3},                                   // never closed
      {h + at_bound + "," + at_bound + "," + at_bound + "\n", S::none, 0},  // each at the bound
      {h + "x,y," + at_bound + "z\n", S::field_too_long, 3},
      {h + "x,\"" + at_bound + "\n\",z\n", S::field_too_long, 3},  // its line break counts
      // Firefox: a url without a host leaves no name.
      {"url,username,password,httpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
       "timePasswordChanged\nhttps:///path,u,p,,,g,1,2,3\n",
       S::empty_name, 2},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because some of these texts carry fields of kMaxLine bytes.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    const Imported im = import_entries(c.text);
    EXPECT_EQ(im.error.stop, c.stop) << describe(im.error.stop);
    EXPECT_EQ(im.error.line, c.line);
    // An import is all or nothing: rows read before the stop must not be left for a caller to add.
    if (c.stop != S::none) {
      EXPECT_TRUE(im.entries.empty());
      EXPECT_TRUE(im.dropped.empty());
    }
  }
  const Imported few = import_entries(h + "a,b\n");
  EXPECT_EQ(few.error.expected, 3u);
  EXPECT_EQ(few.error.found, 2u);
  // The first extra field, whether the row lies on one line or on more.
  for (const std::string& many : {h + "a,b,c,d\n", h + "a,\"b\nb\",c,d\n"}) {
    // "a,b,c,d" has one field more than the three expected, so the count stands at 4.
    EXPECT_EQ(import_entries(many).error.found, 4u);
  }
}

TEST(TransferImport, BadJsonStopsWithTheLine) {
  // The key names the member at fault and is empty where the fault belongs to none, as with
  // malformed text.
  struct Case {
    std::string_view text;
    ImportStop stop;
    std::size_t line;
    std::string_view key;
  };
  using S = ImportStop;
  const Case cases[] = {
      {"{\"entries\":[]}", S::none, 0, ""},
      {"  \n{\"entries\":[\n]}\n", S::none, 0, ""},
      {"{\"entries\":[\n{\"name\":\"a\",\"user\":\"b\",\"passphrase\":\"c\"},\n", S::malformed, 3,
       ""},
      {"{\"entries\":[]} x", S::malformed, 1, ""},  // bytes after the document
      {"{\"entries\":[\n{\"name\":\"a\",\"user\":\"b\",\"passphrase\":\"\\ud800\"}]}", S::malformed,
       2, ""},  // a lone surrogate
      {"{\"entries\":[\n{\"name\":\"\xFF\",\"user\":\"b\",\"passphrase\":\"c\"}]}", S::not_utf8, 2,
       ""},
      {"[]", S::wrong_shape, 1, ""},
      {"{\"entries\":{}}", S::wrong_shape, 1, "entries"},
      {"{\"entries\":[[]]}", S::wrong_shape, 1, ""},
      {"{\"entries\":[\n{\"name\":\"a\",\n\"user\":\"b\",\n\"passphrase\":7}]}", S::wrong_shape, 4,
       "passphrase"},
      {"{\"entries\":[{\"name\":null,\"user\":\"b\",\"passphrase\":\"c\"}]}", S::wrong_shape, 1,
       "name"},
      {"{\"entries\":[], \"more\":1}", S::unknown_key, 1, "more"},
      {"{\"entries\":[],\n\"entries\":[]}", S::repeated_key, 2, "entries"},
      {"{}", S::missing_key, 1, "entries"},
      {"{\"entries\":[\n{\"name\":\"a\",\"url\":\"b\"}]}", S::unknown_key, 2, "url"},
      {"{\"entries\":[\n{\"name\":\"a\",\"name\":\"b\"}]}", S::repeated_key, 2, "name"},
      {"{\"entries\":[\n{\"name\":\"a\",\n\"user\":\"b\"}]}", S::missing_key, 2, "passphrase"},
      {"{\"entries\":[\n{\"user\":\"b\",\n\"name\":\" \",\n\"passphrase\":\"c\"}]}", S::empty_name,
       3, "name"},
      {"{\"entries\":[\n{\"name\":\"a\\nb\",\"user\":\"b\",\"passphrase\":\"c\"}]}", S::line_feed,
       2, "name"},
      {"{\"entries\":[\n{\"name\":\"a\",\n\"user\":\"b\\nc\",\"passphrase\":\"c\"}]}", S::line_feed,
       3, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Imported im = import_entries(c.text);
    EXPECT_EQ(im.error.stop, c.stop) << describe(im.error.stop);
    EXPECT_EQ(im.error.line, c.line);
    EXPECT_EQ(im.error.key, c.key);
    if (c.stop != S::none) {
      EXPECT_TRUE(im.entries.empty());
    }
  }
  // The second argument of import_entries, used below, sets the bound of a field in bytes, so 32
  // can stand in for the large default.
  const std::string at_bound(32, 'x');
  const std::string entry =
      "{\"entries\":[\n{\"name\":\"n\",\n\"user\":\"" + at_bound + "\",\"passphrase\":\"";
  // The user name and the passphrase are both exactly 32 bytes, and each is measured by itself.
  EXPECT_TRUE(import_entries(entry + at_bound + "\"}]}", 32).ok());
  // Escapes count as the bytes they stand for.
  EXPECT_TRUE(import_entries(entry + std::string(31, 'x') + "\\u00e9\"}]}", 33).ok());
  // 33 bytes against a bound of 32. The user name before it is at the bound and passes, so the key
  // reported is the passphrase.
  const Imported over = import_entries(entry + at_bound + "x\"}]}", 32);
  EXPECT_EQ(over.error.stop, S::field_too_long);
  EXPECT_EQ(over.error.line, 3u);
  EXPECT_EQ(over.error.key, "passphrase");
}

TEST(TransferSkipKnown, EqualInAllThreeFieldsIsSkippedOnce) {
  // Entry 2 below and "ab", "c", "d" here both read "abcd" when joined, so a comparison that ran
  // the fields together would wrongly skip it.
  EntryList vault;
  vault.push_back("Mail", "bob", "secret");
  vault.push_back("ab", "c", "d");
  EntryList imported;
  imported.push_back("Mail", "bob", "secret");   // 0: in the vault
  imported.push_back("Mail", "bob", "Secret");   // 1: differs in case
  imported.push_back("a", "bc", "d");            // 2: the same bytes, other fields
  imported.push_back("Mail", "bob", "secret");   // 3: in the vault again
  imported.push_back("New", "", "");             // 4
  imported.push_back("New", "", "");             // 5: equal to 4, added before it
  imported.push_back("Mail ", "bob", "secret");  // 6: a space more
  imported.push_back("New", "", "");             // 7: equal to 4 again
  const KnownSkip k = skip_known(vault, imported);
  // Indices into imported, in its order. Every entry is counted once: 4 fresh, 2 in the vault and
  // 2 repeated make up the 8.
  EXPECT_EQ(k.fresh, (std::vector<std::size_t>{1, 2, 4, 6}));
  // The vault comes before repetition: entry 3 counts here and not among the repeated.
  EXPECT_EQ(k.in_vault, 2u);  // 0 and 3, though 3 repeats 0 too
  EXPECT_EQ(k.repeated, 2u);  // 5 and 7

  // Two empty lists give no indices and a count of zero.
  const KnownSkip none = skip_known(EntryList(), EntryList());
  EXPECT_TRUE(none.fresh.empty());
  EXPECT_EQ(none.skipped(), 0u);
}

}  // namespace
}  // namespace moltenbox
