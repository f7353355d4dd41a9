// Secrets: wiping clears the whole buffer and moving leaves no copy; on the
// heap, no buffer given back to the allocator may still hold
// a secret's bytes, and the buffers that hold them are locked in memory.
//
// This binary replaces the global allocation functions, so that every block
// freed while a check is armed is searched for the secret before it goes:
// deterministic, whatever the allocator does with the block afterwards.
#include "base/secret.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "interface/console.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

// Eight bytes of the secret in a row are a copy of it.
constexpr std::string_view kMark = "QQQQQQQQ";
std::atomic<bool> armed{false};
std::atomic<int> freed_with_secret{0};

void check_freed(void* p) noexcept {
  if (p == nullptr || !armed.load()) return;
  const std::string_view block(static_cast<const char*>(p), ::malloc_usable_size(p));
  if (block.find(kMark) != std::string_view::npos) freed_with_secret.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace moltenbox {
namespace {

// Counts the freed blocks that held the secret while f runs.
template <class F>
int leaks_during(F&& f) {
  freed_with_secret = 0;
  armed = true;
  f();
  armed = false;
  return freed_with_secret.load();
}

TEST(SecretHeap, TheCheckSeesAPlainReserve) {
  // Without this the checks below could pass by seeing nothing.
  EXPECT_GT(leaks_during([] {
              std::string s(300, 'Q');
              s.reserve(1000);
              wipe(s);
            }),
            0);
}

TEST(SecretHeap, GrowingLeavesNoCopyBehind) {
  EXPECT_EQ(leaks_during([] {
              Secret s;
              s.resize(300, 'Q');
              reserve_wiped(s, 1000);
              reserve_wiped(s, 100000);  // beyond the allocator's mapping threshold
              EXPECT_EQ(s.size(), 300u);
              EXPECT_EQ(s.find_first_not_of('Q'), std::string::npos);
            }),
            0);
}

// Typed at a terminal: a secret longer than the line's first buffer.
TEST(SecretHeap, ALongTypedSecretLeavesNoCopyBehind) {
  EXPECT_EQ(leaks_during([] {
              Secret line;
              line.reserve(256);
              const LineKeys keys;
              bool literal = false;
              for (int i = 0; i < 3000; ++i) {
                ASSERT_FALSE(edit_line(line, 'Q', keys, literal));
              }
              ASSERT_TRUE(edit_line(line, '\n', keys, literal));
              EXPECT_EQ(line.size(), 3001u);
            }),
            0);
}

// Read from a file or a pipe: a line longer than one read.
TEST(SecretHeap, ALongLineLeavesNoCopyBehind) {
  const TempDir dir;
  put_file("input", std::string(200000, 'Q') + "\nnext\n");
  const int fd = ::open("input", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(leaks_during([fd] {
              LineReader reader(fd);
              const LineRead first = reader.next();
              EXPECT_EQ(first.status, LineRead::Status::line);
              EXPECT_EQ(first.text.size(), 200001u);
              EXPECT_EQ(reader.next().text, "next\n");
            }),
            0);
  ::close(fd);
}

TEST(SecretLock, GrownAndSessionSecretsAreLocked) {
  Secret grown("x");
  reserve_wiped(grown, 5000);
  EXPECT_TRUE(mapping_at(grown.data()).locked()) << mapping_at(grown.data()).flags;
  EXPECT_TRUE(mapping_at(grown.data() + 4999).locked());

  for (const std::string_view text : {"short", "a master password longer than inline"}) {
    SCOPED_TRACE(text);
    Secret s(text);
    lock_in_memory(s);
    EXPECT_EQ(s, text);
    EXPECT_TRUE(mapping_at(s.data()).locked()) << mapping_at(s.data()).flags;
    const Secret moved = std::move(s);
    EXPECT_TRUE(mapping_at(moved.data()).locked()) << "a move must keep the buffer";
  }
}

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != '\0') return false;
  }
  return true;
}

TEST(Secret, WipeZeroesTheWholeBuffer) {
  std::string s(100, 'k');
  s.resize(10);  // the spare capacity still holds old bytes
  const char* p = s.data();
  const std::size_t capacity = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(all_zero(p, capacity));
}

TEST(Secret, MovingLeavesNoCopyBehind) {
  for (const std::size_t n : {std::size_t{5}, std::size_t{200}}) {  // inline and heap
    SCOPED_TRACE(n);
    Secret from(std::string(n, 's'));
    const char* inline_or_heap = from.data();
    const std::size_t capacity = from.capacity();
    const Secret to(std::move(from));
    EXPECT_EQ(to, std::string(n, 's'));
    // A short string's bytes stay in the source's inline buffer unless wiped.
    if (inline_or_heap != to.data()) {
      EXPECT_TRUE(all_zero(inline_or_heap, capacity));
    }
    EXPECT_TRUE(all_zero(from.data(), from.capacity()));

    Secret assigned("old value that is long enough to live on the heap");
    Secret source(std::string(n, 't'));
    const char* source_bytes = source.data();
    assigned = std::move(source);
    if (source_bytes != assigned.data()) {
      EXPECT_TRUE(all_zero(source_bytes, n));
    }
    EXPECT_TRUE(all_zero(source.data(), source.capacity()));
  }
}

}  // namespace
}  // namespace moltenbox
