// Bounds that both programs and the transfer layer share.
#pragma once

#include <cstddef>

namespace moltenbox {

// The longest answer line, line feed excluded: 1 MiB. Far above any name or
// password a person types or pastes, and small enough that input which never
// ends a line (a device, a runaway pipe) stops in bounded memory. No field
// the vault holds can be longer, so it bounds an imported field too.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

}  // namespace moltenbox
