#include "base/locked.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

// glibc's: where the main thread's stack started, just below the program's
// arguments.
extern "C" void* __libc_stack_end;  // NOLINT(bugprone-reserved-identifier)

namespace moltenbox {
namespace {

// What this process has locked through the functions below.
std::atomic<std::size_t> locked_total{0};

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t budget() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Kept back from mappings for lock_pages: a quarter of the budget, at most
// 1 MiB (the buffers of a session's typed answers take far less).
std::size_t kept_for_pages(std::size_t total) noexcept {
  return std::min(total / 4, std::size_t{1} << 20);
}

// Takes n bytes of the budget if, with keep left over, they fit.
bool take(std::size_t n, std::size_t keep) noexcept {
  const std::size_t total = budget();
  std::size_t used = locked_total.load();
  do {
    if (used > total || n > total - used || total - used - n < keep) return false;
  } while (!locked_total.compare_exchange_weak(used, used + n));
  return true;
}

void give_back(std::size_t n) noexcept { locked_total.fetch_sub(n); }

// MLOCK_ONFAULT needs Linux 4.4; before it, a plain lock reads the pages in.
bool lock_range(void* at, std::size_t n) noexcept {
  if (::mlock2(at, n, MLOCK_ONFAULT) == 0) return true;
  return (errno == EINVAL || errno == ENOSYS) && ::mlock(at, n) == 0;
}

// How much of a mapping of n bytes may be locked, leaving the part kept for
// lock_pages; taken from the budget.
std::size_t grant_for_mapping(std::size_t n) noexcept {
  const std::size_t page = page_size();
  const std::size_t total = budget();
  const std::size_t used = locked_total.load();
  const std::size_t keep = kept_for_pages(total);
  if (used >= total || total - used <= keep) return 0;
  const std::size_t span = std::min(n, (total - used - keep) / page * page);
  if (span == 0 || !take(span, keep)) return 0;
  return span;
}

// The deepest frames that lock_stack covers: far more than the deepest path
// of either program takes, a few pages of them in debug builds.
constexpr std::size_t kStackDepth = std::size_t{256} << 10;

// Whether the page at p is mapped: mincore fails on a hole.
bool mapped(std::uintptr_t p) noexcept {
  unsigned char resident = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a page of this thread's stack
  return ::mincore(reinterpret_cast<void*>(p), 1, &resident) == 0;
}

}  // namespace

bool lock_pages(const void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return false;
  const std::size_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) / page * page;
  const std::size_t span = end - start;
  if (!take(span, 0)) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page that holds p
  if (lock_range(reinterpret_cast<void*>(start), span)) return true;
  give_back(span);
  return false;
}

std::size_t lock_mapping(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return 0;
#ifdef MADV_DONTDUMP
  static_cast<void>(::madvise(p, n, MADV_DONTDUMP));
#endif
  const std::size_t span = grant_for_mapping(n);
  if (span == 0) return 0;
  if (lock_range(p, span)) return span;
  give_back(span);
  return 0;
}

std::size_t lock_stack_mapping(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return 0;
#ifdef MADV_DONTDUMP
  static_cast<void>(::madvise(p, n, MADV_DONTDUMP));
#endif
  const std::size_t span = grant_for_mapping(n);
  if (span == 0) return 0;
  if (lock_range(static_cast<char*>(p) + (n - span), span)) return span;
  give_back(span);
  return 0;
}

bool lock_stack() noexcept {
  const std::size_t page = page_size();
  // The program's arguments lie above the stack's first frame, the kernel's
  // mapping of the stack reaches 128 KiB or more below them, and the stack
  // grows into its guard gap, where nothing else is mapped.
  const std::uintptr_t top =
      (reinterpret_cast<std::uintptr_t>(__libc_stack_end) + page - 1) / page * page;
  const std::uintptr_t here =
      reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) / page * page;
  if (here >= top || here < kStackDepth) return false;
  // The lowest mapped page within kStackDepth below here.
  std::uintptr_t lowest = here - kStackDepth;
  if (!mapped(lowest)) {
    std::uintptr_t hole = lowest;
    lowest = here;
    while (lowest - hole > page) {
      const std::uintptr_t mid = hole + (lowest - hole) / 2 / page * page;
      if (mapped(mid)) {
        lowest = mid;
      } else {
        hole = mid;
      }
    }
  }
  // That page stays unlocked: the stack grows from the mapping below the
  // locked part, which the budget then does not limit.
  const std::uintptr_t low = lowest + page;
  if (low >= top) return false;
  // At most a quarter of what the budget has left, nearest the top: the
  // frames of the session's stages and the first ones below them.
  const std::size_t total = budget();
  const std::size_t used = locked_total.load();
  const std::size_t most = used >= total ? 0 : (total - used) / 4 / page * page;
  const std::size_t span = std::min<std::size_t>(top - low, most);
  if (span == 0 || !take(span, 0)) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): pages of this thread's stack
  auto* const at = reinterpret_cast<void*>(top - span);
#ifdef MADV_DONTDUMP
  static_cast<void>(::madvise(at, span, MADV_DONTDUMP));
#endif
  if (lock_range(at, span)) return true;
  give_back(span);
  return false;
}

void unlock_mapping(void* p, std::size_t locked) noexcept {
  if (p == nullptr || locked == 0) return;
  // The system call itself: sanitizer runtimes turn munlock(3) into
  // nothing, and a mapping left locked would be locked whole once grown.
  static_cast<void>(::syscall(SYS_munlock, p, locked));
  give_back(locked);
}

void forget_inherited_locks() noexcept { locked_total.store(0); }

}  // namespace moltenbox
