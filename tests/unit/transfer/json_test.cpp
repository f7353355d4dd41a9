#include "transfer/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace moltenbox {
namespace {

using namespace std::string_view_literals;

// Each text as a JSON string for a file and for a terminal: the terminal's
// form escapes DEL and C1 as well, reads back to the same text, and its size
// is the one json_string_size gives.
TEST(JsonString, FileAndTerminal) {
  struct Case {
    std::string_view text;
    std::string_view file;
    std::string_view terminal;
  };
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"Mail", "\"Mail\"", "\"Mail\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\x1b[2K\n\0"sv, "\"\\u001b[2K\\n\\u0000\"", "\"\\u001b[2K\\n\\u0000\""},
      {"a\x7f", "\"a\x7f\"", "\"a\\u007f\""},
      {"\xC2\x9D"
       "52;c;eA==\xC2\x9C",
       "\"\xC2\x9D"
       "52;c;eA==\xC2\x9C\"",
       "\"\\u009d52;c;eA==\\u009c\""},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", "\"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9\"",
       "\"\\u0080\\u009f\xC2\xA0\xC3\xA9\""},  // U+00A0 and after stand
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::string file;
    put_json_string(file, c.text);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(json_string_size(c.text), file.size());
    std::string terminal;
    put_json_string(terminal, c.text, JsonFor::terminal);
    EXPECT_EQ(terminal, c.terminal);
    EXPECT_EQ(json_string_size(c.text, JsonFor::terminal), terminal.size());
    EXPECT_EQ(nlohmann::json::parse(terminal).get<std::string>(), c.text);
  }
}

}  // namespace
}  // namespace moltenbox
