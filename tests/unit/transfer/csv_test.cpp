#include "transfer/csv.hpp"

#include <csv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {
namespace {

using Records = std::vector<std::vector<std::string>>;

class Collect final : public CsvRecords {
 public:
  bool field(std::size_t index, std::string_view value) override {
    EXPECT_EQ(index, row.size());
    row.emplace_back(value);
    return true;
  }
  bool end(std::size_t fields) override {
    EXPECT_EQ(fields, row.size());
    records.push_back(std::move(row));
    row.clear();
    return records.size() < stop_after;
  }
  Records records;
  std::vector<std::string> row;
  std::size_t stop_after = SIZE_MAX;
};

struct Read {
  CsvStop stop;
  Records records;
};

Read read(std::string_view text, std::size_t max_line = 64) {
  Collect c;
  const CsvStop stop = read_csv(text, max_line, c);
  return {stop, c.records};
}

TEST(TransferCsvRead, FieldsAsTheRfcHasThem) {
  struct Case {
    std::string_view text;
    Records records;
  };
  const Case cases[] = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b,c", {{"a", "b", "c"}}},  // no line break after the last record
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d\r\n\n", {{"a", "b"}, {"c", "d"}}},  // mixed ends, an empty last line
      {"a,b\n\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},  // empty lines hold no record
      {" a , b \n", {{" a ", " b "}}},               // spaces are part of a field
      {"\ta\t,\n", {{"\ta\t", ""}}},
      {",,\n", {{"", "", ""}}},
      {"\"\",\"x\"\n", {{"", "x"}}},
      {"\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}},
      {"\"line\nbreak\",\"cr\r\nlf\"\n", {{"line\nbreak", "cr\r\nlf"}}},
      {"\" lead\",\"trail \"\n", {{" lead", "trail "}}},
      {"Z\xC3\xBCrich,\xE6\x97\xA5\n", {{"Z\xC3\xBCrich", "\xE6\x97\xA5"}}},
      {"\xEF\xBB\xBFx\n", {{"\xEF\xBB\xBFx"}}},    // a byte order mark is the caller's to strip
      {"a\r\"b\nc\nd\"\n", {{"a"}, {"b\nc\nd"}}},  // a lone CR, then a record over lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Read r = read(c.text);
    EXPECT_EQ(r.stop.kind, CsvStop::Kind::none);
    EXPECT_EQ(r.records, c.records);
  }
}

TEST(TransferCsvRead, StopsWithTheLine) {
  struct Case {
    std::string_view text;
    CsvStop::Kind kind;
    std::size_t line;
  };
  using K = CsvStop::Kind;
  const Case cases[] = {
      {"a,b\nc,d\"e\n", K::malformed, 2},         // a quote inside an unquoted field
      {"a,b\n\"c\"d,e\n", K::malformed, 2},       // text after the closing quote
      {"a,b\n\"c\" ,e\n", K::malformed, 2},       // even a space
      {"a,b\n\"c,d\ne,f\n", K::malformed, 2},     // never closed: where it opened
      {"a,b\nc,d\n\xFF,e\n", K::not_utf8, 3},     // a byte UTF-8 never has
      {"a,b\n\xC0\xAF,e\n", K::not_utf8, 2},      // an overlong form
      {"a,b\n\xED\xA0\x80,e\n", K::not_utf8, 2},  // a surrogate
      {"\"a\n\xE2\x82\",b\n", K::not_utf8, 2},    // inside a quoted field, its own line
      {"a,b\nc,\xFF", K::not_utf8, 2},            // on the last line, which has no line break
      {"a,b\nc,d\n", K::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Read r = read(c.text);
    EXPECT_EQ(r.stop.kind, c.kind);
    EXPECT_EQ(r.stop.line, c.line);
  }
}

TEST(TransferCsvRead, TheBoundIsOnEachFieldNotOnTheLine) {
  const std::string at_bound(16, 'x');
  const Read three = read(at_bound + "," + at_bound + "," + at_bound + "\n", 16);
  EXPECT_EQ(three.stop.kind, CsvStop::Kind::none);
  ASSERT_EQ(three.records.size(), 1u);
  EXPECT_EQ(three.records[0][2], at_bound);
  // Line breaks inside a quoted field count; the quotes do not.
  const Read multi = read("\"" + std::string(7, 'y') + "\r\n" + std::string(7, 'y') + "\"\n", 16);
  EXPECT_EQ(multi.stop.kind, CsvStop::Kind::none);
  const CsvStop over = read("a\n\"" + at_bound + "\n\"\n", 16).stop;
  EXPECT_EQ(over.kind, CsvStop::Kind::field_too_long);
  EXPECT_EQ(over.line, 2u);
  const CsvStop last = read("a\nb," + at_bound + "z", 16).stop;  // the last field, no line break
  EXPECT_EQ(last.kind, CsvStop::Kind::field_too_long);
  EXPECT_EQ(last.line, 2u);
}

// A field is refused as it passes the bound, not when it ends: a line that
// no line feed ever ends, a quoted field that its line feeds never close,
// stop the reading within a block of the bound (doubled quotes, two bytes
// for one, within twice the bound).
TEST(TransferCsvRead, AFieldWithoutEndStopsAtTheBound) {
  struct Case {
    std::string_view start, repeated;
    std::size_t line;
  };
  const Case cases[] = {
      {"", "x", 1},          // the header's first field
      {"a\nb,", "x", 2},     // no line feed after it
      {"a\n\"", "x\n", 2},   // a quoted field of lines
      {"a\n\"", "\"\"", 2},  // of doubled quotes
      {"a\n\"", "x\r", 2},   // of lone CRs
  };
  constexpr std::size_t kBound = 1000;
  constexpr std::size_t kBlock = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.start) + std::string(c.repeated)));
    std::string piece;
    while (piece.size() < 7) piece += c.repeated;
    Collect sink;
    CsvReader reader(kBound, sink, kBlock);
    bool went_on = reader.feed(c.start);
    std::size_t fed = 0;
    for (; went_on && fed < 100 * kBound; fed += piece.size()) went_on = reader.feed(piece);
    EXPECT_FALSE(went_on);
    EXPECT_LE(fed, 2 * kBound + kBlock + piece.size());
    const CsvStop stop = reader.finish();
    EXPECT_EQ(stop.kind, CsvStop::Kind::field_too_long);
    EXPECT_EQ(stop.line, c.line);
  }
}

TEST(TransferCsvRead, AStopReportsTheLineWhereTheRecordBegins) {
  Collect c;
  c.stop_after = 2;
  const CsvStop s = read_csv("a\n\n\"b\nb\nb\"\nc\n", 64, c);
  EXPECT_EQ(s.kind, CsvStop::Kind::stopped);
  EXPECT_EQ(s.line, 3u);
  // Two records on one line, split by a lone CR, share it.
  Collect d;
  d.stop_after = 3;
  const CsvStop t = read_csv("a\nb\rc\nd\n", 64, d);
  EXPECT_EQ(t.kind, CsvStop::Kind::stopped);
  EXPECT_EQ(t.line, 2u);
}

TEST(TransferCsvRead, AFieldOfAMegabyte) {
  const std::string big(1024 * 1024, 'q');
  const Read r = read("a,\"" + big + "\"\n", big.size() + 8);
  ASSERT_EQ(r.stop.kind, CsvStop::Kind::none);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0][1], big);
}

// libcsv alone, set up as read_csv sets it up (strict, no space trimmed),
// over the whole text at once: the authority that read_csv's own splitting
// of one-line records must agree with.
struct Oracle {
  Records records;
  std::vector<std::string> row;
  bool malformed = false;
};

Oracle libcsv_alone(std::string_view text) {
  Oracle o;
  csv_parser p{};
  EXPECT_EQ(csv_init(&p, CSV_STRICT | CSV_STRICT_FINI), 0);
  csv_set_space_func(&p, [](unsigned char) { return 0; });
  const auto on_field = [](void* bytes, std::size_t size, void* data) {
    static_cast<Oracle*>(data)->row.emplace_back(static_cast<const char*>(bytes),
                                                 bytes == nullptr ? 0 : size);
  };
  const auto on_end = [](int, void* data) {
    auto& sink = *static_cast<Oracle*>(data);
    sink.records.push_back(std::move(sink.row));
    sink.row.clear();
  };
  if (csv_parse(&p, text.data(), text.size(), on_field, on_end, &o) != text.size() ||
      csv_fini(&p, on_field, on_end, &o) != 0) {
    o.malformed = true;
  }
  csv_free(&p);
  return o;
}

// Texts of a few records built from the bytes that matter to the quoting:
// quotes, doubled quotes, commas, spaces and tabs at the edges, empty
// fields, a trailing comma, CR LF or LF or no last line break, a byte order
// mark, a two-byte character; now and then a line break inside quotes, a
// lone CR, or one byte changed, dropped or added, so that records that are
// malformed or that only libcsv can read come in too.
std::string generated_text(std::mt19937& rng) {
  static constexpr std::string_view kBytes[] = {"a", "b", " ", "\t", ",", "\"", "\"\"", "\xC3\xA9"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string text;
  if (pick(20) == 0) text += "\xEF\xBB\xBF";
  const std::size_t records = 1 + pick(4);
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t fields = 1 + pick(5);
    for (std::size_t f = 0; f < fields; ++f) {
      if (f > 0) text += ',';
      std::string value;
      for (std::size_t n = pick(6); n > 0; --n) value += kBytes[pick(std::size(kBytes))];
      if (pick(30) == 0) value += pick(2) == 0 ? "\n" : "\r\n";
      const bool needs = value.find_first_of(",\"\r\n") != std::string::npos;
      if (needs || pick(3) == 0) {
        text += '"';
        for (const char c : value) text += c == '"' ? std::string("\"\"") : std::string(1, c);
        text += '"';
      } else {
        text += value;
      }
    }
    if (pick(8) == 0) text += ',';
    if (r + 1 < records || pick(3) > 0) {
      static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\n\n", "\r"};
      text += kEnds[pick(8) == 0 ? pick(4) : pick(2)];
    }
  }
  if (pick(3) == 0 && !text.empty()) {
    static constexpr char kStray[] = {'"', ',', ' ', '\r', '\n'};
    const std::size_t at = pick(text.size());
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {  // not inside a character
      switch (pick(3)) {
        case 0:
          text.insert(at, 1, kStray[pick(std::size(kStray))]);
          break;
        case 1:
          if ((static_cast<unsigned char>(text[at]) & 0x80) == 0) text.erase(at, 1);
          break;
        default:
          if ((static_cast<unsigned char>(text[at]) & 0x80) == 0) text[at] = kStray[pick(2)];
      }
    }
  }
  return text;
}

// The whole text at once through a reader whose long lines are those over
// block bytes.
CsvStop read_in_blocks(std::string_view text, std::size_t max_field, CsvRecords& records,
                       std::size_t block) {
  CsvReader reader(max_field, records, block);
  static_cast<void>(reader.feed(text));
  return reader.finish();
}

// Half the texts are read with blocks of 4 to 15 bytes, so that most of
// their lines are long lines, read a block at a time (and the two-byte
// character cut at many a block's end).
TEST(TransferCsvRead, AgreesWithLibcsvFieldForField) {
  std::mt19937 rng(18);
  std::size_t malformed = 0, quoted = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::string text = generated_text(rng);
    const Oracle want = libcsv_alone(text);
    Collect got;
    const std::size_t block = i % 2 == 0 ? kCsvBlock : 4 + rng() % 12;
    const CsvStop stop = read_in_blocks(text, 1024, got, block);
    ASSERT_EQ(stop.kind, want.malformed ? CsvStop::Kind::malformed : CsvStop::Kind::none)
        << testing::PrintToString(text);
    ASSERT_EQ(got.records, want.records) << testing::PrintToString(text);
    malformed += want.malformed ? 1 : 0;
    quoted += text.find('"') != std::string::npos ? 1 : 0;
  }
  // The generator reaches both sides of the line.
  EXPECT_GT(malformed, 2500u);
  EXPECT_GT(quoted, 25000u);
}

// A file is read a piece at a time: wherever the pieces are cut (inside a
// CR LF, a character, a quoted field, a line of several pieces), the same
// records and the same stop on the same line as the whole text. Some texts
// get a byte that is not UTF-8, some a field over the bound, some readers
// stop after their first record, and half read long lines, of more than 4
// to 15 bytes, a block at a time.
TEST(TransferCsvRead, PiecesReadAsTheWholeText) {
  std::mt19937 rng(4180);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t cut_lines = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = generated_text(rng);
    for (std::size_t n = pick(3); n > 0; --n) text += "\n" + generated_text(rng);
    if (pick(10) == 0 && !text.empty()) text.insert(pick(text.size()), "\xFF");
    const std::size_t bound = pick(4) == 0 ? 3 : 1024;
    const std::size_t stop_after = pick(5) == 0 ? 1 : SIZE_MAX;
    const std::size_t block = pick(2) == 0 ? kCsvBlock : 4 + pick(12);
    Collect whole;
    whole.stop_after = stop_after;
    const CsvStop want = read_in_blocks(text, bound, whole, block);

    Collect pieces;
    pieces.stop_after = stop_after;
    CsvReader reader(bound, pieces, block);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min(text.size() - at, 1 + pick(pick(2) == 0 ? 3 : 40));
      const std::string piece = text.substr(at, n);  // gone after the call
      if (piece.find('\n') == std::string::npos) ++cut_lines;
      if (!reader.feed(piece)) break;
      at += n;
    }
    const CsvStop got = reader.finish();
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(got.kind, want.kind);
    ASSERT_EQ(got.line, want.line);
    ASSERT_EQ(pieces.records, whole.records);
  }
  EXPECT_GT(cut_lines, 20000u);
}

TEST(TransferCsvWrite, QuotesOnlyWhatMustBeAndSizesExactly) {
  struct Case {
    std::string_view field, written;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"in side", "in side"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"cr\r", "\"cr\r\""},
      {"lf\n", "\"lf\n\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\ttab", "\"\ttab\""},
      {"tab\t", "\"tab\t\""},
      {"in\tside", "in\tside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.field)));
    std::string out = "x";
    put_csv_field(out, c.field);
    EXPECT_EQ(out.substr(1), c.written);
    EXPECT_EQ(csv_field_size(c.field), c.written.size());
    // And libcsv reads it back as it was.
    const Read r = read(std::string(c.written) + ",end\n");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0][0], c.field);
  }
}

// The writer looks at eight bytes at a time: a special at every place of
// fields of every length around those words, and fields of many quotes,
// against the rule written out byte by byte.
TEST(TransferCsvWrite, EveryPlaceOfASpecialInFieldsOfEveryLength) {
  const auto expected = [](std::string_view f) {
    bool quote = !f.empty() &&
                 (f.front() == ' ' || f.front() == '\t' || f.back() == ' ' || f.back() == '\t');
    std::string body;
    for (const char c : f) {
      quote = quote || c == ',' || c == '"' || c == '\r' || c == '\n';
      body += c;
      if (c == '"') body += '"';
    }
    return quote ? "\"" + body + "\"" : std::string(f);
  };
  std::vector<std::string> fields;
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const char special : {',', '"', '\r', '\n', ' ', '\x80'}) {
        std::string f(n, 'a');
        f[at] = special;
        fields.push_back(f);
      }
    }
  }
  for (const std::size_t n :
       {7u, 8u, 9u, 239u, 240u, 241u, 247u, 248u, 249u, 255u, 256u, 257u, 1000u}) {
    fields.emplace_back(n, '"');
    std::string every_other;
    for (std::size_t i = 0; i < n; ++i) every_other += i % 2 == 0 ? '"' : 'b';
    fields.push_back(every_other);
  }
  for (const std::string& f : fields) {
    SCOPED_TRACE(testing::PrintToString(f));
    std::string out;
    put_csv_field(out, f);
    EXPECT_EQ(out, expected(f));
    EXPECT_EQ(csv_field_size(f), out.size());
  }
}

}  // namespace
}  // namespace moltenbox
