// Line editing as a terminal does it: the erase, word-erase, kill, end-of-file
// and literal-next keys, and the line-end keys.
#include "interface/line_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "support/usual_keys.hpp"

namespace moltenbox {
namespace {

// Feeds typed bytes to edit_line; returns the line once it ends, or what is
// left with a trailing "|" when no line end came.
std::string typed(std::string_view keys, LineKeys k = usual_keys()) {
  Secret line;
  bool literal = false;
  for (const char c : keys) {
    if (edit_line(line, static_cast<unsigned char>(c), k, literal)) return std::string(line);
  }
  return std::string(line) + "|";
}

TEST(EditLine, TerminalKeys) {
  struct Case {
    std::string_view keys;
    std::string_view line;
  };
  const Case cases[] = {
      {"secret\n", "secret\n"},
      {"secreX\x7ft\n", "secret\n"},
      {"\x7f\x7fok\n", "ok\n"},  // erase on an empty line does nothing
      {"caf\xc3\xa9\x7f"
       "e\n",
       "cafe\n"},                             // erase takes a whole UTF-8 character
      {"\xf0\x9f\x94\x91\x7fk\n", "k\n"},     // four bytes at once
      {"one two\x17three\n", "one three\n"},  // word erase keeps the blank before
      {"one two  \x17\n", "one \n"},          // trailing blanks go with the word
      {"a-b.c\x17\n", "a-b.\n"},              // a word is letters, digits and _
      {"wrong\x15right\n", "right\n"},        // kill
      {"a\x16\x7f"
       "b\n",
       "a\x7f"
       "b\n"},  // literal next keeps DEL
      {"a\x16\x15\x16\n"
       "b\n",
       "a\x15\nb\n"},  // ... the kill and a line feed too
      {"no end", "no end|"},
      {"tab\tand space \n", "tab\tand space \n"},  // white space is the trimmer's business
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys));
    EXPECT_EQ(typed(c.keys), c.line);
  }
}

TEST(EditLine, DisabledKeysAreOrdinaryAndEndOfLineKeysEnd) {
  LineKeys none;  // every key disabled
  EXPECT_EQ(typed("a\x7f\x17\x15\n", none), "a\x7f\x17\x15\n");
  LineKeys eol = usual_keys();
  eol.end_of_line = ';';
  EXPECT_EQ(typed("ab;cd\n", eol), "ab;");
  LineKeys bytes = usual_keys();
  bytes.utf8 = false;  // a terminal without IUTF8 erases one byte
  EXPECT_EQ(typed("\xc3\xa9\x7f\n", bytes), "\xc3\n");
}

}  // namespace
}  // namespace moltenbox
