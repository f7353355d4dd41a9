#include "interface/line_edit.hpp"

namespace moltenbox {
namespace {

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c >= 0x80;
}

void append_byte(Secret& line, unsigned char c) {
  if (line.size() == line.capacity()) reserve_wiped(line, line.capacity() * 2);
  line.push_back(static_cast<char>(c));
}

}  // namespace

bool edit_line(Secret& line, unsigned char c, const LineKeys& keys, bool& literal) {
  if (literal) {
    literal = false;
    append_byte(line, c);
    return false;
  }
  if (c == '\n' || is_key(keys.end_of_line, c) || is_key(keys.end_of_line2, c)) {
    append_byte(line, c);
    return true;
  }
  if (is_key(keys.literal_next, c)) {
    literal = true;
  } else if (is_key(keys.erase, c)) {
    // Bytes taken off stay in the spare capacity, which a Secret wipes.
    while (!line.empty()) {
      const auto last = static_cast<unsigned char>(line.back());
      line.pop_back();
      if (!keys.utf8 || (last & 0xC0) != 0x80) break;
    }
  } else if (is_key(keys.word_erase, c)) {
    // As the terminal does it: what is not a word, then the word before it.
    bool seen_word = false;
    while (!line.empty()) {
      const bool word = is_word_byte(static_cast<unsigned char>(line.back()));
      if (!word && seen_word) break;
      seen_word = seen_word || word;
      line.pop_back();
    }
  } else if (is_key(keys.kill, c)) {
    line.clear();
  } else {
    append_byte(line, c);
  }
  return false;
}

}  // namespace moltenbox
