#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "format/format.h"
#include "messages/messages.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "support/fixtures.h"
#include "text/text.h"
#include "workfile/slot_records.h"
#include "write/links.h"
#include "write/pass3.h"

namespace vuk {
namespace {

using V = std::vector<uint8_t>;
using test::TempDir;

V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V s(const std::string& t) { return V(t.begin(), t.end()); }
V filler(size_t n, uint8_t c = 'a') { return V(n, c); }

// A small textbase for Pass 3: the input text file built with TextBuilder,
// the workfile records written by hand, and the target text file and .TPT
// as a new file set starts them.
struct Base {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  uint16_t written = 0;  // the texts Pass 3 wrote
  test::TextBuilder tb{"LAW"};
  std::vector<SlotRecord> slots;
  // What Pass 1 left, set by hand: where the ids start, the slot table.
  ScanResult found;
  SlotRecords workfile;

  explicit Base(uint16_t last_text_id = 0) {
    r.configure(
        test::make_config(dir.str(), "LAW", 'a', [](ParamBlock& p) { test::set_base_name(p.target_locations, "OUT"); }));
    found.last_text_id = last_text_id;
    // Stale bytes: nothing of them may reach the output.
    r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0xFF);
  }

  // Appends the raw record bytes of one text (opener through its ending
  // byte, or without one at the end of the file) and describes it.
  TextDescriptor add(const V& bytes, uint16_t flags = 0, uint32_t stamp = 0, bool ended = true) {
    TextDescriptor d;
    d.offset = static_cast<int32_t>(tb.size());
    d.length = static_cast<uint16_t>(bytes.size() - (ended ? 1 : 0));
    d.stamp = stamp;
    d.flags = flags;
    tb.raw(bytes);
    return d;
  }
  // A sound text: head with id and optional keywords, body, 0x00.
  TextDescriptor add_text(uint16_t id, const V& body, uint8_t code = 0x72, uint16_t flags = 0, uint32_t stamp = 0) {
    return add(V{0xFE, code, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0xFF} + body + V{0}, flags,
               stamp);
  }
  void slot(uint16_t old_id, TextDescriptor current, TextDescriptor previous = {}) {
    found.id_table.push_back(old_id);
    slots.push_back({current, previous});
  }

  void prepare() {
    test::write_file(dir / "LAW.VUK", tb.bytes);
    found.id_table.push_back(0);
    workfile.handle = r.files.open(r.config().workfile_path, OpenMode::create);
    V bytes(slots.size() * kSlotRecordSize);
    for (size_t k = 0; k < slots.size(); ++k) encode_slot(slots[k], bytes.data() + k * kSlotRecordSize);
    write_all(r, workfile.handle, bytes.data(), bytes.size());
    int h = create_with_header(r, kRowText, 0);
    V start(1 + kKeySize + kPrologueSize, 0);
    write_all(r, h, start.data(), start.size());
    r.files.close(h);
    h = create_with_header(r, kRowTpt, 0);
    // Entry 0, and in an append the entries up to last_text_id.
    V zero(kTptInitial * (found.last_text_id + 1u), 0);
    write_all(r, h, zero.data(), zero.size());
    r.files.close(h);
  }
  void run() {
    prepare();
    run_prepared();
  }
  void run_prepared() {
    try {
      TempsavedPlan none;
      const std::vector<uint16_t> map = renumber_map_of(found.id_table, found.last_text_id);
      written = run_pass3(r, workfile, found.last_text_id, map, none, LinkPlaces{});
      r.outcome = RunOutcome::completed;
    } catch (const RunEnded&) {
    }
    if (workfile.handle >= 0) r.files.close(workfile.handle);
    workfile.handle = -1;
  }

  V text_file() { return test::read_file(dir / "OUT.VUK"); }
  V tpt_file() { return test::read_file(dir / "OUT.TPT"); }
  std::vector<TextPointerEntry> entries() {
    V t = tpt_file();
    std::vector<TextPointerEntry> out;
    for (size_t p = kFileHeaderSize; p + kTextPointerEntrySize <= t.size(); p += kTextPointerEntrySize)
      out.push_back(decode_text_pointer_entry(t.data() + p));
    return out;
  }
  // The written version at offset: head and body, length bytes, and the
  // four 0x00 after it.
  V version(uint32_t offset, uint16_t length) { return version_in(text_file(), offset, length); }
  static V version_in(const V& t, uint32_t offset, uint16_t length) {
    EXPECT_LE(offset + length + 4u, t.size());
    if (offset + length + 4u > t.size()) return {};
    EXPECT_EQ(V(t.begin() + offset + length, t.begin() + offset + length + 4), V(4, 0));
    return V(t.begin() + offset, t.begin() + offset + length);
  }
};

constexpr uint32_t kStamp = 0x1F9FBF7D;  // date word 0x1F9F

TEST(Pass3, WritesBothHalvesAndEmptyRecords) {
  Base b;
  auto a = b.add_text(40, s("first"), 0x72, 0, kStamp);
  auto p = b.add_text(50, s("old"), 0x92, kFlagPreviousVersion);
  auto c = b.add_text(50, s("new"), 0x72, 0, kStamp);
  b.slot(40, a);
  b.slot(50, c, p);
  b.slot(60, {}, {});  // both halves empty
  b.run();
  ASSERT_EQ(b.r.outcome, RunOutcome::completed);
  EXPECT_EQ(b.written, 3);

  V t = b.text_file();
  V want = V(t.begin(), t.begin() + kRecordsOffsetV2) + V{0xFE, 0x72, 1, 0, 0xFF} + s("first") + V(4, 0) +
         V{0xFE, 0x72, 2, 0, 0xFF} + s("new") + V(4, 0) + V{0xFE, 0x92, 2, 0, 0xFF} + s("old") + V(4, 0);
  EXPECT_EQ(t, want);

  auto e = b.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], TextPointerEntry{});
  EXPECT_EQ(e[1], (TextPointerEntry{1, 291, 10, 0x1F9F, 0, 0}));
  EXPECT_EQ(e[2], (TextPointerEntry{2, 291 + 14, 8, 0x1F9F, 291 + 14 + 12, 8}));
  EXPECT_EQ(e[3], TextPointerEntry{});
}

TEST(Pass3, DroppedCurrentVersionBesideWrittenPrevious) {
  Base b;
  // The id element holds 0xFE: the head cannot be repaired.
  auto bad = b.add(V{0xFE, 0x72, 0x05, 0xFE, 0x06, 0xFF, 'x', 0}, kFlagDamaged, kStamp);
  auto prev = b.add_text(5, s("kept"), 0x92, kFlagPreviousVersion, kStamp);
  b.slot(5, bad, prev);
  b.run();
  auto e = b.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].text_id, 0);
  EXPECT_EQ(e[1].current_offset, 0u);
  EXPECT_EQ(e[1].current_length, 0);
  EXPECT_EQ(e[1].current_date, 0);
  EXPECT_EQ(e[1].previous_offset, 291u);
  EXPECT_EQ(b.version(e[1].previous_offset, e[1].previous_length), (V{0xFE, 0x92, 1, 0, 0xFF} + s("kept")));
}

TEST(Pass3, LengthCapAndCutPoint) {
  // Head FE 72 id id FF: 5 bytes.
  const size_t h = 5;
  Base b;
  V whole = filler(kMaxWrittenText - h, 'w');  // head + body = 32,766: written whole
  // 32,767: cut to 32,761 bytes, moved back to the opener of a group that
  // the cut would split.
  V split = filler(kMaxWrittenText - h + 1, 's');
  const size_t opener = kMaxWrittenText - h - 20;
  split[opener] = 0xFE;
  split.back() = 0xFF;  // the group closes after the cut
  // 32,767 with a group closed before the cut: cut at 32,761 exactly.
  V closed = filler(kMaxWrittenText - h + 1, 'c');
  closed[opener] = 0xFE;
  closed[opener + 5] = 0xFF;
  b.slot(1, b.add_text(1, whole));
  b.slot(2, b.add_text(2, split));
  b.slot(3, b.add_text(3, closed));
  b.run();
  ASSERT_EQ(b.r.outcome, RunOutcome::completed);
  auto e = b.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].current_length, kMaxWrittenText);
  EXPECT_EQ(b.version(e[1].current_offset, e[1].current_length), (V{0xFE, 0x72, 1, 0, 0xFF} + whole));
  EXPECT_EQ(e[2].current_length, h + opener);
  EXPECT_EQ(b.version(e[2].current_offset, e[2].current_length),
            (V{0xFE, 0x72, 2, 0, 0xFF} + V(split.begin(), split.begin() + opener)));
  EXPECT_EQ(e[3].current_length, kMaxWrittenText);
  EXPECT_EQ(b.version(e[3].current_offset, e[3].current_length),
            (V{0xFE, 0x72, 3, 0, 0xFF} + V(closed.begin(), closed.end() - 1)));
  EXPECT_EQ(b.text_file().size(), 291 + 2 * (kMaxWrittenText + 4) + (h + opener + 4));
}

// Pass 1 never hands over a length past kMaxMeasuredLength; a workfile
// record that holds one was not written by this run, and ends the run
// before any of its bytes are read into the RecordBuffer.
TEST(Pass3, ARecordLongerThanPass1MeasuresEndsTheRun) {
  Base b;
  V body = filler(70000, 'x');
  TextDescriptor d = b.add_text(1, body);
  d.length = 0xFFFF;
  b.slot(1, d);
  b.run();
  EXPECT_EQ(b.r.outcome, RunOutcome::fatal);
  EXPECT_EQ(b.r.end_message, msg::kFileSystemError);
}

// A keyword element near the limit that the markers make too long: keywords
// go from its end until the head fits, the markers in front stay.
TEST(Pass3, HeadMadeTooLongByTheMarkersGivesUpItsLastKeywords) {
  Base b;
  V keywords;
  const int n = 4678;  // head FE 72 01 00 1F ... FF: 6 + 7n = 32,752 bytes
  auto keyword = [](int i) {
    char k[8];
    std::snprintf(k, sizeof k, "kw%04d", i);
    return s(k) + V{0};
  };
  for (int i = 0; i < n; ++i) keywords = keywords + keyword(i);
  b.slot(1, b.add(V{0xFE, 0x72, 1, 0, 0x1F} + keywords + V{0xFF, 'x', 0}, kFlagDamaged | kFlagPurged));
  b.run();
  ASSERT_EQ(b.r.outcome, RunOutcome::completed);
  auto e = b.entries();
  ASSERT_EQ(e.size(), 2u);
  // 32,752 + 23 bytes of markers: two keywords of 7 bytes go.
  V kept;
  for (int i = 0; i < n - 2; ++i) kept = kept + keyword(i);
  const V expected = V{0xFE, 0x72, 1, 0, 0x1F} + s("rgn_purged") + V{0} + s("rgn_damaged") + V{0} + kept +
                     V{0xFF, 'x'};
  EXPECT_EQ(e[1].current_length, expected.size());
  EXPECT_LE(e[1].current_length, kMaxWrittenText);
  EXPECT_EQ(b.version(e[1].current_offset, e[1].current_length), expected);
}

TEST(CutPoint, LooksBackThirtyNineBytes) {
  V b(100, 'a');
  b[100 - 39] = 0xFE;
  EXPECT_EQ(cut_point(b, 100), 61);
  b[100 - 39] = 'a';
  b[100 - 40] = 0xFE;  // one byte too far back
  EXPECT_EQ(cut_point(b, 100), 100);
  b[3] = 0xFE;
  EXPECT_EQ(cut_point(std::span(b).first(10), 10), 3);
  b[5] = 0xFF;
  EXPECT_EQ(cut_point(std::span(b).first(10), 10), 10);
  EXPECT_EQ(cut_point(b, 0), 0);
  EXPECT_EQ(cut_point({}, 10), 0);  // never past the bytes it is given
}

// A long first text, then short texts read through the cache, then some
// met out of file order.
void fill_mixed(Base& b) {
  auto big = b.add_text(7, filler(28680, 'b'));
  auto t1 = b.add_text(8, s("one"));
  auto t2 = b.add_text(9, s("two"));
  auto t3 = b.add_text(10, s("three"));
  b.slot(7, big);
  b.slot(9, t2, t1);
  b.slot(10, t3);
  b.slot(8, t1);
}

// Runs the texts fill gives with the read cache (with) and without it, and
// expects the same files of both.
struct WithAndWithoutCache {
  Base with, without;
  explicit WithAndWithoutCache(void (*fill)(Base&)) {
    fill(with);
    fill(without);
    without.r.fail_alloc = [](AllocSite s) { return s == AllocSite::read_cache; };
    with.run();
    without.run();
    EXPECT_EQ(with.r.outcome, RunOutcome::completed);
    EXPECT_EQ(without.r.outcome, RunOutcome::completed);
    EXPECT_EQ(with.text_file(), without.text_file());
    EXPECT_EQ(with.tpt_file(), without.tpt_file());
  }
};

TEST(Pass3, LongFirstTextAndOutputWithoutCache) {
  WithAndWithoutCache both(fill_mixed);
  Base& with = both.with;
  auto e = with.entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(with.version(e[1].current_offset, e[1].current_length), (V{0xFE, 0x72, 1, 0, 0xFF} + filler(28680, 'b')));
  EXPECT_EQ(with.version(e[2].current_offset, e[2].current_length), (V{0xFE, 0x72, 2, 0, 0xFF} + s("two")));
  EXPECT_EQ(with.version(e[2].previous_offset, e[2].previous_length), (V{0xFE, 0x92, 2, 0, 0xFF} + s("one")));
  EXPECT_EQ(with.version(e[4].current_offset, e[4].current_length), (V{0xFE, 0x72, 4, 0, 0xFF} + s("one")));
}

// The texts Pass 3 writes in one copy from the read cache, next to those it
// rebuilds whole: without the cache every text is rebuilt whole, and the
// files are the same bytes.
TEST(Pass3, TextsWrittenInOneCopyAreTheBytesOfTheWholeRebuild) {
  auto fill = [](Base& b) {
    b.slot(1, b.add_text(1, s("plain")));
    b.slot(2, b.add(V{0xFE, 0x72, 2, 0, 0xFF} + s("ab") + V{0, 0, 0} + V{0}));  // 0x00s before its end
    b.slot(3, b.add(V{0xFE, kCodeKeywords, 'k', 0, 0xFF} + s("no id") + V{0}));
    b.slot(4, b.add(V{0xFE, 0x72, 4, 0, 0x72, 9, 0, 0xFF} + s("two ids") + V{0}));
    b.slot(5, b.add_text(5, s("new"), 0x72, 0, kStamp), b.add_text(5, s("older"), 0x92, kFlagPreviousVersion));
    b.slot(6, b.add(V{0xFE, 0x72, 6, 0, 0xFF} + V{0, 0} + V{0}));  // a body of 0x00s only
    b.slot(7, b.add_text(7, filler(32760, 'c')));                     // cut
    b.slot(8, b.add_text(8, s("purged"), 0x72, kFlagPurged));
    b.slot(9, b.add(V{0xFE, 0x72, 9, 0, 0xFF} + s("last"), 0, 0, false));  // no ending byte
  };
  WithAndWithoutCache both(fill);
  Base& with = both.with;
  auto e = with.entries();
  ASSERT_EQ(e.size(), 10u);
  EXPECT_EQ(with.version(e[2].current_offset, e[2].current_length), (V{0xFE, 0x72, 2, 0, 0xFF} + s("ab")));
  EXPECT_EQ(with.version(e[3].current_offset, e[3].current_length),
            (V{0xFE, 0x72, 3, 0, kCodeKeywords, 'k', 0, 0xFF} + s("no id")));
  EXPECT_EQ(with.version(e[4].current_offset, e[4].current_length), (V{0xFE, 0x72, 4, 0, 0xFF} + s("two ids")));
  EXPECT_EQ(with.version(e[5].previous_offset, e[5].previous_length), (V{0xFE, 0x92, 5, 0, 0xFF} + s("older")));
  EXPECT_EQ(with.version(e[6].current_offset, e[6].current_length), (V{0xFE, 0x72, 6, 0, 0xFF}));
}

// A text that ends at the end of the input file, read into a cache window
// whose bytes past the end of the file are left from an earlier fill.
void fill_end_of_file(Base& b) {
  auto small = b.add_text(3, s("x"));  // the cache is filled from here, 28,672 bytes
  auto f = b.add_text(1, filler(20000, 'Z'));
  auto g = b.add_text(4, filler(20000, 'Y'));
  auto last = b.add(V{0xFE, 0x72, 2, 0, 0xFF} + s("tail"), 0, 0, false);  // refilled from here
  b.slot(3, small);
  b.slot(2, last);
  b.slot(1, f);
  b.slot(4, g);
}

TEST(Pass3, TextEndingAtEndOfFileTakesNoStaleByte) {
  for (bool cache : {true, false}) {
    Base b;
    fill_end_of_file(b);
    if (!cache) b.r.fail_alloc = [](AllocSite s) { return s == AllocSite::read_cache; };
    b.run();
    ASSERT_EQ(b.r.outcome, RunOutcome::completed);
    auto e = b.entries();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(b.version(e[2].current_offset, e[2].current_length), (V{0xFE, 0x72, 2, 0, 0xFF} + s("tail")))
        << "cache " << cache;
  }
}

// Texts over many stretches of the read cache: long ones across the end of
// a stretch, runs of short ones, texts passed over (a gap the cache moves
// on over), some met out of file order, the last without its ending byte.
// Read ahead by the file layer's thread, read at once, and each read by
// itself, the files are the same bytes; a read that fails, the read ahead
// among them, ends the run or changes no byte.
void fill_many_stretches(Base& b) {
  std::vector<TextDescriptor> far;
  uint32_t seed = 5;
  for (uint16_t id = 1; id <= 140; ++id) {
    seed = seed * 1103515245u + 12345u;
    const size_t size = id % 9 == 0 ? 30000 + seed % 2700 : 1 + seed % 4000;
    const TextDescriptor d = b.add_text(id, filler(size, static_cast<uint8_t>('a' + id % 26)));
    if (id % 13 == 0) continue;  // passed over: never asked for
    if (id % 17 == 0) {
      far.push_back(d);  // met later, out of file order
      continue;
    }
    b.slot(id, d);
  }
  for (const TextDescriptor& d : far) b.slot(static_cast<uint16_t>(1000 + d.offset % 97), d);
  b.slot(999, b.add(V{0xFE, 0x72, 0xE7, 3, 0xFF} + filler(20000, 'E'), 0, 0, false));
}

TEST(Pass3, TheReadAheadGivesEveryTextItsOwnBytes) {
  auto run = [](int way, const std::function<void(Base&)>& more = {}) {
    auto b = std::make_unique<Base>();
    fill_many_stretches(*b);
    if (way == 1) b->r.files.faults.no_transfer_thread = true;
    if (way == 2) b->r.fail_alloc = [](AllocSite s) { return s == AllocSite::read_cache; };
    if (more) more(*b);
    b->run();
    return b;
  };
  const auto ahead = run(0);
  ASSERT_EQ(ahead->r.outcome, RunOutcome::completed) << ahead->r.end_message;
  EXPECT_GT(ahead->text_file().size(), 600000u);
  for (int way : {1, 2}) {
    const auto other = run(way);
    SCOPED_TRACE(way == 1 ? "read at once" : "no cache");
    ASSERT_EQ(other->r.outcome, RunOutcome::completed);
    EXPECT_TRUE(other->text_file() == ahead->text_file());
    EXPECT_TRUE(other->tpt_file() == ahead->tpt_file());
  }
  // Each read of the input text file in turn fails.
  long reads = 0;
  run(0, [&](Base& b) {
    b.r.files.faults.fail_if = [&reads](FileOp op, const std::string& host) {
      if (op == FileOp::read && host.find("LAW.VUK") != std::string::npos) ++reads;
      return false;
    };
  });
  ASSERT_GT(reads, 8);
  for (long n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    long seen = 0;
    const auto failed = run(0, [&](Base& b) {
      b.r.files.faults.fail_if = [&seen, n](FileOp op, const std::string& host) {
        return op == FileOp::read && host.find("LAW.VUK") != std::string::npos && ++seen == n;
      };
    });
    if (failed->r.outcome == RunOutcome::completed) {
      EXPECT_TRUE(failed->text_file() == ahead->text_file());
    } else {
      EXPECT_EQ(failed->r.end_message, msg::kReadFailed);
    }
  }
}

TEST(Pass3, EscEndsTheRunBetweenRecords) {
  Base b;
  b.slot(1, b.add_text(1, s("a")));
  b.slot(2, b.add_text(2, s("b")));
  b.platform.escape_at_poll = 2;
  b.run();
  EXPECT_EQ(b.r.outcome, RunOutcome::escaped);
  // The first text was appended; the pointer entries of the chunk were not.
  EXPECT_EQ(b.text_file().size(), 291u + 5 + 1 + 4);
  EXPECT_EQ(b.tpt_file().size(), kFileHeaderSize + kTptInitial);
}

TEST(Pass3, ShortWriteEndsTheRun) {
  // Buffered, the texts of a chunk go out in one write, then its pointers;
  // unbuffered, every head and every body is a write of its own. Every one
  // of them, cut short, ends the run.
  for (bool buffered : {true, false}) {
    // n: the write of the pass that is cut short, 0 for none.
    auto run = [&](long n, long* pass_writes = nullptr) {
      auto b = std::make_unique<Base>();
      b->slot(1, b->add_text(1, s("a")));
      b->slot(2, b->add_text(2, s("b")));
      if (!buffered) b->r.fail_alloc = [](AllocSite a) { return a == AllocSite::write_behind; };
      b->prepare();
      long before = b->r.files.writes;
      if (n > 0) b->r.files.faults.short_write_at = before + n;
      b->run_prepared();
      if (pass_writes) *pass_writes = b->r.files.writes - before;
      return b;
    };
    long pass_writes = 0;
    ASSERT_EQ(run(0, &pass_writes)->r.outcome, RunOutcome::completed);
    EXPECT_EQ(pass_writes, buffered ? 2 : 5);
    for (long n = 1; n <= pass_writes; ++n) {
      SCOPED_TRACE(std::string(buffered ? "buffered" : "unbuffered") + ", write " + std::to_string(n));
      auto b = run(n);
      EXPECT_EQ(b->r.outcome, RunOutcome::fatal);
      EXPECT_EQ(b->r.end_message, "Error writing to disk: disk may be full.");
    }
  }
}

TEST(Pass3, TheWriteBehindBufferChangesNoByte) {
  auto texts = [](bool buffered) {
    Base b;
    for (uint16_t id = 1; id <= 90; ++id)
      b.slot(id, b.add_text(id, filler(97u * id % 3001 + 1, static_cast<uint8_t>('a' + id % 26))),
             b.add_text(id, s("older"), 0x92, kFlagPreviousVersion));
    if (!buffered) b.r.fail_alloc = [](AllocSite a) { return a == AllocSite::write_behind; };
    b.run();
    EXPECT_EQ(b.r.outcome, RunOutcome::completed);
    return std::make_pair(b.text_file(), b.tpt_file());
  };
  EXPECT_EQ(texts(true), texts(false));
}

TEST(Pass3, HeadBufferFailureIsFatal) {
  Base b;
  b.slot(1, b.add_text(1, s("a")));
  b.r.fail_alloc = [](AllocSite s) { return s == AllocSite::head_buffer; };
  b.run();
  EXPECT_EQ(b.r.outcome, RunOutcome::fatal);
  EXPECT_EQ(b.r.end_message, "Error: insufficient memory.");
}

// Property: over generated textbases, every sound current text is written
// once under its new id, with its body unchanged apart from its links, and
// every link points at the text that carried the old id.
struct Generated {
  std::vector<uint16_t> old_ids;  // per slot
  std::vector<V> bodies;          // current body per slot, as in the input
  std::vector<bool> sound;        // current version sound
  std::vector<bool> has_current;
};

Generated generate(Base& b, uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Generated g;
  std::vector<uint16_t> pool;
  while (pool.size() < count) {
    uint16_t id = static_cast<uint16_t>(1 + pick(32765));
    if (!is_valid_id(id) || std::find(pool.begin(), pool.end(), id) != pool.end()) continue;
    pool.push_back(id);
  }
  // Texts go into the file in one order, slots are given in another.
  struct Pending {
    TextDescriptor current, previous;
  };
  std::vector<Pending> pending(count);
  std::vector<size_t> file_order(count);
  for (size_t k = 0; k < count; ++k) file_order[k] = k;
  std::shuffle(file_order.begin(), file_order.end(), rng);
  g.old_ids = pool;
  g.bodies.resize(count);
  g.sound.resize(count);
  g.has_current.resize(count);
  for (size_t k : file_order) {
    V body;
    bool links = false;
    size_t n = 1 + pick(400);
    for (size_t i = 0; i < n; ++i) {
      size_t what = pick(20);
      if (what == 0) {
        uint16_t target = pick(4) == 0 ? static_cast<uint16_t>(pick(3) == 0 ? 0 : 40000 + pick(100))
                                       : pool[pick(count)];
        uint8_t code = std::array<uint8_t, 4>{0x22, 0x52, 0x54, 0x64}[pick(4)];
        body = body + V{0xFC, 0xF1, 0xFE, code, static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8)};
        if (code == 0x54 || code == 0x64) body = body + V{0xAB, 0xCD};
        body = body + V{0xFF, 'L', 0xFD};
        links = true;
      } else {
        body.push_back(static_cast<uint8_t>(" abcdefghijklmnopqrstuvwxyz.,"[pick(29)]));
      }
    }
    bool damaged = pick(10) == 0;
    V text_body = body;
    if (damaged) text_body.push_back(0xFD);
    uint16_t flags = static_cast<uint16_t>((links ? kFlagHasLinks : 0) | (damaged ? kFlagDamaged : 0));
    V head = {0xFE, 0x72, static_cast<uint8_t>(pool[k]), static_cast<uint8_t>(pool[k] >> 8), 0x06, 1, 2, 40, 3, 4, 6};
    if (pick(2)) head = head + V{0x1F} + s("key") + V{0} + s("word") + V{0};
    head.push_back(0xFF);
    pending[k].current = b.add(head + text_body + V{0}, flags, static_cast<uint32_t>(pick(1u << 30)));
    g.bodies[k] = body;
    g.sound[k] = !damaged;
    g.has_current[k] = true;
    if (pick(4) == 0) {
      pending[k].previous = b.add(V{0xFE, 0x92, static_cast<uint8_t>(pool[k]), static_cast<uint8_t>(pool[k] >> 8),
                                    0xFF} + s("older") + V{0},
                                  kFlagPreviousVersion);
    }
  }
  for (size_t k = 0; k < count; ++k) b.slot(pool[k], pending[k].current, pending[k].previous);
  return g;
}

TEST(Pass3Property, SoundTextsKeepTheirBodiesAndLinksFollow) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (uint16_t last : {uint16_t{0}, uint16_t{250}}) {
      const size_t count = seed == 3 ? 300 : 60;  // 300: two workfile chunks, ids past 0x1FF
      Base b(last);
      Generated g = generate(b, seed, count);
      b.run();
      ASSERT_EQ(b.r.outcome, RunOutcome::completed) << seed;

      // The new id of each slot, counted here on its own.
      std::vector<uint16_t> new_ids;
      std::map<uint16_t, uint16_t> old_to_new;
      uint16_t id = last;
      for (size_t k = 0; k < count; ++k) {
        id = next_valid_id(id);
        new_ids.push_back(id);
        old_to_new.emplace(g.old_ids[k], id);
      }
      auto entries = b.entries();
      ASSERT_EQ(entries.size(), static_cast<size_t>(id) + 1) << seed;
      size_t written = 0;
      for (const auto& e : entries) {
        if (e.current_length) written += e.current_length + 4u;
        if (e.previous_length) written += e.previous_length + 4u;
      }
      const V file = b.text_file();
      EXPECT_EQ(written + kRecordsOffsetV2, file.size());

      for (size_t k = 0; k < count; ++k) {
        const TextPointerEntry& e = entries[new_ids[k]];
        if (!g.sound[k]) continue;
        ASSERT_EQ(e.text_id, new_ids[k]);
        V v = Base::version_in(file, e.current_offset, e.current_length);
        ASSERT_GE(v.size(), 4u);
        EXPECT_EQ(v[1], 0x72);
        EXPECT_EQ(get_u16(v.data() + 2), new_ids[k]);
        size_t closer = std::find(v.begin(), v.end(), 0xFF) - v.begin();
        V body(v.begin() + static_cast<std::ptrdiff_t>(closer) + 1, v.end());
        ASSERT_EQ(body.size(), g.bodies[k].size());
        // Walk the original body: every group's link gets the id of the text
        // that carried its old id, or 0; every other byte stays.
        V want = g.bodies[k];
        for (size_t p = 0; p < want.size(); ++p) {
          if (want[p] != 0xFE) continue;
          uint16_t old_id = get_u16(&want[p + 2]);
          auto it = old_to_new.find(old_id);
          put_u16(&want[p + 2], it == old_to_new.end() ? 0 : it->second);
          uint16_t target = get_u16(&want[p + 2]);
          if (target != 0) {
            const TextPointerEntry& te = entries[target];
            size_t slot = std::find(new_ids.begin(), new_ids.end(), target) - new_ids.begin();
            EXPECT_EQ(g.old_ids[slot], old_id);
            if (te.current_length) {
              EXPECT_EQ(te.text_id, target);
            }
          }
        }
        EXPECT_EQ(body, want) << "seed " << seed << " slot " << k;
      }
    }
  }
}

}  // namespace
}  // namespace vuk
