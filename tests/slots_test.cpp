#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "console/memory_platform.h"
#include "messages/messages.h"
#include "context/state.h"
#include "format/format.h"
#include "text/codes.h"
#include "scan/pass1.h"
#include "scan/slots.h"
#include "support/fixtures.h"
#include "workfile/slot_records.h"

namespace vuk {
namespace {

using test::TempDir;

constexpr uint16_t D = kFlagDamaged, P = kFlagPurged, V = kFlagPreviousVersion, T = kFlagTool,
                   U = kFlagFromUnderscoreFile;

// A stamp on the given DOS date word with a time word.
constexpr uint32_t on(uint16_t date, uint16_t time = 0) { return (static_cast<uint32_t>(date) << 16) | time; }

// Builds a descriptor for the tables. With the U flag the offset becomes -1 whatever the caller
// passed, so such rows give 0 as a placeholder.
TextDescriptor desc(int32_t offset, uint16_t length, uint32_t stamp, uint16_t flags = 0) {
  TextDescriptor d;
  d.offset = flags & U ? -1 : offset;
  d.length = length;
  d.stamp = stamp;
  d.flags = flags;
  return d;
}

struct Step {
  TextDescriptor d;
  uint16_t id;
  uint32_t measured = 0;  // 0: d.length
  int returns = 1;  // 0: the text found no place
};

struct Expected {
  std::vector<SlotRecord> records;  // the workfile, slot by slot
  std::vector<uint16_t> id_cells;   // IdTable cells before its first 0
  uint16_t text_count, damaged_count, tool_count;
  uint32_t space_estimate;
  int notices = 0;
};

// Rows are filled by position, so the values after the expected block are repair, alt cut-off,
// purged cut-off and capacity, in that order. A row ending in 1, 0, 0x2000 therefore sets only the
// purged cut-off away from its default; a field inserted in the middle would shift the meaning of
// such rows.
struct SlotCase {
  const char* name;
  std::vector<Step> steps;
  Expected want;
  uint8_t repair = 1;
  uint16_t alt_cutoff = 0, purged_cutoff = 0;
  uint16_t capacity = 100;
};

// With and without the IdMap, and with 0 (every record written at once), 1
// or 2 slot records held back: the workfile ends the same.
class Slots : public ::testing::TestWithParam<std::tuple<bool, size_t>> {
 protected:
  void run_case(const SlotCase& c) {
    SCOPED_TRACE(c.name);
    MemoryPlatform platform;
    RunState r(platform);
    r.configure(test::make_config(dir_.str(), "LAW", 'a', [&](ParamBlock& p) {
      p.repair_damaged = c.repair;
      p.alt_cutoff_date = c.alt_cutoff;
      p.purged_cutoff_date = c.purged_cutoff;
    }));
    SlotRecords w;
    w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
    ASSERT_GE(w.handle, 0);
    ScanResult found;
    found.id_capacity = c.capacity;
    found.id_table.assign(c.capacity + 1u, 0);
    if (std::get<0>(GetParam())) {
      found.id_map.assign(kIdMapCells, 0xFFFF);
      found.id_map_present = true;
    }
    hold_slot_records(r, w, std::get<1>(GetParam()));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      uint32_t measured = s.measured != 0 ? s.measured : s.d.length;
      EXPECT_EQ(place_text(r, found, w, s.d, s.id, measured, s.d.offset), s.returns != 0) << "step " << i;
    }
    flush_slot_records(r, w);
    r.files.close(w.handle);
    w.handle = -1;

    std::vector<uint8_t> bytes = test::read_file(dir_ / "VUK.rg$");
    ASSERT_EQ(bytes.size() % kSlotRecordSize, 0u);
    std::vector<SlotRecord> got;
    for (size_t at = 0; at < bytes.size(); at += kSlotRecordSize) got.push_back(decode_slot(bytes.data() + at));
    EXPECT_EQ(got, c.want.records);
    std::vector<uint16_t> cells;
    for (uint16_t v : found.id_table) {
      if (v == 0) break;
      cells.push_back(v);
    }
    EXPECT_EQ(cells, c.want.id_cells);
    EXPECT_EQ(found.text_count, c.want.text_count);
    EXPECT_EQ(found.damaged_count, c.want.damaged_count);
    EXPECT_EQ(found.tool_count, c.want.tool_count);
    EXPECT_EQ(found.space_estimate, c.want.space_estimate);
    int notices = 0;
    for (const auto& s : r.shown) notices += s == msg::kTooManyTexts;
    EXPECT_EQ(notices, c.want.notices);
    EXPECT_EQ(r.shown.size(), static_cast<size_t>(notices));
    if (!c.want.id_cells.empty()) {
      EXPECT_EQ(r.last_count_shown, found.text_count);
    }
  }

  // The rows of one test share this directory and one file name, so each depends on
  // OpenMode::create emptying the file. The row with id 0 expects no records right after a row
  // that wrote four.
  TempDir dir_;
};

const SlotRecord kNone{};
SlotRecord slot(TextDescriptor cur, TextDescriptor prev = {}) { return {cur, prev}; }

// The date word is the high half of a stamp, so s1 < s2 < s3: s2 is later than s1 by time alone,
// and s3 is later than both by its date although its time is 0.
const uint32_t s1 = on(0x2000, 1), s2 = on(0x2000, 2), s3 = on(0x2100, 0);

// A new copy is tried against the current half, then against the previous one. A purged copy
// reaches the previous half only when a better copy pushes it out of current. The estimates keep
// the length of a copy that loses this comparison, but drop that of a held copy pushed out of the
// record: three rising copies give 10 + 20 + 30 - 10 = 50. Texts stopped by a cut-off date, by id
// 0 or by the damage rules add nothing. Cut-offs compare the date word alone, so time 0xFFFF on
// the cut-off day is still left out.
TEST_P(Slots, MergingAndGates) {
  const TextDescriptor a = desc(300, 10, s1), b = desc(400, 20, s2), c = desc(500, 30, s3);
  const std::vector<SlotCase> cases = {
      {"copies with rising stamps", {{a, 5}, {b, 5}}, {{slot(b, a)}, {5}, 1, 0, 0, 30}},
      {"three copies", {{a, 5}, {b, 5}, {c, 5}}, {{slot(c, b)}, {5}, 1, 0, 0, 50}},
      {"equal nonzero stamps: first stays current",
       {{a, 5}, {desc(400, 20, s1), 5}},
       {{slot(a, desc(400, 20, s1))}, {5}, 1, 0, 0, 30}},
      {"second copy with stamp 0 left out but counted in the estimate",
       {{a, 5}, {desc(400, 20, 0), 5}},
       {{slot(a)}, {5}, 1, 0, 0, 30}},
      {"purged after current is left out",
       {{a, 5}, {desc(400, 20, s3, P), 5}},
       {{slot(a)}, {5}, 1, 0, 0, 30}},
      {"current after purged pushes it into previous",
       {{desc(400, 20, s3, P), 5}, {a, 5}},
       {{slot(a, desc(400, 20, s3, P))}, {5}, 1, 0, 0, 30}},
      {"two purged copies compare stamps",
       {{desc(400, 20, s1, P), 5}, {desc(500, 30, s2, P), 5}},
       {{slot(desc(500, 30, s2, P), desc(400, 20, s1, P))}, {5}, 1, 0, 0, 50}},
      {"a purged copy never fills an empty previous half",
       {{a, 5}, {desc(400, 20, s3, P), 5}, {desc(500, 30, s3, P), 5}},
       {{slot(a)}, {5}, 1, 0, 0, 60}},
      {"previous version after its current copy fills the empty half",
       {{b, 5}, {desc(400, 20, s1, V), 5}},
       {{slot(b, desc(400, 20, s1, V))}, {5}, 1, 0, 0, 40}},
      {"previous version before its current copy",
       {{desc(400, 20, s1, V), 5}, {b, 5}},
       {{slot(b, desc(400, 20, s1, V))}, {5}, 1, 0, 0, 40}},
      {"two previous versions: the later stays",
       {{c, 5}, {desc(400, 20, s2, V), 5}, {desc(300, 10, s1, V), 5}},
       {{slot(c, desc(400, 20, s2, V))}, {5}, 1, 0, 0, 60}},
      {"a current copy outranks a held previous version",
       {{c, 5}, {desc(400, 20, s2, V), 5}, {a, 5}},
       {{slot(c, a)}, {5}, 1, 0, 0, 40}},
      {"unusable ids each take a slot of their own",
       {{a, 0x12FE}, {b, 0x9000}, {c, 0x12FE}, {desc(600, 4, 0), 0x7FFE}},
       {{slot(a), slot(b), slot(c), slot(desc(600, 4, 0))}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 4, 0, 0, 64}},
      {"id 0: sound left out uncounted, damaged counted",
       {{a, 0}, {desc(400, 20, s2, D), 0}},
       {{}, {}, 0, 1, 0, 0}},
      {"damaged with repair off is counted and left out",
       {{desc(400, 20, s2, D), 5}, {a, 6}},
       {{slot(a)}, {6}, 1, 1, 0, 10},
       0},
      {"damaged tool is left out even with repair on",
       {{desc(400, 20, s2, D | T), 5}, {desc(300, 10, s1, T), 6}, {desc(500, 7, s1, D), 7}},
       {{slot(desc(300, 10, s1, T)), slot(desc(500, 7, s1, D))}, {6, 7}, 2, 2, 1, 17}},
      {"purged on the cut-off day left out, the day after placed",
       {{desc(300, 10, on(0x2000), P), 5}, {desc(400, 20, on(0x2001), P), 6}},
       {{slot(desc(400, 20, on(0x2001), P))}, {6}, 1, 0, 0, 20},
       1, 0, 0x2000},
      {"previous version on the cut-off day left out, the day after kept",
       {{c, 5}, {desc(300, 10, on(0x2000, 0xFFFF), V), 5}, {desc(400, 20, on(0x2001), V), 5}},
       {{slot(c, desc(400, 20, on(0x2001), V))}, {5}, 1, 0, 0, 50},
       1, 0x2000, 0},
      {"a length above 0x7FFF is capped and damaged; 0x7FFF itself is sound",
       {{desc(300, 0, s1), 5, 40000}, {desc(400, 0, s1), 6, 0x7FFF}},
       {{slot(desc(300, 0x7FFF, s1, D)), slot(desc(400, 0x7FFF, s1))}, {5, 6}, 2, 1, 0, 2 * 0x7FFFu}},
      {"the text that would take slot id_capacity",
       {{a, 5}, {b, 6}, {c, 7, 0, 0}, {desc(300, 10, s3), 5}},
       {{slot(desc(300, 10, s3), a), slot(b)}, {5, 6}, 2, 0, 0, 70, 1},
       1, 0, 0, 2},
      {"tempsaved texts take slots without records; a known id changes nothing",
       {{a, 5}, {desc(0, 20, s3, U), 5}, {desc(0, 30, s1, U), 9}, {b, 5}},
       {{slot(b, a)}, {5, 9}, 2, 0, 0, 80}},
      {"tools are counted",
       {{desc(300, 10, s1, T), 5}, {desc(400, 20, s2, T), 5}, {c, 6}},
       {{slot(desc(400, 20, s2, T), desc(300, 10, s1, T)), slot(c)}, {5, 6}, 2, 0, 1, 60}},
  };
  for (const auto& c : cases) run_case(c);
}

// With capacity 1, id 5 takes the only slot. Ids 6, 7 and 8 each find no place and each show the
// notice, giving 3, while the last step succeeds because id 5 already has its slot. The lengths of
// all five steps count in the estimate, 5 * 10 = 50.
TEST_P(Slots, CapacityNoticeAgainForEachLaterTempsavedText) {
  const TextDescriptor a = desc(300, 10, s1);
  run_case({"full, then tempsaved texts with new ids",
            {{a, 5},
             {desc(400, 10, s1), 6, 0, 0},
             {desc(0, 10, s1, U), 7, 0, 0},
             {desc(0, 10, s1, U), 8, 0, 0},
             {desc(0, 10, s1, U), 5}},
            {{slot(a)}, {5}, 1, 0, 0, 50, 3},
            1, 0, 0, 1});
}

// Two map settings times three hold sizes make six runs of each TEST_P.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutIdMap, Slots, ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique; the result reads like IdMapHeld2.
                           return std::string(std::get<0>(info.param) ? "IdMap" : "NoIdMap") + "Held" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The first argument is the new copy, the second the held one. A copy with neither P nor V beats
// one with either flag, even with stamp 0, and V beats P whatever the stamps. Within the same rank
// only a strictly later stamp wins, so a tie keeps the held copy. Against an empty half, a stamp
// of 0 loses unless the copy has V, and a purged copy loses even with a nonzero stamp.
TEST(Prefers, Ranking) {
  const TextDescriptor empty{};
  struct Case {
    TextDescriptor c, h;
    bool want;
  } cases[] = {
      {desc(1, 1, s2), desc(1, 1, s1), true},
      {desc(1, 1, s1), desc(1, 1, s1), false},
      {desc(1, 1, s1), empty, true},
      {desc(1, 1, 0), empty, false},
      {desc(1, 1, s1, P), empty, false},
      {desc(1, 1, 0, V), empty, true},
      {desc(1, 1, s3, P), desc(1, 1, s1), false},
      {desc(1, 1, 0), desc(1, 1, s3, P), true},
      {desc(1, 1, s2, P), desc(1, 1, s1, P), true},
      {desc(1, 1, s1, P), desc(1, 1, s2, P), false},
      {desc(1, 1, s3, V), desc(1, 1, s1), false},
      {desc(1, 1, 0), desc(1, 1, s3, V), true},
      {desc(1, 1, s2, V), desc(1, 1, s1, V), true},
      {desc(1, 1, s1, V), desc(1, 1, s1, V), false},
      {desc(1, 1, s3, P), desc(1, 1, s1, V), false},
      {desc(1, 1, s1, V), desc(1, 1, s3, P), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(prefers(cases[i].c, cases[i].h), cases[i].want) << i;
}

// 32765 is 0x7FFD, and the result there is still 1, not 0. 32512 is 128 * 254, the count of
// numbers from 0 to 0x7FFF whose low byte is neither 0xFE nor 0xFF.
TEST(IdCapacity, AfterLastTextId) {
  EXPECT_EQ(id_capacity_after(32765), 1);
  EXPECT_EQ(id_capacity_after(0), 32512);
}

}  // namespace
}  // namespace vuk

namespace vuk {
namespace {

struct HeldRig {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  ScanResult found;
  SlotRecords w;
  HeldRig() {
    r.configure(test::make_config(dir.str(), "LAW", 'a'));
    w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
    found.id_capacity = 100;
    found.id_table.assign(101, 0);
  }
  std::vector<uint8_t> workfile() { return test::read_file(dir / "VUK.rg$"); }
};

// Ten new slots with four records held: three writes in all, each of the
// records in slot order; a later copy of a slot already written is written
// in place with one more.
TEST(HeldSlotRecords, ConsecutiveRecordsGoOutTogetherAndCopiesInPlace) {
  HeldRig g;
  hold_slot_records(g.r, g.w, 4);
  const long before = g.r.files.writes;
  for (uint16_t id = 1; id <= 10; ++id) ASSERT_EQ(place_text(g.r, g.found, g.w, desc(100 * id, 10, s1), id), 1);
  EXPECT_EQ(g.r.files.writes - before, 2);
  EXPECT_EQ(g.workfile().size(), 8 * kSlotRecordSize);
  // Slot 8 is held: its copy changes it where it is held.
  ASSERT_EQ(place_text(g.r, g.found, g.w, desc(5000, 20, s2), 9), 1);
  EXPECT_EQ(g.r.files.writes - before, 2);
  flush_slot_records(g.r, g.w);
  EXPECT_EQ(g.r.files.writes - before, 3);
  ASSERT_EQ(place_text(g.r, g.found, g.w, desc(6000, 30, s2), 2), 1);
  EXPECT_EQ(g.r.files.writes - before, 4);

  std::vector<uint8_t> bytes = g.workfile();
  ASSERT_EQ(bytes.size(), 10 * kSlotRecordSize);
  for (uint16_t k = 0; k < 10; ++k) {
    SlotRecord want = slot(desc(100 * (k + 1), 10, s1));
    if (k == 1) want = slot(desc(6000, 30, s2), desc(200, 10, s1));
    if (k == 8) want = slot(desc(5000, 20, s2), desc(900, 10, s1));
    EXPECT_EQ(decode_slot(bytes.data() + k * kSlotRecordSize), want) << "slot " << k;
    EXPECT_EQ(read_slot_record(g.r, g.w, k), want) << "slot " << k;
  }
}

TEST(HeldSlotRecords, AShortWriteOfTheHeldRecordsEndsTheRun) {
  HeldRig g;
  hold_slot_records(g.r, g.w, 4);
  g.r.files.faults.short_write_at = g.r.files.writes + 1;
  for (uint16_t id = 1; id <= 4; ++id) ASSERT_EQ(place_text(g.r, g.found, g.w, desc(100 * id, 10, s1), id), 1);
  try {
    place_text(g.r, g.found, g.w, desc(500, 10, s1), 5);
    ADD_FAILURE() << "the run went on";
  } catch (const RunEnded&) {
  }
  EXPECT_EQ(g.r.end_message, msg::kDiskFull);
}

TEST(HeldSlotRecords, WithoutTheBufferEveryRecordIsWrittenAtOnce) {
  HeldRig g;
  g.r.fail_alloc = [](AllocSite s) { return s == AllocSite::write_behind; };
  hold_slot_records(g.r, g.w, 4);
  const long before = g.r.files.writes;
  for (uint16_t id = 1; id <= 3; ++id) ASSERT_EQ(place_text(g.r, g.found, g.w, desc(100 * id, 10, s1), id), 1);
  EXPECT_EQ(g.r.files.writes - before, 3);
  EXPECT_EQ(g.workfile().size(), 3 * kSlotRecordSize);
}

}  // namespace
}  // namespace vuk
