// The service's lock types, written so that clang checks the lock rules at compile time
// (-Wthread-safety): a field says which mutex guards it (GUARDED_BY), a private function says which
// mutex its caller holds (REQUIRES), and the compiler refuses a read or a write of the field, or a
// call, made without it. Under GCC the attributes are empty. Each type is a thin wrapper of its std
// counterpart (std::mutex, std::lock_guard, std::unique_lock, std::condition_variable) and costs the
// same.
//
//   TMutex        a std::mutex the analysis knows as a capability
//   TLockGuard    holds a TMutex for its scope (std::lock_guard)
//   TUniqueLock   the same, and may let go and take it again inside the scope (Unlock, Lock)
//   TCondition    a std::condition_variable whose waits name the TMutex the caller holds; a predicate
//                 that reads guarded fields says so: [&]() REQUIRES(fLock) { return fReady; }
//
// A TMutex is also BasicLockable (lock, unlock), so std::condition_variable_any can wait on it
// directly where a wait takes a stop token. Any thread, like the std types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VANTREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VANTREL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VANTREL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VANTREL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VANTREL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VANTREL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VANTREL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) VANTREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VANTREL_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vantrel {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() ACQUIRE() { fMutex.lock(); }
  void unlock() RELEASE() { fMutex.unlock(); }

 private:
  friend class TCondition;
  std::mutex fMutex;
};

class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TMutex& mutex) ACQUIRE(mutex) : fMutex(mutex) { fMutex.lock(); }
  ~TLockGuard() RELEASE() { fMutex.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TMutex& fMutex;
};

// Held from construction; Unlock lets go inside the scope, Lock takes it again; the end of the
// scope lets go only when held.
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& mutex) ACQUIRE(mutex) : fMutex(mutex) { fMutex.lock(); }
  ~TUniqueLock() RELEASE() {
    if (fHeld) fMutex.unlock();
  }
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void Lock() ACQUIRE() {
    fMutex.lock();
    fHeld = true;
  }
  void Unlock() RELEASE() {
    fHeld = false;
    fMutex.unlock();
  }

 private:
  TMutex& fMutex;
  bool fHeld = true;
};

// The waits end with `mutex` held again, as they began; a predicate is tested with it held.
class TCondition {
 public:
  void NotifyOne() noexcept { fCondition.notify_one(); }
  void NotifyAll() noexcept { fCondition.notify_all(); }

  void Wait(TMutex& mutex) REQUIRES(mutex) {
    TAdopted lock(mutex);
    fCondition.wait(lock.fLock);
  }
  template <class Predicate>
  void Wait(TMutex& mutex, Predicate ready) REQUIRES(mutex) {
    TAdopted lock(mutex);
    fCondition.wait(lock.fLock, std::move(ready));
  }
  // Ends at a notification, a spurious wake-up or at `until`, like std's wait_until.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(TMutex& mutex, const std::chrono::time_point<Clock, Duration>& until)
      REQUIRES(mutex) {
    TAdopted lock(mutex);
    return fCondition.wait_until(lock.fLock, until);
  }
  // False when the time ran out with `ready` still false.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(TMutex& mutex, const std::chrono::time_point<Clock, Duration>& until, Predicate ready)
      REQUIRES(mutex) {
    TAdopted lock(mutex);
    return fCondition.wait_until(lock.fLock, until, std::move(ready));
  }
  // Ends at a notification, a spurious wake-up or the end of `length`, like std's wait_for.
  template <class Rep, class Period>
  std::cv_status WaitFor(TMutex& mutex, const std::chrono::duration<Rep, Period>& length) REQUIRES(mutex) {
    TAdopted lock(mutex);
    return fCondition.wait_for(lock.fLock, length);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(TMutex& mutex, const std::chrono::duration<Rep, Period>& length, Predicate ready)
      REQUIRES(mutex) {
    TAdopted lock(mutex);
    return fCondition.wait_for(lock.fLock, length, std::move(ready));
  }

 private:
  // The caller's hold on the mutex, lent to the wait and given back held (also when it throws).
  struct TAdopted {
    explicit TAdopted(TMutex& mutex) : fLock(mutex.fMutex, std::adopt_lock) {}
    ~TAdopted() { fLock.release(); }
    TAdopted(const TAdopted&) = delete;
    TAdopted& operator=(const TAdopted&) = delete;
    std::unique_lock<std::mutex> fLock;
  };
  std::condition_variable fCondition;
};

}  // namespace vantrel
