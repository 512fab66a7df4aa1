// A mutex under which no I/O and no close may happen (the pool's), and the
// check that none does: in debug builds each thread counts the such mutexes
// it holds, and the socket layer's reads, writes, waits and closes check the
// count is zero (LUMO_DCHECK). Release builds keep a plain std::mutex.
#pragma once

#include <mutex>

#include "ascii/debug_check.h"

namespace http {

class NoIoMutex {
 public:
  void lock() {
    mutex_.lock();
    Count(+1);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    Count(+1);
    return true;
  }
  void unlock() {
    Count(-1);
    mutex_.unlock();
  }

  // Whether the calling thread holds a NoIoMutex (debug builds; false otherwise).
  static bool HeldHere() {
#ifdef NDEBUG
    return false;
#else
    return Held() > 0;
#endif
  }

 private:
#ifdef NDEBUG
  static void Count(int) {}
#else
  static int& Held() {
    thread_local int held = 0;
    return held;
  }
  static void Count(int by) { Held() += by; }
#endif
  std::mutex mutex_;
};

// Where I/O or a close is about to happen: no NoIoMutex may be held.
inline void CheckNoIoLockHeld() { LUMO_DCHECK(!NoIoMutex::HeldHere()); }

}  // namespace http
