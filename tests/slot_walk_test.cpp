#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files/access_key.h"
#include "index/pass2.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/textbase_rig.h"
#include "text/text.h"
#include "workfile/slot_walk.h"
#include "write/links.h"
#include "write/pass3.h"

namespace vuk {
namespace {

using test::TextbaseRig;

// n sound texts with one keyword each, ids 1 to n in the input, one slot each.
std::vector<SlotRecord> sound_texts(TextbaseRig& rig, int n) {
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots;
  for (int i = 0; i < n; ++i) {
    SlotRecord s;
    s.current.offset = static_cast<int32_t>(tb.size());
    tb.record(kCodeCurrent, static_cast<uint16_t>(i + 1), "body", {"k" + std::to_string(i)});
    s.current.length = static_cast<uint16_t>(tb.size() - 1 - static_cast<size_t>(s.current.offset));
    slots.push_back(s);
    rig.found.id_table.push_back(static_cast<uint16_t>(i + 1));
  }
  rig.found.id_table.push_back(0);
  test::write_file(rig.input(), tb.bytes);
  rig.write_workfile(slots);
  return slots;
}

// Records that would be given ids past the highest one (last_text_id near
// the top of the id space) are not a workfile this run wrote: both passes
// end the run alike, and no index entry of that chunk is written.
TEST(SlotWalk, RecordsPastTheHighestIdEndEitherPassBeforeTheirEntries) {
  struct Pass {
    const char* name;
    std::function<void(TextbaseRig&)> run;
    const char* entries;
    size_t initial;
  } passes[] = {
      {"pass 2", [](TextbaseRig& g) { run_pass2(g.r, g.workfile, g.found.last_text_id); }, "TIX",
       kFileHeaderSize + kTixInitial},
      {"pass 3",
       [](TextbaseRig& g) {
         TempsavedPlan none;
         run_pass3(g.r, g.workfile, g.found.last_text_id, g.renumber_map(), none, LinkPlaces{});
       },
       "TPT", kFileHeaderSize + kTptInitial},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    TextbaseRig rig;
    sound_texts(rig, 300);
    ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
    rig.found.last_text_id = 0xFD00;
    ASSERT_TRUE(rig.ends_run([&] { p.run(rig); }));
    EXPECT_EQ(rig.r.outcome, RunOutcome::fatal);
    EXPECT_EQ(rig.r.end_message, msg::kFileSystemError);
    EXPECT_EQ(test::read_file(rig.target(p.entries)).size(), p.initial);
  }
}

// A pass that notes what the walk hands it and, at each flush, how long the
// entries file is.
struct Recorder : SlotPass {
  TextbaseRig& rig;
  std::vector<uint16_t> ids;
  std::vector<size_t> entries_at_flush;
  explicit Recorder(TextbaseRig& g) : rig(g) {}
  void take(const SlotRecord& record, uint16_t id, uint8_t* entry) override {
    for (int b = 0; b < 6; ++b) EXPECT_EQ(entry[b], 0);
    ids.push_back(id);
    put_u16(entry, id);
    put_u32(entry + 2, static_cast<uint32_t>(record.current.offset));
  }
  void flush() override { entries_at_flush.push_back(test::read_file(rig.target("TIX")).size()); }
};

// Chunks of 256 records; ids with a byte 0xFE or 0xFF are passed over and
// keep zero entries; the pass flushes before each chunk's entries go out.
TEST(SlotWalk, ChunksIdsAndFlushesBeforeTheEntries) {
  TextbaseRig rig;
  std::vector<SlotRecord> slots = sound_texts(rig, 300);
  ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
  const int tix = rig.r.files.open(rig.target("TIX").string(), OpenMode::write_only);
  ASSERT_GE(tix, 0);
  rig.r.files.seek(tix, 0, kSeekEnd);
  rig.found.last_text_id = 200;
  Recorder pass(rig);
  uint16_t last = 0;
  ASSERT_FALSE(rig.ends_run([&] { last = walk_slot_records(rig.r, rig.workfile, rig.found.last_text_id, pass, tix, kTixInitial); }));
  rig.r.files.close(tix);

  std::vector<uint16_t> want;
  uint16_t id = 200;
  for (int i = 0; i < 300; ++i) want.push_back(id = next_valid_id(id));
  EXPECT_EQ(pass.ids, want);
  EXPECT_EQ(last, want.back());
  // 256 records from id 201 pass over 254 and 255: the first chunk stages 258 ids.
  const size_t start = kFileHeaderSize + kTixInitial;
  EXPECT_EQ(pass.entries_at_flush, (std::vector<size_t>{start, start + 258 * 6}));
  std::vector<uint8_t> file = test::read_file(rig.target("TIX"));
  ASSERT_EQ(file.size(), start + (want.back() - 200u) * 6);
  for (uint16_t x = 201; x <= want.back(); ++x) {
    const uint8_t* e = &file[start + (x - 201u) * 6];
    const auto at = std::find(want.begin(), want.end(), x);
    if (at == want.end()) {
      EXPECT_EQ(std::vector<uint8_t>(e, e + 6), std::vector<uint8_t>(6, 0)) << x;
    } else {
      EXPECT_EQ(get_u16(e), x);
      EXPECT_EQ(get_u32(e + 2), static_cast<uint32_t>(slots[static_cast<size_t>(at - want.begin())].current.offset));
    }
  }
}

TEST(SlotWalk, EscFlushesThePassAndEndsTheRun) {
  TextbaseRig rig;
  sound_texts(rig, 3);
  ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
  rig.platform.escape_at_poll = 3;
  Recorder pass(rig);
  ASSERT_TRUE(rig.ends_run([&] { walk_slot_records(rig.r, rig.workfile, rig.found.last_text_id, pass, -1, kTixInitial); }));
  EXPECT_EQ(rig.r.outcome, RunOutcome::escaped);
  EXPECT_EQ(pass.ids, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(pass.entries_at_flush.size(), 1u);
}

}  // namespace
}  // namespace vuk
