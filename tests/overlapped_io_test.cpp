// The transfers that go on beside the run: the file layer's thread and the
// write buffers that hand it their bytes, against the same work done a
// call at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/end.h"
#include "context/state.h"
#include "files/write_behind.h"
#include "host/file_layer.h"
#include "messages/messages.h"
#include "support/fixtures.h"

namespace vuk {
namespace {

using V = std::vector<uint8_t>;
using test::TempDir;

// The bytes of a file, read back by the tests' own means.
V bytes_of(const std::string& path) { return test::read_file(path); }

V pattern(size_t n, uint32_t seed) {
  V v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// What one transfer returned, and what the layer noted of it.
struct Outcome {
  size_t done;
  bool read_failed;
  std::string call;
  bool operator==(const Outcome&) const = default;
};

// Started and finished on the thread, started and finished without it, and
// made by read_at or write_at: the same result and the same note, faults
// included.
TEST(OverlappedIo, AStartedTransferEndsAsTheCallMadeAtOnce) {
  TempDir d;
  const V content = pattern(300000, 7);
  test::write_file(d / "IN", content);
  struct Case {
    const char* what;
    bool write;
    size_t count;
    int64_t offset;
    long short_write_at;  // 0: none
    bool fail_read;
  };
  const Case cases[] = {
      {"a whole read", false, 200000, 1000, 0, false},
      {"a read that meets the end", false, 200000, 250000, 0, false},
      {"a read past the end", false, 10, 400000, 0, false},
      {"a read the tests fail", false, 4096, 0, 0, true},
      {"a read at a place before the start", false, 16, -1, 0, false},
      {"a whole write", true, 150000, 5000, 0, false},
      {"a write cut short", true, 150000, 5000, 1, false},
      {"an empty write", true, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Outcome> outcomes;
    std::vector<V> contents, buffers;
    for (int way = 0; way < 3; ++way) {  // 0: the thread, 1: without it, 2: the call at once
      const std::string name = (d / ("F" + std::to_string(way))).string();
      test::write_file(name, content);
      FileLayer files;
      files.faults.no_transfer_thread = way == 1;
      if (c.fail_read) files.faults.fail_if = [](FileOp op, const std::string&) { return op == FileOp::read; };
      const int h = files.open(name, c.write ? OpenMode::read_write : OpenMode::read_only);
      ASSERT_GE(h, 0);
      files.faults.short_write_at = c.short_write_at == 0 ? 0 : files.writes + c.short_write_at;
      if (way < 2) {
        EXPECT_EQ(files.overlaps(), way == 0 && TransferThread::processors() >= kProcessorsForTransfers);
      }
      V buffer = c.write ? pattern(c.count, 99) : V(c.count, 0xEE);
      size_t done;
      if (way < 2) {
        const FileLayer::Ticket t = c.write ? files.start_write_at(h, buffer.data(), buffer.size(), c.offset)
                                            : files.start_read_at(h, buffer.data(), buffer.size(), c.offset);
        done = files.finish(t);
      } else {
        done = c.write ? files.write_at(h, buffer.data(), buffer.size(), c.offset)
                       : files.read_at(h, buffer.data(), buffer.size(), c.offset);
      }
      const char* call = files.last_failure().call;
      outcomes.push_back({done, !c.write && files.last_read_failed, call ? call : ""});
      files.close(h);
      contents.push_back(bytes_of(name));
      buffers.push_back(buffer);
    }
    EXPECT_EQ(outcomes[0], outcomes[2]);
    EXPECT_EQ(outcomes[1], outcomes[2]);
    EXPECT_EQ(contents[0], contents[2]);
    EXPECT_EQ(contents[1], contents[2]);
    EXPECT_EQ(buffers[0], buffers[2]);
    EXPECT_EQ(buffers[1], buffers[2]);
  }
}

// Reads started on every lane at once, each with work on its bytes after
// it: each brings the bytes read_at brings, its work sees exactly those
// bytes, where the read was made and before it is finished; a read the
// tests fail brings none and has no work done. The same without the
// threads, where every read and its work is made at once.
TEST(OverlappedIo, ReadsOnEveryLaneBringTheirOwnBytesAndTheirWorkAfter) {
  TempDir d;
  const V content = pattern(1 << 20, 5);
  test::write_file(d / "IN", content);
  struct Work {
    V seen;
    int calls = 0;
  };
  for (bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "on the threads" : "at once");
    FileLayer files;
    files.faults.no_transfer_thread = !thread;
    const int h = files.open((d / "IN").string(), OpenMode::read_only);
    ASSERT_GE(h, 0);
    const int lanes = files.read_lanes();
    if (!thread) {
      EXPECT_EQ(lanes, 0);
    } else if (TransferThread::processors() >= kProcessorsForTransfers + kReadLanes - 1) {
      EXPECT_EQ(lanes, kReadLanes);
    }
    constexpr int kReads = 24;
    constexpr size_t kSize = 40000;
    std::vector<V> buffers(kReads, V(kSize, 0xEE));
    std::vector<Work> work(kReads);
    std::vector<FileLayer::Ticket> tickets;
    for (int k = 0; k < kReads; ++k) {
      // The last one lies past the end of the file: fewer bytes.
      const int64_t at = k == kReads - 1 ? static_cast<int64_t>(content.size()) - 100 : 37 * k + 40000 * k;
      AfterRead after{[](const uint8_t* bytes, size_t count, void* context) {
                        Work& w = *static_cast<Work*>(context);
                        w.seen.assign(bytes, bytes + count);
                        ++w.calls;
                      },
                      &work[k]};
      tickets.push_back(files.start_read_at(h, buffers[k].data(), kSize, at, after, k % std::max(lanes, 1)));
    }
    for (int k = 0; k < kReads; ++k) {
      const int64_t at = k == kReads - 1 ? static_cast<int64_t>(content.size()) - 100 : 37 * k + 40000 * k;
      const size_t want = std::min<size_t>(kSize, content.size() - static_cast<size_t>(at));
      EXPECT_EQ(files.finish(tickets[k]), want) << k;
      EXPECT_FALSE(files.last_read_failed);
      EXPECT_TRUE(std::equal(buffers[k].begin(), buffers[k].begin() + want, content.begin() + at)) << k;
      EXPECT_EQ(work[k].calls, 1) << k;
      EXPECT_EQ(work[k].seen, V(buffers[k].begin(), buffers[k].begin() + want)) << k;
    }
    // A read the tests fail: nothing read, no work.
    files.faults.fail_if = [](FileOp op, const std::string&) { return op == FileOp::read; };
    Work failed;
    V buffer(100, 0xEE);
    const FileLayer::Ticket t = files.start_read_at(
        h, buffer.data(), buffer.size(), 0,
        {[](const uint8_t*, size_t, void* context) { ++static_cast<Work*>(context)->calls; }, &failed}, 1);
    EXPECT_EQ(files.finish(t), 0u);
    EXPECT_TRUE(files.last_read_failed);
    EXPECT_EQ(failed.calls, 0);
    files.close(h);
  }
}

// Many transfers on their way at once end in the order started, each with
// its own bytes, and closing the handle waits for them.
TEST(OverlappedIo, TransfersOnTheirWayAtOnceKeepTheirOrderAndTheirBytes) {
  TempDir d;
  const std::string name = (d / "OUT").string();
  FileLayer files;
  const int h = files.open(name, OpenMode::create);
  ASSERT_GE(h, 0);
  std::vector<V> pieces;
  std::vector<FileLayer::Ticket> tickets;
  int64_t at = 0;
  for (uint32_t k = 0; k < 40; ++k) pieces.push_back(pattern(1000 + 977 * k, k));
  for (const V& p : pieces) {
    tickets.push_back(files.start_write_at(h, p.data(), p.size(), at));
    at += static_cast<int64_t>(p.size());
  }
  // A later write over an earlier place lands after it.
  const V over = pattern(500, 1234);
  tickets.push_back(files.start_write_at(h, over.data(), over.size(), 10));
  for (size_t k = 0; k + 1 < tickets.size(); k += 2) files.abandon(tickets[k]);
  files.close(h);
  for (size_t k = 1; k < tickets.size(); k += 2) EXPECT_EQ(files.finish(tickets[k]), k < pieces.size() ? pieces[k].size() : over.size());
  V want;
  for (const V& p : pieces) want.insert(want.end(), p.begin(), p.end());
  std::copy(over.begin(), over.end(), want.begin() + 10);
  EXPECT_EQ(bytes_of(name), want);
}

// A run's state around one file, for the write buffer.
struct Rig {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  std::string name = (dir / "OUT").string();
  int handle = -1;
  explicit Rig(bool thread) {
    r.files.faults.no_transfer_thread = !thread;
    handle = r.files.open(name, OpenMode::create);
  }
};

// Records of many sizes, some larger than the buffer, appended overlapped
// and a buffer at a time: the same file, the handle where the bytes end,
// and the same count of writes.
TEST(OverlappedIo, TheOverlappedBufferWritesWhatTheBufferAtATimeWrites) {
  auto write = [](bool overlapped, long& writes) {
    Rig g(true);
    const size_t capacity = 4096;
    {
      WriteBehind out(g.r, g.handle, 0, capacity, overlapped);
      for (uint32_t k = 0; k < 300; ++k) {
        const V rec = pattern(k % 17 == 0 ? 5000 + k : 1 + (k * 131) % 1500, k);
        out.append(rec.data(), rec.size());
        if (k % 50 == 0) out.send();
      }
      out.flush();
      EXPECT_EQ(out.position(), g.r.files.seek(g.handle, 0, kSeekCur));
    }
    // The next write through the handle lands at the end.
    const V tail = pattern(33, 5);
    EXPECT_EQ(g.r.files.write(g.handle, tail.data(), tail.size()), tail.size());
    writes = g.r.files.writes;
    g.r.files.close(g.handle);
    return bytes_of(g.name);
  };
  long overlapped_writes = 0, plain_writes = 0;
  const V overlapped = write(true, overlapped_writes);
  const V plain = write(false, plain_writes);
  EXPECT_EQ(overlapped.size(), plain.size());
  EXPECT_TRUE(overlapped == plain);
  EXPECT_EQ(overlapped_writes, plain_writes);
}

// A write cut short while it is on its way ends the run when it is waited
// for, with the disk message, though no write comes after it.
TEST(OverlappedIo, AShortWriteOnItsWayEndsTheRun) {
  for (const bool thread : {true, false}) {
    for (long n = 1; n <= 3; ++n) {
      SCOPED_TRACE(std::string(thread ? "on the thread" : "without it") + ", write " + std::to_string(n));
      Rig g(thread);
      g.r.files.faults.short_write_at = g.r.files.writes + n;
      bool ended = false;
      try {
        WriteBehind out(g.r, g.handle, 0, 1024, true);
        const V rec = pattern(700, 3);
        for (int k = 0; k < 4; ++k) out.append(rec.data(), rec.size());  // three buffers sent, one held
        out.flush();
      } catch (const RunEnded&) {
        ended = true;
      }
      EXPECT_TRUE(ended);
      EXPECT_EQ(g.r.outcome, RunOutcome::fatal);
      EXPECT_EQ(g.r.end_message, msg::kDiskFull);
    }
  }
}

}  // namespace
}  // namespace vuk
