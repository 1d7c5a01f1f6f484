#pragma once

#include <atomic>
#include <source_location>
#include <thread>

namespace qv {

// Asserts that an object's single-threaded parts are used by one thread: the
// thread that constructs the checker owns it. In builds without NDEBUG a call
// from any other thread prints where it happened and aborts; otherwise the
// checker costs nothing.
class ThreadChecker {
 public:
#ifndef NDEBUG
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  // A copy belongs to the same thread, as the copied object would.
  ThreadChecker(const ThreadChecker& other) : owner_(other.owner_.load(std::memory_order_relaxed)) {}
  ThreadChecker& operator=(const ThreadChecker& other) {
    owner_.store(other.owner_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Aborts unless called on the owning thread.
  void Check(std::source_location where = std::source_location::current()) const {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) Abort(where);
  }
  // Makes the calling thread the owner, for objects built on one thread and
  // then handed to the thread that uses them.
  void Attach() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

 private:
  [[noreturn]] static void Abort(const std::source_location& where);
  std::atomic<std::thread::id> owner_;
#else
  void Check(std::source_location = std::source_location::current()) const {}
  void Attach() {}
#endif
};

}  // namespace qv
