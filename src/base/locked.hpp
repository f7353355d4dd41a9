// Keeping secrets out of swap and core dumps.
//
// Contract:
// - Pages are locked with mlock2(MLOCK_ONFAULT): a locked page stays in
//   memory once touched, and nothing is read in ahead, so locking costs no
//   memory that is not used anyway.
// - Locks are best effort within a budget: the soft RLIMIT_MEMLOCK, which
//   the program keeps to even when it could lock more (as root). What does
//   not fit, or what the system refuses, stays unlocked and works as before.
// - Part of the budget is kept for the small buffers of lock_pages (typed
//   answers, the master password), so that a large vault cannot take all of
//   it.
#pragma once

#include <cstddef>

namespace moltenbox {

// Locks the whole pages that hold [p, p + n) when they fit in the budget.
// They stay locked for the rest of the run: heap pages are shared with other
// allocations, and unlocking one could unlock another's secret. Returns
// whether they were locked.
bool lock_pages(const void* p, std::size_t n) noexcept;

// For a mapping of one's own at p of n bytes (page-aligned): marks it all
// MADV_DONTDUMP and locks as many of its first pages as the budget allows,
// leaving the part kept for lock_pages. Returns the bytes locked, which
// unlock_mapping must be given before the mapping is moved or unmapped.
[[nodiscard]] std::size_t lock_mapping(void* p, std::size_t n) noexcept;
void unlock_mapping(void* p, std::size_t locked) noexcept;

// As lock_mapping, for a mapping that is a thread's stack: where the budget
// does not cover it all, the pages locked are its last ones, which a stack
// growing down uses first. Returns the bytes locked, which end at p + n.
[[nodiscard]] std::size_t lock_stack_mapping(void* p, std::size_t n) noexcept;

// Locks the main thread's stack from its first frame down to 256 KiB below
// the caller's, as far as the stack is mapped (at its start the kernel maps
// 128 KiB or more, beyond the deepest path of either program), and keeps it
// out of core dumps: whatever the code below leaves in its frames
// (deciphered bytes in spilled registers, a signal's saved vector
// registers) stays out of swap. Locked on fault, so that it costs no memory
// the stack does not use. Once, from the main thread, before any secret is
// read; within a quarter of the budget left, the part nearest the top when
// that is less. Returns whether any of it was locked.
bool lock_stack() noexcept;

// For a process just forked: it holds none of its parent's locks (fork(2)
// passes none on), so the whole budget is its own again.
void forget_inherited_locks() noexcept;

}  // namespace moltenbox
