#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"
#include "messages/messages.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "scan/slots.h"
#include "support/fixtures.h"
#include "support/quiet_observer.h"
#include "support/report_lines.h"
#include "text/text.h"
#include "workfile/slot_records.h"

namespace vuk {
namespace {

using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Short names keep the expected flags in the case table readable; D | K, for instance, is a text
// damaged in its keywords.
constexpr uint16_t D = kFlagDamaged, K = kFlagKeywordsDamaged, L = kFlagHasLinks, T = kFlagTool,
                   P = kFlagPurged, V = kFlagPreviousVersion;
// The bytes with a meaning of their own in records: 0xFE opens a head or a group, 0xFF closes it,
// 0xFC and 0xFD are the opening and closing bracket of a body. A zero byte ends a text.
constexpr int FE = 0xFE, FF = 0xFF, FC = 0xFC, FD = 0xFD;

// Takes ints, so that computed values such as id & 0xFF and id >> 8 can stand in the braces
// without a narrowing error. Each value is cut to its low byte.
Bytes B(std::initializer_list<int> b) {
  Bytes out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// What place_text received for one text, offset counted from the first record.
struct Found {
  int64_t offset;
  uint16_t length;
  uint32_t stamp;
  uint16_t flags;
  uint16_t id;
  bool operator==(const Found&) const = default;
};

// Lets gtest print a readable entry when a comparison fails. std::hex stays in force on a stream,
// so the closing std::dec is needed, or the offset of the next entry would come out in hex.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "{off " << f.offset << " len " << f.length << " stamp 0x" << std::hex << f.stamp << " flags 0x"
            << f.flags << " id 0x" << f.id << std::dec << "}";
}

// The outcome of one scan. Equality leaves polls out, so a test that cares about the number of
// escape polls must check it itself.
struct Scanned {
  std::vector<Found> texts;
  uint16_t damaged_count = 0;
  // No scan in these tests is expected to return -1, so a result that was never set cannot pass
  // for a real one.
  int result = -1;
  long polls = 0;
  bool operator==(const Scanned& o) const {
    return texts == o.texts && damaged_count == o.damaged_count && result == o.result;
  }
};

// A run over a version-2 text file whose records are `records`, with its
// workfile and IdTable, ready for scan_texts. Repair is on and both cut-off
// dates are 0.
struct ScanRig {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  ScanResult found;
  SlotRecords w;
  int64_t first = 0;  // file position of the first record

  explicit ScanRig(const Bytes& records) {
    test::TextBuilder file;
    first = static_cast<int64_t>(file.size());
    file.raw(records);
    test::write_file(dir / "LAW.VUK", file.bytes);
    r.configure(test::make_config(dir.str(), "LAW", 'a'));
    w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
    open_slot_table(r, found);
  }

  // Scans the file, reading window bytes at a time, noting link places
  // into links when given.
  int scan(size_t window, LinkPlaces* links = nullptr) {
    int h = r.files.open((dir / "LAW.VUK").string(), OpenMode::read_only);
    const int result = scan_texts(r, found, w, h, first, 0, window, links);
    r.files.close(h);
    r.files.close(w.handle);
    return result;
  }
};

// The ways of walking ahead the tests hold against the walk of each window
// as it comes (PreWalk::off): in the run's thread, and on the file layer's
// lanes for reads (where the machine has them).
constexpr PreWalk kAhead[] = {PreWalk::at_once, PreWalk::on_thread};
const char* ahead_name(PreWalk mode) { return mode == PreWalk::at_once ? "walked ahead at once" : "walked ahead on the lanes"; }

Scanned scan_walked(const Bytes& records, size_t window, bool id_map, PreWalk mode);

// Scans records, reading window bytes at a time, and reads back what was
// placed, slot by slot, the current half and then any previous half; the
// same scan with its windows walked ahead finds the same.
Scanned scan(const Bytes& records, size_t window = kScanWindow, bool id_map = true) {
  const Scanned plain = scan_walked(records, window, id_map, PreWalk::off);
  for (PreWalk mode : kAhead) {
    EXPECT_EQ(scan_walked(records, window, id_map, mode), plain) << ahead_name(mode) << ", window " << window;
  }
  return plain;
}

Scanned scan_walked(const Bytes& records, size_t window, bool id_map, PreWalk mode) {
  ScanRig rig(records);
  rig.r.prewalk = mode;
  ScanResult& found = rig.found;
  if (!id_map) {
    found.id_map.clear();
    found.id_map_present = false;
  }
  Scanned out;
  out.result = rig.scan(window);
  out.damaged_count = found.damaged_count;
  out.polls = rig.platform.polls;

  Bytes work = test::read_file(rig.dir / "VUK.rg$");
  for (size_t k = 0; k * kSlotRecordSize < work.size(); ++k) {
    SlotRecord rec = decode_slot(work.data() + k * kSlotRecordSize);
    for (const TextDescriptor& half : {rec.current, rec.previous}) {
      if (half.empty()) continue;
      out.texts.push_back({half.offset - rig.first, half.length, half.stamp, half.flags, found.id_table[k]});
    }
  }
  EXPECT_EQ(found.text_count, work.size() / kSlotRecordSize);
  return out;
}

// The tests' own numbers, the same on every machine: next(n) draws one
// below n.
struct Draw {
  uint32_t seed;
  uint32_t operator()(uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  }
};

// One row of the table: the records, the texts expected from them and the damage count. The count
// can exceed the number of texts flagged D, since a dropped head or a stray 0xFF is counted
// although it yields no text.
struct ScanCase {
  const char* name;
  Bytes records;
  std::vector<Found> want;
  uint16_t damaged_count;
};

// Packed as a DOS date and time from day, month, year, hour, minute and second. The date half is
// 15 << 9 | 12 << 5 | 31 = 0x1F9F and the time half 23 << 11 | 59 << 5 | 29 = 0xBF7D. Seconds are
// halved, so 59 becomes 29 and an odd second is lost.
const uint32_t kStamp = 0x1F9FBF7D;  // 31, 12, 15, 23, 59, 59

const std::vector<ScanCase>& scan_cases() {
  static const std::vector<ScanCase> cases = {
      {"nothing after the prologue", {}, {}, 0},
      {"sound record", B({FE, 0x72, 5, 0, FF, 'a', 'b', 'c', 0, 0, 0, 0}), {{0, 8, 0, 0, 5}}, 0},
      {"no terminator before the next text",
       B({FE, 0x72, 5, 0, FF, 'a', 'b', FE, 0x72, 6, 0, FF, 'c', 0}),
       {{0, 7, 0, D, 5}, {7, 6, 0, 0, 6}},
       1},
      {"ends at the end of the file", B({FE, 0x72, 5, 0, FF, 'a', 'b', 'c'}), {{0, 8, 0, 0, 5}}, 0},
      {"unbalanced at the end of the file is damaged", B({FE, 0x72, 5, 0, FF, FC, 'a'}), {{0, 7, 0, D, 5}}, 1},
      {"balanced at the end of the file is sound", B({FE, 0x72, 5, 0, FF, FC, 'a', FD}), {{0, 8, 0, 0, 5}}, 0},
      // A group the element walk judges splits the body: the brackets after
      // it are counted on from those before it.
      {"brackets balance across a group the element walk judges",
       B({FE, 0x72, 5, 0, FF, FC, FE, 0x1F, 'k', 0, FF, FD, 'a', 0}),
       {{0, 13, 0, 0, 5}},
       0},
      {"brackets close below zero after a group the element walk judges",
       B({FE, 0x72, 5, 0, FF, FC, FE, 0x1F, 'k', 0, FF, FD, FD, 'a', 0}),
       {{0, 14, 0, D, 5}},
       1},
      {"opener without closer", B({FE, 0x72, 5, 0, FF, FC, 'a', 0}), {{0, 7, 0, D, 5}}, 1},
      {"closer before opener", B({FE, 0x72, 5, 0, FF, FD, FC, 0}), {{0, 7, 0, D, 5}}, 1},
      {"balanced brackets", B({FE, 0x72, 5, 0, FF, FC, 'a', FD, 0}), {{0, 8, 0, 0, 5}}, 0},
      {"0xFF in the body ends the text; what follows belongs to none",
       B({FE, 0x72, 5, 0, FF, 'a', FF, 'b', FC, 0, FE, 0x72, 6, 0, FF, 0}),
       {{0, 6, 0, D, 5}, {10, 5, 0, 0, 6}},
       1},
      {"empty first keyword", B({FE, 0x72, 5, 0, 0x1F, 0, 'a', 0, FF, 'x', 0}), {{0, 10, 0, D | K, 5}}, 1},
      {"unterminated last keyword", B({FE, 0x72, 5, 0, 0x1F, 'a', FF, 'x', 0}), {{0, 8, 0, D | K, 5}}, 1},
      {"empty keyword list", B({FE, 0x72, 5, 0, 0x1F, FF, 'x', 0}), {{0, 7, 0, D | K, 5}}, 1},
      {"empty keyword after another", B({FE, 0x72, 5, 0, 0x1F, 'a', 0, 0, FF, 0}), {{0, 9, 0, D | K, 5}}, 1},
      {"sound keywords, 0xFE among them not looked at",
       B({FE, 0x72, 5, 0, 0x1F, 'a', 0, 'b', FE, 0, FF, 'x', 0}),
       {{0, 12, 0, 0, 5}},
       0},
      {"id payload holding 0xFE: dropped, the 0xFE opens the next",
       B({FE, 0x72, 0x12, FE, 0x72, 6, 0, FF, 'x', 0}),
       {{3, 6, 0, 0, 6}},
       1},
      {"two id elements in one head: counted, placed under the second",
       B({FE, 0x72, 5, 0, 0x51, 0, 0x72, 6, 0, FF, 'x', 0}),
       {{0, 11, 0, 0x0200, 6}},  // the tool mark stays in the written head
       1},
      {"stray 0xFF between texts",
       B({FE, 0x72, 5, 0, FF, 0, FF, 0, FE, 0x72, 6, 0, FF, 0}),
       {{0, 5, 0, 0, 5}, {8, 5, 0, 0, 6}},
       1},
      {"link in a group of the body", B({FE, 0x72, 5, 0, FF, 'a', FE, 0x22, 7, 0, FF, 'b', 0}), {{0, 12, 0, L, 5}}, 0},
      {"group holding an id element starts a new text",
       B({FE, 0x72, 5, 0, FF, 'a', FE, 0x72, 6, 0, FF, 'b', 0}),
       {{0, 6, 0, D, 5}, {6, 6, 0, 0, 6}},
       1},
      {"date, tool and link elements",
       B({FE, 0x72, 5, 0, 0x06, 31, 12, 15, 23, 59, 59, 0x51, 1, 0x54, 9, 0, 1, 2, FF, 'a', 0}),
       {{0, 20, kStamp, T | L, 5}},
       0},
      {"a later date in a group replaces the stamp",
       B({FE, 0x72, 5, 0, 0x06, 1, 1, 1, 0, 0, 0, FF, 'a', FE, 0x06, 31, 12, 15, 23, 59, 59, FF, 0}),
       {{0, 22, kStamp, 0, 5}},
       0},
      {"purged and previous head codes",
       B({FE, 0x82, 5, 0, 0x06, 1, 1, 1, 0, 0, 0, FF, 0, FE, 0x92, 6, 0, 0x06, 1, 1, 1, 0, 0, 0, FF, 0}),
       {{0, 12, 0x02210000, P, 5}, {13, 12, 0x02210000, V, 6}},
       0},
      {"string and other elements pass over",
       B({FE, 0x72, 5, 0, 0x4F, 'a', 'b', 0, 0x10, 0x20, 0x3F, 0, FF, 'x', 0}),
       {{0, 14, 0, 0, 5}},
       0},
      {"0xFF inside an element of its own head: dropped",
       B({FE, 0x72, 5, 0, 0x54, 1, FF, 0, 0, 'z', 0, FE, 0x72, 6, 0, FF, 0}),
       {{11, 5, 0, 0, 6}},
       1},
      {"0xFE inside a string element of its own head: dropped, taken as an opener",
       B({FE, 0x72, 5, 0, 0x4F, 'a', FE, 0x72, 6, 0, FF, 'b', 0}),
       {{6, 6, 0, 0, 6}},
       1},
      {"element code 0xFE in a head", B({FE, 0x72, 5, 0, FE, 0x72, 6, 0, FF, 0}), {{4, 5, 0, 0, 6}}, 1},
      {"bad byte in a group ends the open text at the group, whose elements are not its",
       B({FE, 0x72, 5, 0, FF, 'a', FE, 0x52, FF, 'b', 0, FE, 0x72, 6, 0, FF, 0}),
       {{0, 6, 0, D, 5}, {11, 5, 0, 0, 6}},
       1},
      {"elements before the id element count for the text it starts",
       B({FE, 0x06, 1, 1, 20, 0, 0, 0, 0x51, 0, 0x72, 5, 0, FF, 'a', 0}),
       {{0, 15, 0x28210000, 0x0200, 5}},
       0},
      {"a second id element keeps what the head had before it",
       B({FE, 0x72, 5, 0, 0x06, 1, 1, 20, 0, 0, 0, 0x72, 6, 0, FF, 'a', 0}),
       {{0, 16, 0x28210000, 0, 6}},
       1},
      {"a date in a group that turns out bad does not date the text",
       B({FE, 0x72, 5, 0, 0x06, 1, 1, 20, 0, 0, 0, FF, 'a', FE, 0x06, 2, 2, 30, FF, 0, 0, 0}),
       {{0, 13, 0x28210000, D, 5}},
       1},
      {"a tool mark in a group that turns out bad does not make the text a tool",
       B({FE, 0x72, 5, 0, FF, 'a', FE, 0x51, 0, 0x22, FF, 0}),
       {{0, 6, 0, D, 5}},
       1},
      {"bad byte in a head while no text is open", B({FE, 0x54, FF, 'x', 0}), {}, 1},
      {"group without id while no text is open passes over", B({0, FE, 0x22, 7, 0, FF, 'q', 0}), {}, 0},
      {"head cut off by the end of the file", B({FE, 0x72, 5, 0, 0x06, 1}), {}, 1},
      {"head cut off inside its id", B({FE, 0x72, 5}), {}, 1},
      {"head cut off before its 0xFF", B({FE, 0x72, 5, 0}), {}, 1},
      {"keyword element cut off", B({FE, 0x72, 5, 0, 0x1F, 'a', 0}), {}, 1},
      {"body ending inside a group is damaged",
       B({FE, 0x72, 5, 0, FF, 'a', FE, 0x22, 7}),
       {{0, 9, 0, D, 5}},
       1},
      {"body ending on a lone opener", B({FE, 0x72, 5, 0, FF, 'a', FE}), {{0, 7, 0, D, 5}}, 1},
      {"previous text ended by a head cut off", B({FE, 0x72, 5, 0, FF, 'a', FE, 0x72, 6}), {{0, 6, 0, D, 5}}, 2},
      {"unusable ids", B({FE, 0x72, 0, 0x80, FF, 0, FE, 0x72, 0, 0x90, FF, 0}), {{0, 5, 0, 0, 0xFFFF}, {6, 5, 0, 0, 0xFFFF}}, 0},
  };
  return cases;
}

TEST(Scanner, EdgeCases) {
  for (const auto& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    // The small windows are shorter than most elements, so ids, dates and keywords are split over
    // several reads and the scanner has to carry its state across them.
    for (size_t window : {kScanWindow, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      Scanned got = scan(c.records, window);
      EXPECT_EQ(got.result, 1) << "window " << window;
      EXPECT_EQ(got.texts, c.want) << "window " << window;
      EXPECT_EQ(got.damaged_count, c.damaged_count) << "window " << window;
    }
  }
}

// The id map may be missing when memory is short, so texts, counts and result must not depend on
// it.
TEST(Scanner, WithoutIdMapTheSame) {
  for (const auto& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.records, kScanWindow, false), scan(c.records, kScanWindow, true));
  }
}

TEST(Scanner, TextsDoNotDependOnReadBoundaries) {
  // Every read boundary inside each case.
  for (const auto& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    Scanned whole = scan(c.records);
    for (size_t window = 1; window <= c.records.size() + 1; ++window) EXPECT_EQ(scan(c.records, window), whole);
  }
  // And over a file of many texts with every kind of element and damage.
  Bytes all;
  Draw next{12345};
  for (uint16_t id = 1; id <= 300; ++id) {
    Bytes head = B({FE, 0x72, id & 0xFF, id >> 8});
    if (next(2)) head.insert(head.end(), {0x06, uint8_t(1 + next(28)), 3, 40, 10, 20, 30});
    if (next(3) == 0) head.insert(head.end(), {0x51, 0});
    if (next(2)) head.insert(head.end(), {0x4F, 'n', 'o', 0});
    if (next(2)) {
      head.insert(head.end(), {0x1F, 'k', 0});
      if (next(4) == 0) head.push_back(0);  // an empty keyword
    }
    head.push_back(FF);
    all.insert(all.end(), head.begin(), head.end());
    for (uint32_t n = next(90); n > 0; --n) {
      switch (next(40)) {
        case 0: all.push_back(FC); break;
        case 1: all.push_back(FD); break;
        case 2: all.insert(all.end(), {FE, 0x22, 7, 0, FF}); break;
        case 3: all.insert(all.end(), {FE, 0x54, 7, FF}); break;
        case 4: if (next(4) == 0) all.push_back(FF); break;
        default: all.push_back(static_cast<uint8_t>('a' + next(26)));
      }
    }
    if (next(8) != 0) all.insert(all.end(), {0, 0, 0, 0});
  }
  Scanned whole = scan(all);
  ASSERT_GT(whole.texts.size(), 150u);
  ASSERT_GT(whole.damaged_count, 10);
  for (size_t window = 1; window <= 80; ++window) {
    SCOPED_TRACE(window);
    EXPECT_EQ(scan(all, window), whole);
  }
  EXPECT_EQ(scan(all, 28672), whole);
  EXPECT_EQ(scan(all, 4093), whole);
}

TEST(Scanner, RandomDamageIsReadTheSameWhateverTheWindow) {
  const uint8_t alphabet[] = {0xFE, 0xFF, 0x72, 0x82, 0x92, 0x1F, 0x00, 0xFC, 0xFD, 0x06, 0x4F,
                              0x22, 0x51, 0x05, 0x01, 'a', 'b', 0x7F, 0x10, 0x54};
  Draw next{99};
  for (int file = 0; file < 150; ++file) {
    Bytes records(next(200));
    for (auto& v : records) v = alphabet[next(sizeof alphabet)];
    Scanned whole = scan(records);
    for (size_t window : {1, 2, 5, 13}) EXPECT_EQ(scan(records, window), whole) << file << " window " << window;
    EXPECT_EQ(scan(records, kScanWindow, false), whole) << file;
  }
}

TEST(Scanner, LongTextsAcrossManyReads) {
  // A body far longer than the window and a length above the cap.
  Bytes rec = B({FE, 0x72, 5, 0, FF});
  rec.insert(rec.end(), 40000, 'a');
  rec.push_back(0);
  Bytes small = B({FE, 0x72, 6, 0, FF, 'b', 0});
  rec.insert(rec.end(), small.begin(), small.end());
  // The long text has 5 head bytes and 40000 body bytes. Its length is capped at 0x7FFF and it is
  // flagged damaged, but the scan goes on to its real end: 40005 bytes and the zero put the next
  // opener at 40006, not at the cap.
  std::vector<Found> want = {{0, 0x7FFF, 0, D, 5}, {40006, 6, 0, 0, 6}};
  for (size_t window : {kScanWindow, size_t{1000}, size_t{28672}}) {
    Scanned got = scan(rec, window);
    EXPECT_EQ(got.texts, want);
    EXPECT_EQ(got.damaged_count, 1);
  }
}

using NotedLinks = std::vector<std::pair<int64_t, std::vector<size_t>>>;
NotedLinks noted_links_walked(const Bytes& records, size_t window, PreWalk mode);

// The link places a scan notes for Pass 3, text by text: the opener (from
// the first record) and the places of its links' id bytes (from the opener);
// the same with the windows walked ahead.
NotedLinks noted_links(const Bytes& records, size_t window = kScanWindow) {
  const NotedLinks plain = noted_links_walked(records, window, PreWalk::off);
  for (PreWalk mode : kAhead) {
    EXPECT_EQ(noted_links_walked(records, window, mode), plain) << ahead_name(mode) << ", window " << window;
  }
  return plain;
}

NotedLinks noted_links_walked(const Bytes& records, size_t window, PreWalk mode) {
  ScanRig rig(records);
  rig.r.prewalk = mode;
  LinkPlaces links;
  EXPECT_TRUE(links.open());
  rig.scan(window, &links);
  std::vector<std::pair<int64_t, std::vector<size_t>>> out;
  for (const LinkPlaces::Text& t : links.texts) {
    std::vector<size_t> places;
    const std::span<const uint8_t> gaps = links.gaps();
    size_t k = t.first, place = 0;
    for (uint32_t n = 0; n < t.count; ++n) {
      size_t gap = gaps[k++];
      if (gap == 0xFF) {
        gap = gaps[k] | (gaps[k + 1] << 8);
        k += 2;
      }
      places.push_back(place += gap);
    }
    out.emplace_back(t.opener - rig.first, places);
  }
  return out;
}

// A sound text whose body groups are all plain has its links noted; a text
// with a group the element walk judges, or a damaged one, has none, and
// Pass 3 walks it. A group must lie whole in the bytes held to be walked
// as plain: with a window of one byte nothing is noted.
TEST(Scanner, NotesTheLinksOfTextsItWalksWhole) {
  Bytes records;
  for (const Bytes& part : {
           B({FE, 0x72, 1, 0, 0x22, 9, 0, FF, 'a', FC, FE, 0x22, 5, 0, FF, FD, 'b',  // links at 12 and 19;
              FE, 0x54, 6, 0, 1, 2, 0x51, 0, FF, 0}),                                // the head's is not noted
           B({FE, 0x72, 2, 0, FF, FE, 0x06, 1, 2, 3, 4, 5, 6, 0x22, 7, 0, FF, 0}),  // a date in the group
           B({FE, 0x72, 3, 0, FF, FC, FE, 0x22, 8, 0, FF, 0}),                       // a bracket left open
           B({FE, 0x72, 4, 0, FF}), Bytes(300, 'c'), B({FE, 0x22, 9, 0, FF, 0}),     // a link 307 bytes on
       }) {
    records.insert(records.end(), part.begin(), part.end());
  }
  // The four texts start at 0, 27, 45 and 57. The second has a date in its group and the third an
  // open bracket, so neither appears. In the fourth, 5 head bytes, 300 letters, the 0xFE and the
  // link code come before the id, which puts it at 307.
  const std::vector<std::pair<int64_t, std::vector<size_t>>> want = {{0, {12, 19}}, {57, {307}}};
  // The windows of 64 and 100 are shorter than the fourth text, so its place must come out right
  // although the text is spread over several reads.
  for (size_t window : {kScanWindow, size_t{64}, size_t{100}}) {
    EXPECT_EQ(noted_links(records, window), want) << "window " << window;
  }
  EXPECT_TRUE(noted_links(records, 1).empty());
}

// What a scan tells its observer of the damage and texts it meets.
struct Told final : test::QuietObserver {
  std::vector<std::string> lines;
  void damage(DamageKind kind, int64_t at, bool in_text) override {
    lines.push_back("damage " + std::to_string(static_cast<int>(kind)) + " at " + std::to_string(at) +
                    (in_text ? " in a text" : ""));
  }
  void text_met(int64_t at, const TextDescriptor& d, uint16_t old_id, uint32_t measured, Placement p, uint16_t,
                const SlotRecord*) override {
    lines.push_back("text at " + std::to_string(at) + " id " + std::to_string(old_id) + " flags " +
                    std::to_string(d.flags) + " measured " + std::to_string(measured) + " placed " +
                    std::to_string(static_cast<int>(p)));
  }
};

// All a scan tells, its texts and its link places, walked as mode says.
std::pair<std::vector<std::string>, NotedLinks> told_by_scan(const Bytes& records, PreWalk mode) {
  ScanRig rig(records);
  rig.r.prewalk = mode;
  Told told;
  rig.r.observer = &told;
  LinkPlaces links;
  EXPECT_TRUE(links.open());
  rig.scan(kScanWindow, &links);
  NotedLinks noted;
  const std::span<const uint8_t> gaps = links.gaps();
  for (const LinkPlaces::Text& t : links.texts) {
    std::vector<size_t> places;
    size_t k = t.first, place = 0;
    for (uint32_t n = 0; n < t.count; ++n) {
      EXPECT_TRUE(next_link_place(gaps, k, place));
      places.push_back(place);
    }
    noted.emplace_back(t.opener - rig.first, places);
  }
  told.lines.push_back("damaged " + std::to_string(rig.found.damaged_count) + " texts " +
                       std::to_string(rig.found.text_count));
  return {told.lines, noted};
}

// A file of many windows of texts full of links and brackets, with a
// little of every kind of damage, gives every way of walking ahead the same
// texts, the same damage at the same places, and the same link places: the
// stretches walked ahead are taken whole only where the walk of the bytes
// as they come would find the same, and walked as they come where not.
TEST(Scanner, WindowsWalkedAheadTellTheSameAsTheWalkAsTheyCome) {
  Bytes all;
  Draw next{777};
  for (uint32_t id = 1; id <= 3000; ++id) {
    const Bytes head = B({FE, 0x72, int(id & 0xFF), int(id >> 8), 0x1F, 'k', 0, FF});
    all.insert(all.end(), head.begin(), head.end());
    // Most texts sound, their brackets closed in turn; a few damaged.
    const bool sound = next(4) != 0;
    int open = 0;
    for (uint32_t n = 20 + next(400); n > 0; --n) {
      switch (next(64)) {
        case 0: case 1: case 2:
          all.push_back(FC);
          ++open;
          break;
        case 3: case 4:
          if (open > 0 || !sound) {
            all.push_back(FD);
            --open;
          }
          break;
        case 5: case 6: case 7: case 8:  // a link, its id bytes any
          all.insert(all.end(), {uint8_t(FE), 0x22, uint8_t(next(256)), uint8_t(next(4) == 0 ? 0 : next(256)), uint8_t(FF)});
          break;
        case 9: all.insert(all.end(), {FE, 0x54, 1, 2, 3, 4, 0x51, 0, FF}); break;  // two elements
        case 10:  // a group the element walk judges
          if (next(8) == 0) all.insert(all.end(), {FE, 0x1F, 'w', 0, FF});
          break;
        case 11:
          if (!sound) all.push_back(FF);  // a stray closer
          break;
        case 12:
          if (!sound) all.insert(all.end(), {FE, 0x22, 1, FE});  // a broken group
          break;
        default: all.push_back(static_cast<uint8_t>('a' + next(26)));
      }
    }
    for (; sound && open > 0; --open) all.push_back(FD);
    all.insert(all.end(), {0, 0, 0, 0});
  }
  // A text with more links than one window's walk ahead has room for, and
  // one whose two links lie further apart than a gap can tell.
  Bytes many = B({FE, 0x72, 0xC0, 0x0B, FF});
  for (int k = 0; k < 6000; ++k) many.insert(many.end(), {FE, 0x22, 9, 0, FF});
  many.insert(many.end(), {0});
  Bytes far = B({FE, 0x72, 0xC1, 0x0B, FF, FE, 0x22, 9, 0, FF});
  far.insert(far.end(), 70000, 'f');
  far.insert(far.end(), {FE, 0x22, 9, 0, FF, FE, 0x22, 9, 0, FF, 0});
  all.insert(all.end(), many.begin(), many.end());
  all.insert(all.end(), far.begin(), far.end());
  ASSERT_GT(all.size(), 3 * kScanWindow);

  const auto plain = told_by_scan(all, PreWalk::off);
  ASSERT_GT(plain.first.size(), 3000u);
  ASSERT_GT(plain.second.size(), 1000u);
  for (PreWalk mode : kAhead) {
    const auto ahead = told_by_scan(all, mode);
    EXPECT_EQ(ahead.first, plain.first) << ahead_name(mode);
    EXPECT_EQ(ahead.second, plain.second) << ahead_name(mode);
  }
}

TEST(Scanner, EscapeIsPolledOncePerIdElement) {
  Scanned got = scan(B({FE, 0x72, 5, 0, FF, 0, FE, 0x10, FF, 0, FE, 0x82, 6, 0, 0x72, 7, 0, FF, 0}));
  // The polls are for ids 5, 6 and 7: two id elements in one head count separately, and the group
  // without an id does not count.
  EXPECT_EQ(got.polls, 3);
  EXPECT_EQ(scan(B({FE, 0x10, FF, 'a', 0, 0xFC, FF})).polls, 0);
}

// A RunState for run_pass1 over dir/LAW.VUK in mode 'a' (no tempsaved files).
struct Pass1Run {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  ScanResult found;  // set last_text_id before run
  SlotRecords w;
  explicit Pass1Run(const Bytes& file) {
    test::write_file(dir / "LAW.VUK", file);
    r.configure(test::make_config(dir.str(), "LAW", 'a'));
    w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
  }
  // False when the run ended.
  bool run() {
    try {
      run_pass1(r, w, found);
      return true;
    } catch (const RunEnded&) {
      return false;
    }
  }
};

TEST(RunPass1, PrologueOfVersionTwoIsKeptAndNotScanned) {
  test::TextBuilder b;
  for (size_t i = kPrologueOffset; i < kRecordsOffsetV2; ++i) b.bytes[i] = static_cast<uint8_t>(i);
  b.bytes[kRecordsOffsetV2 - 1] = 0xFF;
  b.record(0x72, 5, "abc");
  Pass1Run p(b.bytes);
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.found.damaged_count, 0);
  EXPECT_EQ(p.found.text_count, 1);
  EXPECT_EQ(p.found.prologue_block[0], kPrologueOffset);
  EXPECT_EQ(p.found.prologue_block[255], 0xFF);
  EXPECT_EQ(p.r.shown, std::vector<std::string>{});
  SlotRecord rec = read_slot_record(p.r, p.w, 0);
  EXPECT_EQ(rec.current.offset, static_cast<int32_t>(kRecordsOffsetV2));
}

TEST(RunPass1, VersionOneRecordsStartAt34) {
  test::TextBuilder b("LAW", 0x01020304, 1);
  b.record(0x72, 5, "abc");
  Pass1Run p(b.bytes);
  p.platform.keys = {'y'};  // the conversion question
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.r.shown, std::vector<std::string>{msg::kConvertFormat});
  EXPECT_EQ(p.found.text_count, 1);
  EXPECT_EQ(read_slot_record(p.r, p.w, 0).current.offset, static_cast<int32_t>(kRecordsOffsetV1));
  EXPECT_EQ(p.found.prologue_block, (std::array<uint8_t, kPrologueSize>{}));
}

TEST(RunPass1, IdTableShrunkAndIdMapFreed) {
  for (bool map_fails : {false, true}) {
    test::TextBuilder b;
    b.record(0x72, 9, "a").record(0x72, 4, "b").record(0x72, 9, "c").record(0x72, 0x9000, "d");
    Pass1Run p(b.bytes);
    if (map_fails) p.r.fail_alloc = [](AllocSite s) { return s == AllocSite::id_map; };
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.found.id_table, (std::vector<uint16_t>{9, 4, 0xFFFF, 0}));
    EXPECT_TRUE(p.found.id_map.empty());
    EXPECT_FALSE(p.found.id_map_present);
    EXPECT_EQ(p.found.text_count, 3);
    EXPECT_EQ(p.found.id_capacity, 32512);
  }
}

TEST(RunPass1, IdTableAllocationFailureIsFatal) {
  test::TextBuilder b;
  Pass1Run p(b.bytes);
  p.r.fail_alloc = [](AllocSite s) { return s == AllocSite::id_table; };
  EXPECT_FALSE(p.run());
  EXPECT_EQ(p.r.end_message, msg::kNoMemory);
}

TEST(RunPass1, EscapeAtAnIdElementEndsTheRun) {
  test::TextBuilder b;
  b.record(0x72, 5, "a").record(0x72, 6, "b").record(0x72, 7, "c");
  Pass1Run p(b.bytes);
  p.platform.escape_at_poll = 2;
  EXPECT_FALSE(p.run());
  EXPECT_EQ(p.r.outcome, RunOutcome::escaped);
  EXPECT_EQ(p.found.text_count, 1);
  EXPECT_TRUE(p.r.shown.empty());
}

TEST(RunPass1, CapacityStopsTheScan) {
  test::TextBuilder b;
  b.record(0x72, 5, "a").record(0x72, 6, "b").record(0x72, 5, "c");
  Pass1Run p(b.bytes);
  p.found.last_text_id = 32765;  // one slot
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.found.text_count, 1);
  EXPECT_EQ(p.r.shown, std::vector<std::string>{msg::kTooManyTexts});
  // the scan stopped: the third text, a copy of id 5, was never met
  SlotRecord rec = read_slot_record(p.r, p.w, 0);
  EXPECT_TRUE(rec.previous.empty());
  EXPECT_EQ(p.found.id_table, (std::vector<uint16_t>{5, 0}));
}

TEST(RunPass1, TempsavedSourceFlags) {
  // A tempsaved file scanned on its own: offset -1, kind flag, a slot without a record.
  TempDir dir;
  Bytes file = test::header_bytes(kIndexFileType, "LAW", 1);
  Bytes rec = B({FE, 0x72, 8, 0, FF, 'a', 'b'});
  file.insert(file.end(), rec.begin(), rec.end());
  test::write_file(dir / "LAW._01", file);
  MemoryPlatform platform;
  RunState r(platform);
  r.configure(test::make_config(dir.str(), "LAW", 'a'));
  SlotRecords w;
  w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
  ScanResult found;
  found.id_capacity = 10;
  found.id_table.assign(11, 0);
  int h = r.files.open((dir / "LAW._01").string(), OpenMode::read_only);
  EXPECT_TRUE(scan_texts(r, found, w, h, kFileHeaderSize, kFlagFromUnderscoreFile));
  r.files.close(h);
  EXPECT_EQ(found.id_table[0], 8);
  EXPECT_EQ(found.text_count, 1);
  EXPECT_EQ(found.space_estimate, 7u);
  EXPECT_EQ(r.files.length(w.handle), 0);
}

// A small damaged textbase: ids 5 (two copies), 6 (no terminator), 7 (a
// tool), 8 (purged, after the cut-off), 9 (a damaged tool), 10 (a bad byte
// in its own head), and a stray 0xFF.
Bytes damaged_textbase() {
  test::TextBuilder b;
  b.record(0x72, 5, "first");
  b.head(0x72, 6).end_head().text("no terminator");
  b.head(0x72, 7).raw({0x51, 0}).end_head().text("tool").raw({0});
  b.raw({0xFF});
  // The closing bracket without an opener is what damages this text.
  b.head(0x72, 9).raw({0x51, 0}).end_head().text("bad").raw({0xFD, 0});
  b.head(0x82, 8).date(2, 3, 40).end_head().text("purged").raw({0});
  // Gives a second copy of id 5, which adds no slot.
  b.head(0x72, 5).date(2, 3, 40).end_head().text("later copy").raw({0});
  // The 0xFF falls inside the four bytes that follow 0x54, so the head is dropped and id 10 never
  // reaches the table.
  b.head(0x72, 10).raw({0x54, 1, 0xFF, 0, 0, 0});
  return b.bytes;
}

TEST(RunPass1, DamagedTextbaseCounts) {
  Pass1Run p(damaged_textbase());
  ASSERT_TRUE(p.run());
  EXPECT_TRUE(p.r.shown.empty());
  EXPECT_EQ(p.found.text_count, 4);  // ids 5, 6, 7, 8
  EXPECT_EQ(p.found.tool_count, 1);
  EXPECT_EQ(p.found.damaged_count, 4);  // 6, the stray 0xFF, 9 and 10
  EXPECT_EQ(p.r.last_count_shown, 4);
  EXPECT_EQ(p.found.id_table, (std::vector<uint16_t>{5, 6, 7, 8, 0}));
}

TEST(RegenerateRun, DamagedTextbaseRunsToItsEnd) {
  TempDir dir;
  test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW", 'r'));
  test::write_file(dir / "LAW.VUK", damaged_textbase());
  MemoryPlatform platform;
  RunState r(platform);
  // The slot table the run numbered its ids by, as its report shows it.
  TempDir out;
  std::string error;
  std::unique_ptr<ReportWriter> report = ReportWriter::open((out / "r.jsonl").string(), error);
  ASSERT_TRUE(report) << error;
  r.observer = report.get();
  EXPECT_EQ(main_entry(r, {dir.str()}), 0);
  EXPECT_EQ(r.outcome, RunOutcome::completed);
  EXPECT_TRUE(r.shown.empty());
  std::vector<uint16_t> id_table;
  for (const auto& line : test::read_report(out / "r.jsonl"))
    if (line["event"] == "ids")
      for (const auto& pair : line["map"]) id_table.push_back(pair[0].get<uint16_t>());
  id_table.push_back(0);
  EXPECT_EQ(id_table, (std::vector<uint16_t>{5, 6, 7, 8, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir / "VUK.rg$"));
}

}  // namespace
}  // namespace vuk
