// Programs of the user's PATH: found once, by an absolute path, so that what
// runs later is the program that was found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace moltenbox {

// The absolute path of the program called name in the folders of path (a
// PATH value, folders separated by ':'): the first folder in which name is
// a regular file (after links) that the user may execute. Nothing when
// there is none, when name is empty or holds a '/'. Folders that are not
// absolute, an empty one included (the working directory), are skipped: a
// program found there would be chosen by wherever the command is run.
[[nodiscard]] std::optional<std::string> find_program(std::string_view name, std::string_view path);

}  // namespace moltenbox
