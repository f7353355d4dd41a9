#include "transfer/import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/source_tree.hpp"
#include "transfer/csv.hpp"
#include "transfer/layouts.hpp"

// The heap in use, which the reading must keep within a fixed amount: the
// sanitizer's own count where its allocator runs, else glibc's.
#if defined(__SANITIZE_ADDRESS__)
#define MOLTENBOX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOLTENBOX_ASAN 1
#endif
#endif
#if MOLTENBOX_ASAN
// From the sanitizer's allocator interface, whose header not every
// compiler ships.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT
#else
#include <malloc.h>
#endif

namespace moltenbox {
namespace {

struct Row {
  std::string name, user, phrase;
  bool operator==(const Row&) const = default;
};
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

Dropped dropped(const Imported& im) {
  Dropped out;
  for (const DroppedColumn& d : im.dropped) out.emplace_back(d.column, d.fields);
  return out;
}

std::filesystem::path fixture(std::string_view name) {
  return source_tree() / "tests" / "unit" / "transfer" / "import" / name;
}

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
  std::string_view file, layout;
  std::vector<Row> entries;
  Dropped dropped;
};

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
      ASSERT_TRUE(im.ok()) << describe(im.error.stop) << " at line " << im.error.line;
      ASSERT_NE(im.layout, nullptr);
      EXPECT_EQ(im.layout->id, c.layout);
      EXPECT_EQ(rows(im.entries), c.entries);
      EXPECT_EQ(dropped(im), c.dropped);
    }
  }
}

// file handed to import_pieces n bytes at a time, each piece in one buffer
// that the next call overwrites (with junk first), as a piece is valid only
// until then.
Imported in_pieces(std::string_view file, std::size_t n) {
  std::size_t at = 0;
  std::string buffer;
  return import_pieces(
      [&]() -> std::string_view {
        buffer.assign(buffer.size(), '#');
        buffer.assign(file.substr(std::min(at, file.size()), n));
        at += n;
        return buffer;
      },
      file.size());
}

// The command reads the file a piece at a time: pieces of any size (a byte
// order mark or a character cut, white space before JSON) give what the
// whole file gives, entries and stops alike.
TEST(TransferImport, APieceAtATimeAsTheWholeFile) {
  std::vector<std::string> files = {
      "",
      "\xEF\xBB",
      " \n\t",
      "name,user,passphrase\nok,u,p\nbad,\xFF,p\n",
      "name,user,passphrase\nok,u,p\n\"multi\nline\",u,\"p\"\"q\"\r\nlast,u,p",
      "  \n {\"entries\":[]}",
      "name,user,passphrase\nok,u,p\n,u,p\n",
  };
  // JSON: white space past what the lexer is shown, then a fault or not;
  // lines longer than a block, a character cut at the blocks' end, a byte
  // that is not UTF-8 in a later block.
  const std::string blanks = std::string(3000, ' ') + std::string(3000, '\n') + "\t\r\n";
  const std::string entry = "{\"name\":\"a\",\"user\":\"b\",\"passphrase\":\"";
  for (const std::string& end :
       {std::string("]}"), std::string("\n\n,]}"), std::string("\xFF]}")}) {
    files.push_back("{\"entries\":[" + blanks + entry + "c\"}" + blanks + end);
  }
  // The lines of what the lexer was not shown are counted all the same.
  EXPECT_TRUE(import_entries(files[files.size() - 3]).ok());
  EXPECT_EQ(import_entries(files[files.size() - 2]).error.line, 6005u);
  EXPECT_EQ(import_entries(files[files.size() - 1]).error.stop, ImportStop::not_utf8);
  EXPECT_EQ(import_entries(files[files.size() - 1]).error.line, 6003u);
  std::string long_phrase;
  while (long_phrase.size() < kCsvBlock + 100) long_phrase += "\xC3\xA9\xE2\x82\xAC,";
  files.push_back("{\"entries\":[" + entry + long_phrase + "\"}]}");
  files.push_back("{\"entries\":[" + entry + long_phrase + "\xFF\"}]}");
  files.push_back("name,user,passphrase\na,b,\"" + long_phrase + "\"\n");
  for (const LayoutCase& c : layout_cases()) {
    files.push_back(slurp(fixture(c.file)));
    files.push_back("\xEF\xBB\xBF" + files.back());
  }
  for (const std::string& file : files) {
    const Imported whole = import_entries(file);
    for (const std::size_t n : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(testing::PrintToString(file.substr(0, 80)) + " in pieces of " +
                   std::to_string(n));
      const Imported got = in_pieces(file, n);
      EXPECT_EQ(got.error.stop, whole.error.stop);
      EXPECT_EQ(got.error.line, whole.error.line);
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
  // A line break at either end of a name is white space, a tab inside is
  // kept; a passphrase keeps its own line breaks.
  for (const std::string_view file :
       {std::string_view("name,user,passphrase\n\"\r\na\tb\r\n\",\"u\n\",\"\np\r\nq\r\"\n"),
        std::string_view("{\"entries\":[{\"name\":\"\\r\\na\\tb\\r\\n\",\"user\":\"u\\n\","
                         "\"passphrase\":\"\\np\\r\\nq\\r\"}]}")}) {
    SCOPED_TRACE(testing::PrintToString(std::string(file)));
    const Imported im = import_entries(file);
    ASSERT_TRUE(im.ok()) << describe(im.error.stop);
    EXPECT_EQ(rows(im.entries), (std::vector<Row>{{"a\tb", "u", "\np\r\nq\r"}}));
  }
  const Imported firefox = import_entries(
      "url,username,password,httpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
      "timePasswordChanged\nhttps://example.com/, u ,p,,,,,,\n");
  ASSERT_TRUE(firefox.ok());
  EXPECT_EQ(rows(firefox.entries), (std::vector<Row>{{"example.com", "u", "p"}}));
}

TEST(TransferImport, EveryRecognisedLayoutHasAFixture) {
  for (const Layout& l : csv_layouts()) {
    bool found = false;
    for (const LayoutCase& c : layout_cases()) found = found || c.layout == l.id;
    EXPECT_TRUE(found) << l.id;
    EXPECT_TRUE(std::filesystem::exists(fixture(std::string(l.id) + ".csv"))) << l.id;
  }
}

TEST(TransferImport, HeaderNamesIgnoreAsciiCaseButNotOrderOrCount) {
  EXPECT_TRUE(import_entries("NAME,User,PassPhrase\na,b,c\n").ok());
  EXPECT_EQ(import_entries("user,name,passphrase\na,b,c\n").error.stop, ImportStop::unknown_layout);
  EXPECT_EQ(import_entries("name,user,passphrase,extra\na,b,c,d\n").error.stop,
            ImportStop::unknown_layout);
  EXPECT_EQ(import_entries("name,user\na,b\n").error.stop, ImportStop::unknown_layout);
}

TEST(TransferImport, LineEndsAndTheLastLine) {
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
  struct Case {
    std::string text;
    ImportStop stop;
    std::size_t line;
  };
  using S = ImportStop;
  const std::string h = "name,user,passphrase\nok,u,p\n";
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
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    const Imported im = import_entries(c.text);
    EXPECT_EQ(im.error.stop, c.stop) << describe(im.error.stop);
    EXPECT_EQ(im.error.line, c.line);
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
    EXPECT_EQ(import_entries(many).error.found, 4u);
  }
}

// A terminal acts on a control character, so a name or user name holding
// one (but a tab) is refused with the line, in every form a file can give
// it: a CSV field on one line, quoted or not, a row over several lines
// (which libcsv reads), a JSON escape or the character itself. The same
// character in a passphrase is kept.
TEST(TransferImport, ControlCharactersInNamesAreRefused) {
  struct Char {
    std::string_view bytes, json;  // as UTF-8, as a JSON escape
  };
  const Char controls[] = {
      {"\x01", "\\u0001"},     {"\x1b", "\\u001b"},      // C0, ESC above all
      {"\r", "\\r"},           {"\x0b", "\\u000b"},      // a CR, a VT inside
      {"\x7f", "\\u007f"},     {"\xc2\x80", "\\u0080"},  // DEL, C1
      {"\xc2\x9b", "\\u009b"}, {"\xc2\x9f", "\\u009f"},
  };
  const std::string head = "name,user,passphrase\nok,u,p\n";
  for (const Char& c : controls) {
    const std::string in = "a" + std::string(c.bytes) + "b";
    const std::string json_in = "a" + std::string(c.json) + "b";
    const bool plain = c.bytes != "\r";  // a CR ends an unquoted field's record
    const auto quoted = [](const std::string& f) { return "\"" + f + "\""; };
    struct Form {
      std::string file;
      std::size_t line;
    };
    std::vector<Form> refused = {
        {head + quoted(in) + ",u,p\n", 3},
        {head + "n," + quoted(in) + ",p\n", 3},
        {head + quoted(in) + ",u,\"p\nq\"\n", 3},  // over two lines
        {head + "n," + quoted(in) + ",\"p\nq\"\n", 3},
        {"{\"entries\":[\n{\"name\":\"" + json_in + "\",\"user\":\"u\",\"passphrase\":\"p\"}]}", 2},
        {"{\"entries\":[\n{\"name\":\"n\",\n\"user\":\"" + json_in + "\",\"passphrase\":\"p\"}]}",
         3},
    };
    if (plain) {
      refused.push_back({head + in + ",u,p\n", 3});
      refused.push_back({head + "n," + in + ",p\r\n", 3});
    }
    if (static_cast<unsigned char>(c.bytes[0]) >= 0x7F) {  // JSON holds these as they are
      refused.push_back(
          {"{\"entries\":[\n{\"name\":\"" + in + "\",\"user\":\"u\",\"passphrase\":\"p\"}]}", 2});
    }
    for (const Form& f : refused) {
      SCOPED_TRACE(testing::PrintToString(f.file));
      const Imported im = import_entries(f.file);
      EXPECT_EQ(im.error.stop, ImportStop::control) << describe(im.error.stop);
      EXPECT_EQ(im.error.line, f.line);
      EXPECT_TRUE(im.entries.empty());
    }
    // At every place of names of every length up to three words.
    for (std::size_t length = 0; length < 24; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string name =
            "n" + std::string(at, 'x') + std::string(c.bytes) + std::string(length - at, 'y') + "z";
        EXPECT_EQ(import_entries(head + quoted(name) + ",u,p\n").error.stop, ImportStop::control)
            << testing::PrintToString(name);
      }
    }
    const Imported phrase = import_entries(head + "n,u," + quoted(in) + "\n");
    ASSERT_TRUE(phrase.ok()) << testing::PrintToString(in);
    EXPECT_EQ(rows(phrase.entries).back(), (Row{"n", "u", in}));
  }
  // A tab and characters that only look alike are no control characters;
  // white space at the ends (a VT, NEL) is trimmed, as ever.
  const Imported kept = import_entries(head +
                                       "\"a\tb\",\"x\xc2\xa0y\xc2\xa9\",p\n"
                                       "\"\x0b\xc2\x85"
                                       "c\xc2\x85\",u,p\n");
  ASSERT_TRUE(kept.ok()) << describe(kept.error.stop);
  EXPECT_EQ(
      rows(kept.entries),
      (std::vector<Row>{{"ok", "u", "p"}, {"a\tb", "x\xc2\xa0y\xc2\xa9", "p"}, {"c", "u", "p"}}));
}

TEST(TransferImport, BadJsonStopsWithTheLine) {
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
      // The number that list, show and export give is read and passed over;
      // the files of earlier versions have none.
      {"{\"entries\": [\n  {\"number\": 7, \"name\": \"a\", \"user\": \"\", \"passphrase\": "
       "\"c\"}\n]}",
       S::none, 0, ""},
      {"{\"entries\":[\n{\"name\":\"a\",\"user\":\"b\",\"passphrase\":\"c\",\n\"number\":\"7\"}]}",
       S::wrong_shape, 3, "number"},
      {"{\"entries\":[\n{\"number\":-1,\"name\":\"a\",\"user\":\"b\",\"passphrase\":\"c\"}]}",
       S::wrong_shape, 2, "number"},
      {"{\"entries\":[\n{\"number\":1,\n\"number\":2}]}", S::repeated_key, 3, "number"},
      {"{\"number\":1,\"entries\":[]}", S::unknown_key, 1, "number"},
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
  const std::string at_bound(32, 'x');
  const std::string entry =
      "{\"entries\":[\n{\"name\":\"n\",\n\"user\":\"" + at_bound + "\",\"passphrase\":\"";
  EXPECT_TRUE(import_entries(entry + at_bound + "\"}]}", 32).ok());
  // Escapes count as the bytes they stand for.
  EXPECT_TRUE(import_entries(entry + std::string(31, 'x') + "\\u00e9\"}]}", 33).ok());
  const Imported over = import_entries(entry + at_bound + "x\"}]}", 32);
  EXPECT_EQ(over.error.stop, S::field_too_long);
  EXPECT_EQ(over.error.line, 3u);
  EXPECT_EQ(over.error.key, "passphrase");
}

// Pieces of a file that the reader could hold whole if it did not bound
// what it keeps: start, then repeated over and over, until total bytes,
// then end. It counts what it has handed out, and how much more of the
// heap was in use at each call than at the first.
class Endless {
 public:
  Endless(std::string start, std::string_view repeated, std::string end, std::size_t total)
      : start_(std::move(start)), end_(std::move(end)), total_(total) {
    while (piece_.size() < 4096) piece_ += repeated;
  }
  std::string_view operator()() {
    const std::size_t heap = heap_in_use();
    if (calls_++ == 0) base_ = heap;
    if (heap > base_) peak_ = std::max(peak_, heap - base_);
    std::string_view out;
    if (calls_ == 1 && !start_.empty()) {
      out = start_;
    } else if (given_ < total_) {
      out = piece_;
    } else if (!ended_) {
      ended_ = true;
      out = end_;
    }
    given_ += out.size();
    return out;
  }
  [[nodiscard]] std::size_t given() const noexcept { return given_; }
  [[nodiscard]] std::size_t heap_peak() const noexcept { return peak_; }

 private:
  static std::size_t heap_in_use() noexcept {
#if MOLTENBOX_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
  }

  std::string start_, piece_, end_;
  std::size_t total_;
  std::size_t given_ = 0, calls_ = 0, base_ = 0, peak_ = 0;
  bool ended_ = false;
};

// A field or token without end is refused as it passes the bound, not when
// it ends: a file without a line feed, a quoted field whose line feeds
// never close it, a JSON string or number, stop the reading within the
// bound (in bytes of the file: three times it for escapes that stand for
// two bytes in six) and a block or two, whatever follows.
TEST(TransferImport, AFieldWithoutEndIsRefusedAtTheBound) {
  struct Case {
    std::string start, repeated;
    std::size_t per_byte;  // bytes of the file a byte of the field takes
    ImportStop stop;
    std::size_t line;
    std::string key;
  };
  using S = ImportStop;
  const std::string h = "name,user,passphrase\n";
  const std::string j = "{\"entries\":[\n{\"name\":\"a\",\"user\":\"b\",\"passphrase\":";
  const Case cases[] = {
      {"", "x", 1, S::field_too_long, 1, ""},  // the header's first field
      {h + "A,a,", "x", 1, S::field_too_long, 2, ""},
      {h + "A,a,\"", "x\n", 1, S::field_too_long, 2, ""},
      {h + "A,a,\"", "\"\"", 2, S::field_too_long, 2, ""},
      {h + "A,", "x,", 1, S::too_many_fields, 2, ""},
      {",", ",", 1, S::unknown_layout, 1, ""},  // a header of ever more fields
      {j + "\"", "x", 1, S::field_too_long, 2, "passphrase"},
      {j + "\"", "\\u00e9", 3, S::field_too_long, 2, "passphrase"},
      {j, "1", 1, S::field_too_long, 2, "passphrase"},          // a number
      {"{\"entries\":[{\"", "k", 1, S::field_too_long, 1, ""},  // a key
  };
  constexpr std::size_t kBound = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString((c.start + c.repeated).substr(0, 40)));
    Endless file(c.start, c.repeated, "", 64 * kBound);
    const Imported im = import_pieces(std::ref(file), 64 * kBound, kBound);
    EXPECT_EQ(im.error.stop, c.stop) << describe(im.error.stop);
    EXPECT_EQ(im.error.line, c.line);
    EXPECT_EQ(im.error.key, c.key);
    EXPECT_LE(file.given(), c.per_byte * kBound + 2 * kCsvBlock + 4096 + c.start.size());
  }
}

// What the reading holds is the entries and a fixed amount, however the
// file is laid out: white space before a JSON file or between its tokens,
// a JSON file on one line, a CSV file of records that lone CRs part on one
// line, empty lines before a CSV header, a header of long fields. Each file is 8 MiB; the reading's
// heap (the entries lie in a mapping of their own) stays within four times
// the bound, which the lexer's two copies of a string at the bound take as
// they grow.
TEST(TransferImport, TheReadingHoldsAFixedAmountNotTheFile) {
  struct Case {
    std::string start, repeated, end;
    std::size_t entries;  // at least
  };
  const std::string entry = "{\"name\":\"n\",\"user\":\"u\",\"passphrase\":\"p\"},";
  const Case cases[] = {
      {"", " \n", "{\"entries\":[]}", 0},
      {"{\"entries\":[", " \n\t", "]}", 0},
      {"{\"entries\":[", entry, entry.substr(0, entry.size() - 1) + "]}", 100000},
      {"{\"entries\":[\"", "x", "\"]}", 0},  // ends as a string over the bound
      {"name,user,passphrase\n", "n,u,p\r", "", 100000},
      {"", "\r\n", "name,user,passphrase\nA,a,1\n", 1},
      {"", std::string(100000, 'h') + ",", "", 0},  // a header of long fields
  };
  constexpr std::size_t kTotal = 8 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString((c.start + c.repeated).substr(0, 40)));
    Endless file(c.start, c.repeated, c.end, kTotal);
    const Imported im = import_pieces(std::ref(file), kTotal);
    EXPECT_GE(im.entries.size(), c.entries) << describe(im.error.stop);
    EXPECT_LT(file.heap_peak(), 4 * kMaxLine);
  }
}

}  // namespace
}  // namespace moltenbox
