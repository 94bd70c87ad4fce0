// The run's observer: told of every decision of a run at the place where it
// is made. A run without one (RunState::observer null) pays one pointer test
// per decision and nothing else; every call below is made only when it is set.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "format/format.h"

namespace vuk {

struct Io;
struct RunState;

// Damage the scanner meets, at a file position.
enum class DamageKind {
  stray_closer,      // a 0xFF in a body: the text ends there
  bracket_close,     // a 0xFD with no 0xFC open before it
  brackets_open,     // 0xFC left open at the text's end
  keywords,          // an empty keyword, or a keyword element without its last 0x00
  bad_head_byte,     // a 0xFE or 0xFF inside an element of a head or group
  second_id,         // a second id element in one head: the text goes on under the later one
  head_cut_off,      // the file ends inside a head
  too_long,          // longer than 32,767 bytes: held at that length
  ended_by_head,     // the text ends at a head or group whose element holds a 0xFE or 0xFF
};

// What Pass 1 did with a text it met.
enum class Placement {
  new_slot,         // the first text of its id: it gets a slot
  became_current,   // newer than the held current version, which becomes the previous one
  became_previous,  // kept as the previous version of a held text
  older_copy,       // set aside: the held versions are better
  tempsaved,        // a tempsaved text: its id is reserved, the text is written back at the end
  damaged_repair_off,
  damaged_tool,
  no_id,
  previous_cutoff,  // a previous version on or before the alternate cut-off date
  purged_cutoff,    // a purged text on or before the purged cut-off date
  no_slot,          // every slot was taken
  head_unreadable,  // its own head holds a 0xFE or 0xFF in an element
  head_cut_off,     // the file ends inside its own head
};
const char* placement_name(Placement p);
bool placement_leaves_out(Placement p);

// Repairs and renumbering of one version on its way out; counted only while
// RunState::tally points here.
struct RepairTally {
  uint32_t bytes_replaced = 0;    // stray 0xFF and unmatched 0xFD in the body turned neutral
  uint32_t groups_removed = 0;    // a group whose first element was faulty
  uint32_t groups_mended = 0;     // a group cut back to its sound elements
  uint32_t brackets_mended = 0;   // a 0xFC given its 0xFD, or turned neutral
  uint32_t body_cut = 0;          // bytes cut off the end of the body
  uint32_t keywords_cleaned = 0;  // keyword element bytes replaced or ended
  uint32_t keywords_removed = 0;  // the keyword element went
  uint32_t head_cut = 0;          // the head was cut back at a faulty element
  uint32_t markers_added = 0;
  uint32_t links = 0;             // link elements renumbered
  uint32_t links_zeroed = 0;      // of those, the ones that became link 0
  void clear() { *this = RepairTally{}; }
};

// Why a tempsaved text was not written back.
enum class RestoreMiss {
  unreadable_head,   // an element of its head holds a 0xFE or 0xFF, or the head runs past the data
  newer_seen,        // a version of its id as new or newer was met first
  no_number,         // the two-character file numbers are used up
  damaged_repair_off,
  damaged_tool,
  head_beyond_repair,
  head_too_long,
};
const char* restore_miss_name(RestoreMiss m);
// A text that is not written back because it is damaged keeps its file.
inline bool restore_miss_is_damage(RestoreMiss m) {
  return m == RestoreMiss::unreadable_head || m == RestoreMiss::damaged_repair_off ||
         m == RestoreMiss::damaged_tool || m == RestoreMiss::head_beyond_repair;
}

// Why bytes of a run's input went to the lost-and-found (NAME.LOF): a text
// left out for what it is, not for the cut-off dates, or a stretch of the
// input text file outside every text.
enum class LostWhy : uint8_t {
  older_copy,          // Pass 1 set it aside: the held versions are better
  set_aside,           // a held previous version pushed out by a newer one
  damaged_repair_off,
  damaged_tool,
  no_id,
  no_slot,             // met after every slot was taken: the rest of the file from its opener
  head_unreadable,     // from its opener up to the next text
  head_cut_off,
  too_long,            // written cut at 32,767 bytes; here whole
  head_beyond_repair,  // dropped by Pass 3 or the restore
  unreadable_head,     // tempsaved texts not written back: the bytes after the file's header
  newer_seen,
  no_number,
  head_too_long,
  outside,             // bytes outside any text, from the first byte not 0x00 to the last
};
const char* lost_why_name(LostWhy w);
// Whether the bytes can end inside a head or a keyword list, so that what is
// added after them must first close it.
inline bool lost_why_may_end_open(LostWhy w) {
  return w == LostWhy::outside || w == LostWhy::head_unreadable || w == LostWhy::head_cut_off ||
         w == LostWhy::no_slot || w == LostWhy::unreadable_head;
}

class RunObserver {
 public:
  virtual ~RunObserver() = default;

  // After the parameter block is read and the paths are built.
  virtual void run_started(const RunState& r) = 0;
  virtual void notice(const char* message) = 0;
  virtual void question(const char* message, bool answer) = 0;
  virtual void summary_line(const char* line) = 0;
  virtual void pass_started(int pass) = 0;

  // Pass 1. begin_file: the scan of a file starts (host path; tempsaved: its kind '_' or '$').
  virtual void begin_file(const std::string& host, char tempsaved_kind) = 0;
  // A tempsaved file of Pass 1 not scanned, and why.
  virtual void tempsaved_not_scanned(const std::string& host, const char* why) = 0;
  // A tempsaved file of Pass 1, scanned, that holds no text: `bytes` long,
  // no more than its header (0 for an empty file).
  virtual void tempsaved_no_text(const std::string& host, int64_t bytes) = 0;
  // Damage at file position at: in_text for the text now open, else outside any text.
  virtual void damage(DamageKind kind, int64_t at, bool in_text) = 0;
  // The text whose opener stands at `at` in the file being scanned, and what
  // place_text did with it. held: the versions of the slot before, for the
  // merges (the displaced ones are set aside or demoted).
  virtual void text_met(int64_t at, const TextDescriptor& d, uint16_t old_id, uint32_t measured, Placement p,
                        uint16_t slot, const SlotRecord* held) = 0;
  // After Pass 1: its slot table (old ids in slot order, up to the first 0)
  // and the map of old ids to new ids built from it.
  virtual void ids_numbered(std::span<const uint16_t> id_table, std::span<const uint16_t> renumber_map) = 0;

  // Pass 3: one version written at out_offset with out_length bytes, or dropped.
  virtual void version_written(const TextDescriptor& d, int half, uint16_t new_id, int64_t out_offset,
                               uint32_t out_length, const RepairTally& t) = 0;
  virtual void version_dropped(const TextDescriptor& d, int half, uint16_t new_id) = 0;

  // The restore of the tempsaved texts: one file read, then what became of its text.
  virtual void restore_file(const std::string& host) = 0;
  virtual void tempsaved_restored(uint16_t id, uint32_t stamp, const std::string& written_as, uint32_t length,
                                  const RepairTally& t) = 0;
  virtual void tempsaved_missed(uint16_t id, RestoreMiss why) = 0;
  // A damaged tempsaved text's file is kept, copied as `kept_as` (empty: left where it lies).
  virtual void tempsaved_kept(const std::string& host, const std::string& kept_as) = 0;

  // The finish: a tempsaved file removed, the backup made.
  virtual void tempsaved_removed(const std::string& host, bool removed) = 0;
  virtual void backup_made(const std::string& from, const std::string& to, bool done) = 0;

  // The lost-and-found: `length` bytes from `from_host` at from_at added
  // to it at lof_at, their FNV-1a 64 digest; then, once it is on the disk,
  // what this run added in all.
  virtual void lost_added(const std::string& /*lof_host*/, int64_t /*lof_at*/, int64_t /*length*/,
                          const std::string& /*from_host*/, int64_t /*from_at*/, LostWhy /*why*/, uint16_t /*old_id*/,
                          uint64_t /*digest*/) {}
  virtual void lost_found_done(const std::string& /*lof_host*/, uint32_t /*texts*/, uint32_t /*stretches*/,
                               int64_t /*bytes*/) {}

  // fatal_error, before the run unwinds: the message and the file layer's last failure.
  virtual void fatal(const Io& io, const char* message) = 0;
  // The run has ended; the report is completed and put in place.
  virtual void run_ended(const RunState& r) = 0;

  // The tally of the version being rebuilt.
  RepairTally tally;
};

}  // namespace vuk
