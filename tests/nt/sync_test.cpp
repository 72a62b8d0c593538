// System threads, events and interlocked lists as drivers use them.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "tarn/spin.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

// Checks system threads, events, spin-locked lists and named mutants by calling the kernel
// routines directly. In the thread test, a Probe on the test's stack is shared with the system
// thread: the test sets `go`, the thread answers through `done`, and the counters tell how far it
// came and how it ended. The test therefore waits for the thread's end before it reads them or
// lets the Probe go. The list and hand-off tests pair the test thread with std::thread partners,
// and the mutant tests act as client processes inside a ProcessScope.
struct Probe {
  KEVENT go;
  KEVENT done;
  int destructorsRun = 0;
  int reached = 0;
};

// Counts into the Probe when its frame is left, which makes unwinding visible to the test.
struct Counter {
  Probe* p;
  ~Counter() { p->destructorsRun++; }
};

// Ends the thread one call below its entry routine. Two Counters are alive at that moment, `c`
// here and `outer` in ThreadBody, so a full unwind adds 2 to destructorsRun.
[[noreturn]] void EndFromDeep(Probe* p) {
  Counter c{p};
  PsTerminateSystemThread(STATUS_SUCCESS);
  __builtin_unreachable();
}

void ThreadBody(PVOID ctx) {
  auto* p = static_cast<Probe*>(ctx);
  Counter outer{p};
  KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
  p->reached = 1;
  KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
  EndFromDeep(p);
}

}  // namespace

class SyncTest : public KernelTest {};

TEST_F(SyncTest, SystemThreadEndsThroughPsTerminateSystemThread) {
  Probe p;
  KeInitializeEvent(&p.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&p.done, NotificationEvent, FALSE);
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, ThreadBody, &p), STATUS_SUCCESS);
  PVOID thread = nullptr;
  // This reference keeps the thread object usable after ZwClose drops the handle; the waits below
  // take the object pointer, not the handle.
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  PVOID wrong = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &wrong, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  ZwClose(h);
  LARGE_INTEGER zero{};
  // A zero timeout only polls. The thread is still held at `go`, so its object cannot be signaled
  // yet.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&p.go, IO_NO_INCREMENT, FALSE);
  // The thread object is signaled when the thread has ended, so the plain ints in the Probe can be
  // read from here on without a lock.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(p.reached, 1);
  EXPECT_EQ(p.destructorsRun, 2);  // the thread's frames were unwound
  EXPECT_EQ(KeReadStateEvent(&p.done), 1);  // a notification event stays set
  EXPECT_EQ(KeReadStateEvent(&p.go), 0);    // a synchronization event was consumed by the wait
  ObDereferenceObject(thread);
  // Not a system thread: refused, nothing ends.
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

// One producer appends 0 to 999 at the tail and the test thread takes from the head, so the values
// must come out in counting order.
TEST_F(SyncTest, InterlockedListsKeepOrderAcrossThreads) {
  struct Item {
    LIST_ENTRY link;
    int value;
  };
  LIST_ENTRY head;
  InitializeListHead(&head);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT signal;
  KeInitializeEvent(&signal, SynchronizationEvent, FALSE);
  // The list links live inside the items, so the vector gets its full size at once and must not
  // grow while they are linked.
  std::vector<Item> items(1000);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      items[i].value = i;
      ExInterlockedInsertTailList(&head, &items[i].link, &lock);
      KeSetEvent(&signal, IO_NO_INCREMENT, FALSE);
    }
  });
  int expect = 0;
  while (expect < 1000) {
    KeWaitForSingleObject(&signal, Executive, KernelMode, FALSE, nullptr);
    // The event holds at most one signal, so several inserts may lead to a single wake-up and each
    // wake-up has to empty the list. The reverse also happens: an item taken before its KeSetEvent
    // leaves a wake-up that finds nothing, and the outer loop simply waits again.
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock)) {
      ASSERT_EQ(CONTAINING_RECORD(e, Item, link)->value, expect);
      ++expect;
    }
  }
  producer.join();
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, NamedMutantOpensOnlyAsAMutant) {
  auto p = NewClient();
  tk::ProcessScope s(p);
  Attributes name(u"\\BaseNamedObjects\\TarnvaleOpen");
  HANDLE created = nullptr, opened = nullptr;
  // TRUE makes the calling thread the first owner, so the release through the second handle needs
  // no wait before it.
  ASSERT_EQ(tk::NtCreateMutant(&created, MUTANT_ALL_ACCESS, name.get(), TRUE), STATUS_SUCCESS);
  ASSERT_EQ(tk::NtOpenMutant(&opened, MUTANT_ALL_ACCESS, name.get()), STATUS_SUCCESS);
  EXPECT_EQ(tk::NtReleaseMutant(opened, nullptr), STATUS_SUCCESS);  // the same mutant, owned by this thread
  Close(opened);

  struct Case {
    const char16_t* name;
    NTSTATUS expect;
  } cases[] = {
      {u"\\BaseNamedObjects\\NoSuchMutant", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\BaseNamedObjects", STATUS_OBJECT_TYPE_MISMATCH},
      {u"\\BaseNamedObjects\\TarnvaleOpen\\below", STATUS_OBJECT_PATH_NOT_FOUND},
  };
  // The cases are a missing name, an object that is a directory and no mutant, and a path that
  // tries to go on below a mutant. The output handle must stay null in each.
  for (const auto& c : cases) {
    Attributes other(c.name);
    HANDLE h = nullptr;
    EXPECT_EQ(tk::NtOpenMutant(&h, MUTANT_ALL_ACCESS, other.get()), c.expect) << tk::Utf8(c.name);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(tk::NtOpenMutant(nullptr, MUTANT_ALL_ACCESS, name.get()), STATUS_ACCESS_VIOLATION);
  Close(created);
}

TEST_F(SyncTest, NamedMutantDiesWithItsLastProcess) {
  auto a = NewClient(), b = NewClient();
  Attributes name(u"\\BaseNamedObjects\\Tarnvale", OBJ_OPENIF);
  HANDLE ha = nullptr, hb = nullptr;
  {
    tk::ProcessScope s(a);
    ASSERT_EQ(tk::NtCreateMutant(&ha, MUTANT_ALL_ACCESS, name.get(), TRUE), STATUS_SUCCESS);
  }
  {
    tk::ProcessScope s(b);
    // OBJ_OPENIF opens the existing mutant, and the request for initial ownership is then without
    // effect, as the refused release shows.
    EXPECT_EQ(tk::NtCreateMutant(&hb, MUTANT_ALL_ACCESS, name.get(), TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(tk::NtReleaseMutant(hb, nullptr), STATUS_MUTANT_NOT_OWNED);
    Close(hb);
  }
  // b has closed its handle, so the one a still holds is the last, and it goes with the process.
  tk::DestroyClientProcess(a);
  tk::ProcessScope s(b);
  EXPECT_EQ(tk::NtCreateMutant(&hb, MUTANT_ALL_ACCESS, name.get(), TRUE), STATUS_SUCCESS);  // a new one
  LONG prev = 0;
  EXPECT_EQ(tk::NtReleaseMutant(hb, &prev), STATUS_SUCCESS);
}

// The hand-off between two threads, in both wait modes (sleeping at once,
// spinning first): every signal reaches its waiter, none is lost between a
// waiter that is about to sleep and a setter that sees nobody asleep.
TEST_F(SyncTest, EventHandOffsLoseNoSignalInEitherWaitMode) {
  constexpr int kRounds = 20000;
  // Ten seconds: far beyond any hand-off, short of the suite's limit, so
  // that a lost signal fails the test instead of hanging it.
  LARGE_INTEGER patience;
  // A negative timeout is relative and counts units of 100 ns: 10 times 10,000,000 units are ten
  // seconds.
  patience.QuadPart = -10LL * 10000000;
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin ? "spinning" : "sleeping");
    tarn::SetWaitSpinning(spin);
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<int> answered{0};
    std::thread partner([&] {
      for (int i = 0; i < kRounds; ++i) {
        // When a wait runs out the partner leaves, the test thread's own wait then runs out too,
        // and the join still returns.
        if (KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, &patience) != STATUS_SUCCESS) return;
        answered.fetch_add(1);
        KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
      }
    });
    int received = 0;
    for (int i = 0; i < kRounds; ++i) {
      // The two sides strictly alternate, so neither event is ever set twice before a wait takes
      // it.
      KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
      if (KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, &patience) != STATUS_SUCCESS) break;
      ++received;
    }
    partner.join();
    EXPECT_EQ(received, kRounds);
    EXPECT_EQ(answered.load(), kRounds);
    // Each signal of an auto-reset event was taken by exactly one wait.
    EXPECT_EQ(KeReadStateEvent(&ping), 0);
    EXPECT_EQ(KeReadStateEvent(&pong), 0);

    // A notification event releases every waiter, sleeping or spinning.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w)
      waiters.emplace_back([&] {
        if (KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, &patience) == STATUS_SUCCESS) through++;
      });
    // Some waiters may not have started to wait yet. The event stays set, so late ones pass as
    // well.
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
  }
  tarn::SetWaitSpinning(true);
}
