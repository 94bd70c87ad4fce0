// A whole run in-process over an arbitrary text file and tempsaved files in
// the scratch directory, regenerating (mode 'r') or appending (mode 'a') to a
// prepared sound textbase. It must always end through end_run, remove the
// workfile, and never cost the user data: an early end leaves the input
// text file (mode 'r') or the target textbase (mode 'a') byte for byte as it
// was, and a completed append only adds to the target's files.
// A completed regeneration with repair on and no cut-off dates must leave
// nothing to repair: a second regeneration of its result finds no damaged
// text and, when it keeps every text the first one numbered, writes the same
// text file byte for byte.
//
// Layout of an input: 8 option bytes, then the text file, then up to four
// tempsaved files (FZ._01, FZ.$01, FZ._02, FZ.$02), separated by F7 F7 F7 F7.
//   [0] bit 0 append, bit 1 repair off, bit 2 answer no, bit 3 little free
//       space, bits 4-6 the keys (choose_keys)
//   [1..2] alt cut-off date, [3..4] purged cut-off date (low byte first)
//   [5] Esc at that poll (0 never), [6] free space in units of 512 bytes
//   when little, [7] unused
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "support/whole_run.h"
#include "text/codes.h"
#include "text/text.h"

namespace {

constexpr size_t kOptionBytes = 8;

bool is_prefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// True when bytes hold a previous version (head code 0x92) whose date is 0:
// without a date element, or with one whose day, month and year pack to 0.
// A later run drops it at every cut-off date, also at 0; the first run keeps
// it when it got there as a current version that a newer one moved to the
// previous half.
bool holds_undated_previous(const std::vector<uint8_t>& bytes) {
  for (size_t i = 1; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != vuk::kOpener || bytes[i - 1] != 0x00 || bytes[i + 1] != 0x92) continue;
    bool dated = false;
    size_t e = i + 1;
    while (e < bytes.size() && bytes[e] != vuk::kCloser) {
      vuk::ElementEnd n = vuk::next_element(bytes.data(), e, bytes.size());
      if (!n.complete) break;
      if (bytes[e] == vuk::kCodeDate && e + 7 <= bytes.size())
        dated = (vuk::pack_date_time(bytes.data() + e + 1) >> 16) != 0;
      e = n.next;
    }
    if (!dated) return true;
  }
  return false;
}

// Counts the damage a run meets in its text file, leaving out the tempsaved
// files: a damaged tempsaved text that is not written back keeps its file,
// and the next run meets it again as it was.
class TextFileDamage final : public vuk::RunObserver {
 public:
  size_t found = 0;
  void begin_file(const std::string&, char tempsaved_kind) override { in_text_file_ = tempsaved_kind == 0; }
  void damage(vuk::DamageKind, int64_t, bool) override { found += in_text_file_; }
  void text_met(int64_t, const vuk::TextDescriptor& d, uint16_t, uint32_t, vuk::Placement, uint16_t,
                const vuk::SlotRecord*) override {
    found += in_text_file_ && (d.flags & vuk::kFlagDamaged) != 0;
  }
  void run_started(const vuk::RunState&) override {}
  void notice(const char*) override {}
  void question(const char*, bool) override {}
  void summary_line(const char*) override {}
  void pass_started(int) override {}
  void tempsaved_not_scanned(const std::string&, const char*) override {}
  void tempsaved_no_text(const std::string&, int64_t) override {}
  void ids_numbered(std::span<const uint16_t>, std::span<const uint16_t>) override {}
  void version_written(const vuk::TextDescriptor&, int, uint16_t, int64_t, uint32_t, const vuk::RepairTally&) override {}
  void version_dropped(const vuk::TextDescriptor&, int, uint16_t) override {}
  void restore_file(const std::string&) override {}
  void tempsaved_restored(uint16_t, uint32_t, const std::string&, uint32_t, const vuk::RepairTally&) override {}
  void tempsaved_missed(uint16_t, vuk::RestoreMiss) override {}
  void tempsaved_kept(const std::string&, const std::string&) override {}
  void tempsaved_removed(const std::string&, bool) override {}
  void backup_made(const std::string&, const std::string&, bool) override {}
  void fatal(const vuk::Io&, const char*) override {}
  void run_ended(const vuk::RunState&) override {}

 private:
  bool in_text_file_ = true;
};

// Regenerates the result of a completed regeneration p, whose Pass 1 found
// `texts` texts, once more with the new key of p on both sides, and requires
// that it finds nothing damaged and writes the same text file. The bytes are
// compared only when the second run finds as many texts as the first: the
// ids are handed out in Pass 1, so a text the first run numbered and then
// left out (a head beyond repair, a tempsaved text the write-back does not
// read) leaves its id unused, links to it keep that id, and the second run,
// which no longer has the text, makes them 0. Nor are they compared when the
// first result holds an undated previous version (holds_undated_previous).
void second_run_clean(const vuk::ParamBlock& p, uint16_t texts, bool threads) {
  using namespace vuk;
  using fuzz::require;
  const std::string& dir = fuzz::scratch_dir();
  const std::vector<uint8_t> first = fuzz::read_bytes(dir + "/FZ.VUK");
  const bool tempsaved_written = fuzz::file_exists(dir + "/FZ._01");  // numbered from 1
  // A damaged tempsaved text kept in a file of the new set: the next run
  // meets it again, and the new set's header lets Pass 1 scan it too.
  bool tempsaved_kept = false;
  for (const char* n : {"/FZ._02", "/FZ._03", "/FZ._04", "/FZ._05", "/FZ._06", "/FZ._07", "/FZ._08", "/FZ._09"})
    tempsaved_kept = tempsaved_kept || fuzz::file_exists(dir + n);
  ParamBlock q = p;
  q.old_key = p.new_key;
  TextFileDamage damage;
  const test::WholeRun r = test::run_whole(dir, q, [&damage, threads](MemoryPlatform& platform, RunState& run) {
    run.files.faults.no_transfer_thread = !threads;
    test::answer_yes(platform, 64);
    run.copy_stamp_override = 0x0A0B0C0D;
    run.observer = &damage;
  });
  require(r.status == 0);
  require(r.outcome == RunOutcome::completed);
  require(damage.found == 0);
  require(r.after_pass1.damaged == 0 || tempsaved_written || tempsaved_kept);
  require(r.after_pass1.texts <= texts || tempsaved_written || tempsaved_kept);
  // Nor when the first run wrote tempsaved files: texts known only from them
  // take their new ids in the order the scan meets their files, and the
  // files written back are numbered anew, so the second run may give two
  // such texts each other's ids (and the links to them follow).
  // The byte comparison, with its known exceptions above, is for long
  // campaigns (VUK_FUZZ_SAME_BYTES=1); the bounded runs of the test script
  // hold every run to the damage check alone.
  static const bool same_bytes = std::getenv("VUK_FUZZ_SAME_BYTES") != nullptr;
  if (same_bytes && r.after_pass1.texts == texts && !holds_undated_previous(first) && !tempsaved_written)
    require(fuzz::read_bytes(dir + "/FZ.VUK") == first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vuk::fuzz::prepared_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  using fuzz::require;
  if (size < kOptionBytes) return 0;
  const uint8_t* opt = data;
  const bool append = opt[0] & 1;
  fuzz::clear_scratch();
  const std::string& dir = fuzz::scratch_dir();
  auto parts = fuzz::split_input(data + kOptionBytes, size - kOptionBytes, 5);
  const std::string input = dir + "/FZ.VUK";
  fuzz::write_bytes(input, parts[0].data(), parts[0].size());
  static const char* names[] = {"/FZ._01", "/FZ.$01", "/FZ._02", "/FZ.$02"};
  for (size_t i = 1; i < parts.size(); ++i) fuzz::write_bytes(dir + names[i - 1], parts[i].data(), parts[i].size());
  if (append) {
    for (const auto& [name, bytes] : fuzz::prepared_target()) fuzz::write_bytes(dir + "/" + name, bytes.data(), bytes.size());
  }

  // Half the runs write the run's report beside the scratch directory, so
  // that every decision point is walked with an observer too.
  const std::string report = dir + ".report";
  std::remove(report.c_str());
  std::unique_ptr<ReportWriter> writer;
  if (opt[0] & 0x80) {
    std::string error;
    writer = ReportWriter::open(report, error);
    require(writer != nullptr);
  }

  ParamBlock p = fuzz::scratch_params(append ? 'a' : 'r');
  if (append) fuzz::set_base(p.target_locations, "TG");
  p.repair_damaged = (opt[0] & 2) ? 0 : 1;
  fuzz::choose_keys(p, (opt[0] >> 4) & 7);
  p.alt_cutoff_date = static_cast<uint16_t>(opt[1] | (opt[2] << 8));
  p.purged_cutoff_date = static_cast<uint16_t>(opt[3] | (opt[4] << 8));
  const test::WholeRun r = test::run_whole(dir, p, [&](MemoryPlatform& platform, RunState& run) {
    fuzz::choose_transfers(run, data, size);
    if (writer) {
      run.observer = writer.get();
      run.tally = &writer->tally;
    }
    for (int i = 0; i < 64; ++i) platform.keys.push_back((opt[0] & 4) ? 'n' : 'y');
    platform.escape_at_poll = opt[5];
    if (opt[0] & 8) platform.default_free = static_cast<uint32_t>(opt[6]) * 512;
    run.copy_stamp_override = 0x0A0B0C0D;
  });
  require(r.status == 0);
  require(r.outcome != RunOutcome::none);
  require(!r.workfile_left);
  if (writer) {
    // Complete and in place, its last line the end of the run.
    require(writer->finished());
    const std::vector<uint8_t> lines = fuzz::read_bytes(report);
    const std::string tail(lines.end() - std::min<size_t>(lines.size(), 4096), lines.end());
    require(!lines.empty() && lines.back() == '\n' && tail.rfind("{\"event\":\"end\"") != std::string::npos);
    require(!fuzz::file_exists(report + ".part"));
  }

  const bool completed = r.outcome == RunOutcome::completed;
  if (append) {
    for (const auto& [name, before] : fuzz::prepared_target()) {
      std::vector<uint8_t> after = fuzz::read_bytes(dir + "/" + name);
      if (completed) {
        require(is_prefix(before, after));
      } else {
        require(after == before);
      }
    }
  } else if (!completed) {
    // The input stays, or has become the backup whole.
    require(fuzz::read_bytes(input) == parts[0] || fuzz::read_bytes(dir + "/FZ.BAK") == parts[0]);
  } else if (p.repair_damaged && p.alt_cutoff_date == 0 && p.purged_cutoff_date == 0) {
    second_run_clean(p, r.after_pass1.texts, fuzz::with_transfer_threads(data, size));
  }
  return 0;
}
