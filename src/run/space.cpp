#include "run/space.h"

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "host/file_layer.h"
#include "messages/messages.h"
#include "run/run.h"

namespace vuk {

namespace {

// Bytes per text that the index files need: below the first the run ends,
// below the second the user is warned, up to the third the backup is offered
// (before Pass 2); below the last, before Pass 3 (one .TPT entry).
constexpr int64_t kIndexBytesNeeded = 22;
constexpr int64_t kIndexBytesWarned = 52;
constexpr int64_t kIndexBytesOffered = 62;
constexpr int64_t kPointerBytesNeeded = 16;
// The files a regeneration writes on the target's drive: the text file and
// six index files, the lost-and-found and its marks, and the workfile.
constexpr int64_t kFilesARunWrites = 10;

// The host directory of a location: the file system that holds it is its drive.
std::string drive_dir(const Location& location) {
  std::string dir = host_path(location_prefix(location));
  if (dir.empty()) dir.assign(1, '.');
  return dir;
}

struct Drives {
  std::string text_dir;
  std::string index_dir;
  bool shared;
};

Drives target_drives(RunState& r) {
  const LocationSet& out = r.config().output_locations();
  Drives d{drive_dir(out.text_location), drive_dir(out.index_location), true};
  d.shared = r.platform.same_drive(d.text_dir, d.index_dir);
  return d;
}

// All space arithmetic is signed 64-bit: free space reported up to
// 0xFFFFFFFF must never turn a difference negative.
int64_t free_bytes(Io& r, const std::string& dir) { return static_cast<int64_t>(r.platform.free_space(dir)); }

// n: the count of the pass before the check, as a signed 16-bit value.
int64_t texts(uint16_t count) { return static_cast<int16_t>(count); }

// The bytes that deleting the backup gives back on the drive of drive_dir:
// its length when it lies there, 0 when it lies on another drive or is
// another name of the input text file (whose bytes stay); -1 for no backup.
int64_t backup_room(RunState& r, const std::string& drive_dir) {
  // No backup is no failure of the run's: none is noted for its report.
  if (r.files.kind(r.config().backup_path) == FileKind::none) return -1;
  int h = r.files.open(r.config().backup_path, OpenMode::read_only);
  if (h < 0) return -1;
  const int64_t length = r.files.length(h);
  r.files.close(h);
  if (length < 0) return -1;
  std::string dir = host_path(r.config().backup_path);
  const size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? std::string(1, '.') : slash == 0 ? std::string(1, '/') : dir.substr(0, slash);
  if (!r.platform.same_drive(dir, drive_dir)) return 0;
  if (r.files.same_file(r.config().backup_path, r.config().input_text_path)) return 0;
  return length;
}

}  // namespace

bool offer_backup_deletion(RunState& r, const std::string& drive_dir, int64_t available, int64_t needed) {
  // Offered only where the deletion makes the room the run then needs: a
  // backup that gives back nothing, or too little, is left alone. The bytes
  // needed are counted as the texts and entries hold them, and the file
  // system gives each file whole units: each file the run writes may take
  // up to one unit more than its bytes, which the deletion must cover too,
  // or it is made for a run that then ends for want of room all the same.
  const int64_t room = backup_room(r, drive_dir);
  const int64_t rounding = kFilesARunWrites * static_cast<int64_t>(r.platform.block_size(drive_dir));
  if (room <= 0 || room + available < needed + rounding) return false;
  if (!ask(r, Problem::kDeleteBackup)) return false;
  // A backup that cannot be deleted has made no room.
  return r.files.remove(r.config().backup_path) == 0;
}

uint32_t estimate_with_index(uint16_t found, uint32_t estimate) {
  return estimate + static_cast<uint32_t>(4 * texts(found));
}

void check_space_before_pass2(RunState& r, uint16_t found, uint32_t estimate_bytes) {
  const int64_t n = texts(found);
  const int64_t estimate = estimate_bytes;
  const Drives drives = target_drives(r);

  int64_t text_free = free_bytes(r, drives.text_dir);
  if (text_free <= estimate) {
    // After a deletion the run must get past the least room of the index
    // files too: on a shared drive out of the same bytes; on another drive
    // the backup gives nothing, so a short index drive ends the run anyway.
    const bool index_short = !drives.shared && free_bytes(r, drives.index_dir) < kIndexBytesNeeded * n;
    const int64_t needed = estimate + (drives.shared ? kIndexBytesNeeded * n : 0);
    if (index_short || !offer_backup_deletion(r, drives.text_dir, text_free, needed)) end_with(r, Problem::kNoRoom);
    text_free = free_bytes(r, drives.text_dir);
  }

  int64_t available;
  if (drives.shared) {
    available = text_free - estimate;
    if (kIndexBytesOffered * n >= available &&
        offer_backup_deletion(r, drives.text_dir, available, kIndexBytesNeeded * n)) {
      available = free_bytes(r, drives.text_dir) - estimate;
    }
  } else {
    available = free_bytes(r, drives.index_dir);
  }

  if (kIndexBytesNeeded * n > available) end_with(r, Problem::kNoRoom);
  if (kIndexBytesWarned * n > available && !ask(r, Problem::kMayNotBeEnoughRoom)) {
    end_run(r, RunOutcome::declined);
  }
}

void check_space_before_pass3(RunState& r, uint32_t estimate_bytes, uint16_t indexed) {
  const int64_t n = texts(indexed);
  const int64_t estimate = estimate_bytes;
  const Drives drives = target_drives(r);

  int64_t text_free = free_bytes(r, drives.text_dir);
  if (text_free < estimate) {
    // As before Pass 2: the deletion must also leave the .TPT its room.
    const bool index_short = !drives.shared && free_bytes(r, drives.index_dir) < kPointerBytesNeeded * n;
    const int64_t needed = estimate + (drives.shared ? kPointerBytesNeeded * n : 0);
    if (index_short || !offer_backup_deletion(r, drives.text_dir, text_free, needed)) end_with(r, Problem::kNoRoom);
    text_free = free_bytes(r, drives.text_dir);
  }

  const int64_t available = drives.shared ? text_free - estimate : free_bytes(r, drives.index_dir);
  if (kPointerBytesNeeded * n > available) {
    if (!drives.shared) end_with(r, Problem::kNoRoom);
    // After a deletion Pass 3 starts without measuring again.
    if (!offer_backup_deletion(r, drives.text_dir, available, kPointerBytesNeeded * n)) end_with(r, Problem::kNoRoom);
  }
}

}  // namespace vuk
