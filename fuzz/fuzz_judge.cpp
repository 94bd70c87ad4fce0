// One rule for a text's damage. Over arbitrary text-file bytes:
// - Pass 1 (its fast path over plain groups, its element walk through the
//   judge's element scan) and a walk of the same bytes with judge_text find
//   the same texts, with the same lengths, flags, stamps and ids, and tell
//   of the same damage at the same places;
// - every text a completed regeneration writes is sound to the judge and to
//   vuk's record parser, which vuk check judges by.
#include <cstring>

#include "context/end.h"
#include "files/file_set.h"
#include "files/header.h"
#include "harness.h"
#include "record.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "support/quiet_observer.h"
#include "support/whole_run.h"
#include "text/judge.h"
#include "workfile/slot_records.h"

namespace {

using namespace vuk;
using fuzz::require;

// What Pass 1 tells: each text met and each damage, in order.
struct Met {
  int64_t at;
  uint16_t flags;
  uint32_t stamp;
  uint16_t id;
  uint32_t measured;
  bool dropped;
  bool operator==(const Met&) const = default;
};
struct Told {
  DamageKind kind;
  int64_t at;
  bool in_text;
  bool operator==(const Told&) const = default;
};
constexpr uint16_t kJudged =
    kFlagDamaged | kFlagKeywordsDamaged | kFlagPurged | kFlagPreviousVersion | kFlagHasLinks | kFlagTool;

class Listener final : public test::QuietObserver {
 public:
  std::vector<Met> met;
  std::vector<Told> told;
  void damage(DamageKind kind, int64_t at, bool in_text) override { told.push_back({kind, at, in_text}); }
  void text_met(int64_t at, const TextDescriptor& d, uint16_t old_id, uint32_t measured, Placement p, uint16_t,
                const SlotRecord*) override {
    const bool dropped = p == Placement::head_unreadable || p == Placement::head_cut_off;
    met.push_back({at, static_cast<uint16_t>(dropped ? 0 : d.flags & kJudged), dropped ? 0 : d.stamp, old_id,
                   measured, dropped});
  }
};

// The same bytes walked with the judge, from `start` with no text open.
void judge_walk(const uint8_t* data, size_t size, size_t start, std::vector<Met>& met, std::vector<Told>& told) {
  size_t p = start;
  while (p < size) {
    if (data[p] == kCloser) {
      told.push_back({DamageKind::stray_closer, static_cast<int64_t>(p), false});
      ++p;
      continue;
    }
    if (data[p] != kOpener) {
      ++p;
      continue;
    }
    const TextVerdict v = judge_text(std::span(data + p, size - p));
    const auto at = static_cast<int64_t>(p);
    if (v.id_code == 0) {
      // No text: a whole head is passed over; one with a bad byte, or a
      // keyword list cut off, is told of as outside any text.
      if (v.head_end != 0) {
        p += v.head_end;
        continue;
      }
      for (const JudgedDamage& d : v.damage) told.push_back({d.kind, at + static_cast<int64_t>(d.at), false});
      if (v.dropped_by == DamageKind::head_cut_off) return;  // the scan ends
      p += v.resume;
      continue;
    }
    for (const JudgedDamage& d : v.damage) {
      if (d.kind == DamageKind::too_long) continue;  // told when the text is placed, after its met
      told.push_back({d.kind, at + static_cast<int64_t>(d.at), d.in_text});
    }
    met.push_back({at, static_cast<uint16_t>(v.dropped ? 0 : v.flags & kJudged), v.dropped ? 0 : v.stamp, v.id,
                   static_cast<uint32_t>(v.length), v.dropped});
    if (!v.dropped && v.length > kMaxMeasuredLength)
      told.push_back({DamageKind::too_long, at + kMaxMeasuredLength, true});
    // A head cut off, or a text that runs to the end of the bytes, ends the scan.
    if (v.dropped ? v.dropped_by == DamageKind::head_cut_off : v.ended_by == TextEnd::end_of_data) return;
    p += v.resume;
  }
}

void set_up(RunState& r, ScanResult& found, SlotRecords& w) {
  r.argument_directory = fuzz::scratch_dir();
  r.configure(build_run_config(fuzz::scratch_params('a'), r.argument_directory));
  r.header_template = header_template_of(r.config());
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
  w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
  require(w.handle >= 0);
  open_slot_table(r, found);
}

// Every record of a text file the regeneration wrote is sound.
void written_texts_sound(const std::vector<uint8_t>& file) {
  if (file.size() < kRecordsOffsetV2) return;
  size_t p = records_offset(file);
  while (p < file.size()) {
    if (file[p] == 0x00) {
      ++p;
      continue;
    }
    require(file[p] == kOpener);
    const std::span<const uint8_t> rest(file.data() + p, file.size() - p);
    const TextVerdict v = judge_text(rest);
    require(v.sound());
    const tool::ParsedText t = tool::parse_text(rest.data(), rest.size());
    require(t.sound() && t.end == v.length);
    p += v.resume;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  const std::string& dir = fuzz::scratch_dir();
  fuzz::write_bytes(dir + "/FZ.VUK", data, size);

  // Pass 1 and the judge.
  Listener pass1;
  size_t start = 0;
  {
    MemoryPlatform platform;
    for (int i = 0; i < 16; ++i) platform.keys.push_back('y');
    RunState r(platform);
    fuzz::choose_transfers(r, data, size);
    ScanResult found;
    SlotRecords w;
    set_up(r, found, w);
    r.observer = &pass1;
    bool scanned = false;
    try {
      int h = open_source_text(r);
      check_input_file(r, found.input, h);
      start = records_offset(format_version(found.input.header));
      scanned = true;
      scan_texts(r, found, w, h, static_cast<int64_t>(start), 0);
    } catch (const RunEnded&) {
      scanned = false;
    }
    r.files.close_all();
    // A text file whose header is refused, or a scan ended when the slots
    // ran out, is not walked to its end.
    if (scanned && found.text_count < found.id_capacity) {
      std::vector<Met> met;
      std::vector<Told> told;
      judge_walk(data, size, start, met, told);
      require(met == pass1.met);
      require(told == pass1.told);
    }
  }

  // A completed regeneration writes only what the judge finds sound.
  fuzz::clear_scratch();
  fuzz::write_bytes(dir + "/FZ.VUK", data, size);
  const test::WholeRun run = test::run_whole(dir, fuzz::scratch_params('r'), [&](MemoryPlatform& platform, RunState& r) {
    fuzz::choose_transfers(r, data, size);
    test::answer_yes(platform, 64);
    r.copy_stamp_override = 0x0A0B0C0D;
  });
  require(run.status == 0);
  if (run.outcome == RunOutcome::completed) written_texts_sound(fuzz::read_bytes(dir + "/FZ.VUK"));
  return 0;
}
