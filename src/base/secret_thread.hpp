// A thread for work on secrets.
//
// Contract:
// - Its stack is a private mapping of its own, with a guard page below it,
//   kept out of core dumps and locked in memory as far as the budget of
//   locked.hpp allows (its top first); the thread wipes it below its first
//   frame as it ends, and the destructor unmaps it. Whatever the thread's
//   code and the compiler leave in its frames (spilled vector registers
//   among them) so never reaches swap, a dump or a later thread's stack.
//   The C library keeps the thread's own block and its thread_local
//   variables at the top of that stack, so those are locked as well.
// - The thread takes no signals: they stay the other threads', as they are
//   in a program of one thread.
// - The destructor joins the thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace moltenbox {

class SecretThread {
 public:
  // Starts body on the new thread. body must not throw (as with std::thread,
  // an exception that leaves it ends the program). Throws std::system_error
  // when the system refuses a thread or room for its stack.
  explicit SecretThread(std::function<void()> body);
  SecretThread(const SecretThread&) = delete;
  SecretThread& operator=(const SecretThread&) = delete;
  ~SecretThread();

 private:
  static void* run(void* self) noexcept;

  std::function<void()> body_;
  void* mapping_ = nullptr;  // the guard page, then the stack
  std::size_t size_ = 0;     // of the whole mapping
  std::size_t locked_ = 0;   // the stack's last bytes that are locked
  pthread_t thread_{};
};

}  // namespace moltenbox
