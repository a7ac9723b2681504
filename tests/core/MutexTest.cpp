// The annotated lock types: a condition's waits give the caller's mutex up and take it back, and a
// unique lock lets go and takes it again inside its scope.
#include "service/core/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Releases a mutex that a broken Unlock kept held; the analysis believes it free by then.
void LetGo(TMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  mutex.unlock();
}

struct TShared {
  TMutex lock;
  TCondition changed;
  int value GUARDED_BY(lock) = 0;
};

TEST(MutexTest, AWaitEndsWhenAnotherThreadSetsTheFieldAndNotifies) {
  TShared shared;
  std::jthread producer([&shared] {
    for (int i = 1; i <= 3; ++i) {
      {
        TLockGuard held(shared.lock);  // taken while the waiter waits: the wait gave it up
        shared.value = i;
      }
      shared.changed.NotifyAll();
    }
  });
  TLockGuard held(shared.lock);
  EXPECT_TRUE(shared.changed.WaitFor(shared.lock, 15s,
                                     [&shared]() REQUIRES(shared.lock) { return shared.value == 3; }));
  EXPECT_EQ(shared.value, 3);  // read with the mutex taken back
}

TEST(MutexTest, AWaitWhosePredicateStaysFalseEndsFalseAtItsTime) {
  TShared shared;
  TLockGuard held(shared.lock);
  EXPECT_FALSE(shared.changed.WaitFor(shared.lock, 20ms,
                                      [&shared]() REQUIRES(shared.lock) { return shared.value > 0; }));
  EXPECT_FALSE(shared.changed.WaitUntil(shared.lock, std::chrono::steady_clock::now() + 20ms,
                                        [&shared]() REQUIRES(shared.lock) { return shared.value > 0; }));
  shared.value = 1;  // still held after both waits
}

TEST(MutexTest, AUniqueLockLetsAnotherThreadInBetweenUnlockAndLock) {
  TShared shared;
  std::atomic<bool> entered{false};
  TUniqueLock held(shared.lock);
  std::jthread other([&] {
    TLockGuard otherHeld(shared.lock);
    shared.value = 7;
    entered = true;
  });
  held.Unlock();
  const bool in = test::Eventually([&] { return entered.load(); });
  EXPECT_TRUE(in);
  if (!in) LetGo(shared.lock);  // so that the other thread, and the test, end
  other.join();
  held.Lock();
  EXPECT_EQ(shared.value, 7);
}  // let go once, at the end of the scope

}  // namespace
}  // namespace vantrel
