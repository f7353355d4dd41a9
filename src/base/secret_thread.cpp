#include "base/secret_thread.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include "base/locked.hpp"

namespace moltenbox {
namespace {

// Room for the few calls deep that the threads' work goes (a sanitizer's
// frames included) and for what the C library keeps at the top.
constexpr std::size_t kStack = std::size_t{256} << 10;

[[noreturn]] void refused(int err) { throw std::system_error(err, std::generic_category()); }

// Blocks every signal in the calling thread while alive, so that a thread
// started meanwhile takes none.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

// Owns a pthread attribute object.
class Attributes {
 public:
  Attributes() {
    if (const int err = pthread_attr_init(&attr_)) refused(err);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { pthread_attr_destroy(&attr_); }
  pthread_attr_t* get() noexcept { return &attr_; }

 private:
  pthread_attr_t attr_{};
};

// Room below the wipe for its own calls.
constexpr std::size_t kWipeMargin = std::size_t{8} << 10;

// Wipes this thread's stack from below the caller's frame down to near
// bottom: whatever the body's frames left there. The wipe is a frame of
// this thread's own, so that it writes only memory that is the stack's in
// use (which a checker such as valgrind holds to), never memory below the
// stack pointer.
[[gnu::noinline]] void wipe_stack_down_to(char* bottom) noexcept {
  const auto* const here = static_cast<const char*>(__builtin_frame_address(0));
  if (here - bottom <= static_cast<std::ptrdiff_t>(2 * kWipeMargin)) return;
  const auto n = static_cast<std::size_t>(here - bottom) - 2 * kWipeMargin;
  void* const frame = __builtin_alloca(n);
  sodium_memzero(frame, n);
  asm volatile("" : : "r"(frame) : "memory");
}

}  // namespace

SecretThread::SecretThread(std::function<void()> body) : body_(std::move(body)) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  size_ = page + kStack;
  void* at = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) refused(errno);
  mapping_ = at;
  char* const stack = static_cast<char*>(mapping_) + page;
  const auto undo = [&](int err) {
    unlock_mapping(stack + (kStack - locked_), locked_);
    ::munmap(mapping_, size_);
    refused(err);
  };
  if (::mprotect(stack, kStack, PROT_READ | PROT_WRITE) != 0) undo(errno);
  locked_ = lock_stack_mapping(stack, kStack);
  Attributes attr;
  if (const int err = pthread_attr_setstack(attr.get(), stack, kStack)) undo(err);
  const SignalsBlocked blocked;
  if (const int err = pthread_create(&thread_, attr.get(), &SecretThread::run, this)) undo(err);
}

SecretThread::~SecretThread() {
  pthread_join(thread_, nullptr);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* const stack = static_cast<char*>(mapping_) + page;
  unlock_mapping(stack + (kStack - locked_), locked_);
  ::munmap(mapping_, size_);
}

void* SecretThread::run(void* self) noexcept {
  auto* const thread = static_cast<SecretThread*>(self);
  thread->body_();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  wipe_stack_down_to(static_cast<char*>(thread->mapping_) + page);
  return nullptr;
}

}  // namespace moltenbox
