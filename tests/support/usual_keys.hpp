// Test helper: the line-editing keys of a usual Linux terminal.
#pragma once

#include "interface/line_edit.hpp"

namespace moltenbox {

// DEL erases, ^W, ^U, ^D, ^V.
[[nodiscard]] inline LineKeys usual_keys() {
  LineKeys k;
  k.erase = 0x7f;
  k.word_erase = 0x17;
  k.kill = 0x15;
  k.end_of_file = 0x04;
  k.literal_next = 0x16;
  return k;
}

}  // namespace moltenbox
