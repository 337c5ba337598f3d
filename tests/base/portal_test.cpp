#include "base/read_write_portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"

namespace tabulon {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds. A portal bug shows up as a thread blocked for
// ever; rather than hang the suite, the test stops the process after a
// generous bound with a message naming what never happened.
void AwaitOrDie(const std::function<bool()>& pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "portal test: timed out waiting for: %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Polls until pred holds or the bound passes; answers whether it held.
bool AwaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records the order in which threads pass points of a test.
class Trace {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST(ReadWritePortal, WriterReentersForWritingAndReadingAndMustEndEach) {
  TkvReadWritePortal portal;
  portal.BeginWrite();
  portal.BeginWrite();
  portal.BeginRead();
  portal.BeginRead();
  EXPECT_TRUE(portal.IsWriting());
  EXPECT_EQ(portal.ActiveReaders(), 0);
  portal.EndRead();
  portal.EndRead();
  portal.EndWrite();
  EXPECT_TRUE(portal.IsWriting()) << "one EndWrite must not end two BeginWrite";

  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    portal.BeginRead();
    readerIn = true;
    portal.EndRead();
  });
  AwaitOrDie([&] { return portal.WaitingReaders() == 1; }, "reader blocked behind the nested writer");
  EXPECT_FALSE(readerIn);
  portal.EndWrite();
  reader.join();
  EXPECT_TRUE(readerIn);
  EXPECT_FALSE(portal.HasWriter());
}

TEST(ReadWritePortal, EndWriteByAnotherThreadIsIgnored) {
  TkvReadWritePortal portal;
  portal.BeginWrite();
  std::thread other([&] {
    portal.EndWrite();
    portal.EndRead();  // not reading either: ignored too
  });
  other.join();
  EXPECT_TRUE(portal.IsWriting());
  EXPECT_TRUE(portal.HasWriter());
  portal.EndWrite();
  EXPECT_FALSE(portal.HasWriter());
}

TEST(ReadWritePortal, NewReaderQueuesBehindWaitingWriter) {
  TkvReadWritePortal portal;
  Trace trace;
  portal.BeginRead();  // main reads

  std::thread writer([&] {
    portal.BeginWrite();
    trace.Add("writer");
    portal.EndWrite();
  });
  AwaitOrDie([&] { return portal.WaitingWriters() == 1; }, "writer waiting for the reader");

  std::thread lateReader([&] {
    portal.BeginRead();
    trace.Add("late reader");
    portal.EndRead();
  });
  AwaitOrDie([&] { return portal.WaitingReaders() == 1; }, "late reader queued behind the writer");
  EXPECT_EQ(portal.ActiveReaders(), 1);

  trace.Add("main ends read");
  portal.EndRead();
  writer.join();
  lateReader.join();
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"main ends read", "writer", "late reader"}));
}

TEST(ReadWritePortal, WaitingReadersGoBeforeWaitingWriters) {
  TkvReadWritePortal portal;
  Trace trace;
  portal.BeginWrite();

  std::thread writer([&] {
    portal.BeginWrite();
    trace.Add("writer");
    portal.EndWrite();
  });
  AwaitOrDie([&] { return portal.WaitingWriters() == 1; }, "second writer waiting");
  std::thread reader([&] {
    portal.BeginRead();
    trace.Add("reader in");
    // Hold the read until the writer is seen still waiting behind it.
    AwaitOrDie([&] { return portal.WaitingWriters() == 1; }, "writer still waiting behind reader");
    trace.Add("reader out");
    portal.EndRead();
  });
  AwaitOrDie([&] { return portal.WaitingReaders() == 1; }, "reader waiting");

  portal.EndWrite();
  writer.join();
  reader.join();
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"reader in", "reader out", "writer"}));
}

// The finishing writer hands the portal to the writer that waited; calling
// BeginWrite straight after EndWrite must queue behind it, not re-enter.
TEST(ReadWritePortal, EndWriteHandsOffToWaitingWriterBeforeOldWriterReenters) {
  TkvReadWritePortal portal;
  Trace trace;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  const auto enter = [&](const char* who) {
    const int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    trace.Add(std::string(who) + " in");
  };
  const auto leave = [&](const char* who) {
    trace.Add(std::string(who) + " out");
    --inside;
  };

  portal.BeginWrite();  // A is this thread
  enter("A");
  std::thread b([&] {
    portal.BeginWrite();
    enter("B");
    // Stay inside until A is seen blocked in its second BeginWrite. Should A
    // wrongly get in, go on after the bound so the trace shows the overlap.
    const bool aBlocked = AwaitFor([&] { return portal.WaitingWriters() == 1; }, 10s);
    EXPECT_TRUE(aBlocked) << "A's second BeginWrite did not wait for B";
    leave("B");
    portal.EndWrite();
  });
  AwaitOrDie([&] { return portal.WaitingWriters() == 1; }, "B waiting to write");

  leave("A");
  portal.EndWrite();
  portal.BeginWrite();
  EXPECT_TRUE(portal.IsWriting());
  enter("A2");
  leave("A2");
  portal.EndWrite();
  b.join();

  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(trace.Steps(),
            (std::vector<std::string>{"A in", "A out", "B in", "B out", "A2 in", "A2 out"}));
}

TEST(ReadWritePortal, ManyWaitingReadersAllProceedOnEndWrite) {
  constexpr int kReaders = 120;
  TkvReadWritePortal portal;
  std::atomic<int> inside{0};
  std::atomic<int> done{0};
  portal.BeginWrite();

  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      portal.BeginRead();
      ++inside;
      // Every reader stays until all are inside: they read at the same time.
      AwaitOrDie([&] { return inside.load() == kReaders; }, "all readers inside together");
      portal.EndRead();
      ++done;
    });
  }
  AwaitOrDie([&] { return portal.WaitingReaders() == kReaders; }, "120 readers waiting");
  EXPECT_EQ(inside.load(), 0);

  portal.EndWrite();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(done.load(), kReaders);
  EXPECT_EQ(portal.ActiveReaders(), 0);
  EXPECT_EQ(portal.WaitingReaders(), 0);

  // The portal is free again for a writer.
  portal.BeginWrite();
  EXPECT_TRUE(portal.IsWriting());
  portal.EndWrite();
}

TEST(ReadWritePortal, ReaderReadsAgainWhileWriterWaitsWithoutDeadlock) {
  TkvReadWritePortal portal;
  Trace trace;
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    portal.BeginRead();
    AwaitOrDie([&] { return portal.WaitingWriters() == 1; }, "writer waiting for the reader");
    portal.BeginRead();  // nested read while the writer waits
    trace.Add("nested read");
    portal.EndRead();
    EXPECT_EQ(portal.WaitingWriters(), 1) << "the outer read still keeps the writer out";
    trace.Add("reader out");
    portal.EndRead();
    readerDone = true;
  });
  AwaitOrDie([&] { return portal.ActiveReaders() == 1; }, "reader inside");
  std::thread writer([&] {
    portal.BeginWrite();
    trace.Add("writer");
    portal.EndWrite();
  });
  AwaitOrDie([&] { return readerDone.load(); }, "nested read while a writer waits");
  reader.join();
  writer.join();
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"nested read", "reader out", "writer"}));
}

TEST(ReadWritePortal, WriteRequestFromReadingThreadIsRefused) {
  TkvReadWritePortal portal;
  portal.BeginRead();
  EXPECT_THROW(portal.BeginWrite(), EkvInternalError);
  EXPECT_FALSE(portal.HasWriter());
  portal.EndRead();
  EXPECT_EQ(portal.ActiveReaders(), 0);
  portal.BeginWrite();
  EXPECT_TRUE(portal.IsWriting());
  portal.EndWrite();
}

// Writers that end and begin again at once, nested writes and readers all
// hammer one portal; an inside counter proves that no two writers, and no
// writer and reader, are ever inside together.
TEST(ReadWritePortal, WritersNeverOverlapUnderStress) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr int kRounds = 3000;
  TkvReadWritePortal portal;
  std::atomic<int> writersInside{0};
  std::atomic<int> readersInside{0};
  std::atomic<int> violations{0};
  long long total = 0;  // changed only under the write side

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        portal.BeginWrite();
        if (++writersInside != 1 || readersInside.load() != 0) ++violations;
        if (i % 7 == 0) {
          portal.BeginWrite();
          portal.BeginRead();
          portal.EndRead();
          portal.EndWrite();
        }
        ++total;
        --writersInside;
        portal.EndWrite();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        portal.BeginRead();
        ++readersInside;
        if (writersInside.load() != 0) ++violations;
        if (i % 5 == 0) {
          portal.BeginRead();
          portal.EndRead();
        }
        --readersInside;
        portal.EndRead();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(total, static_cast<long long>(kWriters) * kRounds);
  EXPECT_FALSE(portal.HasWriter());
  EXPECT_EQ(portal.ActiveReaders(), 0);
}

}  // namespace
}  // namespace tabulon
