// Critical sections and interlocked operations (no machine involved).
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>
#include <vector>

namespace {

TEST(CriticalSection, ExcludesOtherThreadsAndNests) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;  // deliberately not atomic: the section guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);  // the owner may enter again
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);

  EnterCriticalSection(&cs);
  bool other_got_it = true;
  std::thread([&] {
    other_got_it = TryEnterCriticalSection(&cs) != FALSE;
    LeaveCriticalSection(&cs);  // not the owner: ignored, the section stays held
  }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(cs.RecursionCount, 1);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other_got_it = TryEnterCriticalSection(&cs) != FALSE;
    if (other_got_it) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other_got_it);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, CompareExchangeReturnsTheOldValue) {
  LONG volatile v = 5;
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 4), 5);  // no match: unchanged
  EXPECT_EQ(v, 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 5), 5);  // match: exchanged
  EXPECT_EQ(v, 7);
  EXPECT_EQ(InterlockedIncrement(&v), 8);
  EXPECT_EQ(InterlockedExchange(&v, 1), 8);
  EXPECT_EQ(v, 1);
}

}  // namespace
