#include "run/space.h"

#include "console/console.h"
#include "console/messages.h"
#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "host/file_layer.h"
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
  Drives d{drive_dir(r.current_locations.text_location), drive_dir(r.current_locations.index_location), true};
  d.shared = r.platform.same_drive(d.text_dir, d.index_dir);
  return d;
}

// All space arithmetic is signed 64-bit: free space reported up to
// 0xFFFFFFFF must never turn a difference negative.
int64_t free_bytes(RunState& r, const std::string& dir) { return static_cast<int64_t>(r.platform.free_space(dir)); }

// n: the count of the pass before the check, as a signed 16-bit value.
int64_t texts(const RunState& r) { return static_cast<int16_t>(r.text_count); }

}  // namespace

bool offer_backup_deletion(RunState& r, int64_t available, int64_t needed) {
  int h = r.files.open(r.backup_path, OpenMode::read_only);
  if (h < 0) return false;
  int64_t backup_length = r.files.length(h);
  r.files.close(h);
  if (backup_length < 0) return false;
  if (backup_length + available < needed) return false;
  if (!ask(r, Problem::kDeleteBackup)) return false;
  // A backup that cannot be deleted has made no room.
  return r.files.remove(r.backup_path) == 0;
}

void check_space_before_pass2(RunState& r) {
  const int64_t n = texts(r);
  r.space_estimate += static_cast<uint32_t>(4 * n);
  const int64_t estimate = r.space_estimate;
  const Drives drives = target_drives(r);

  int64_t text_free = free_bytes(r, drives.text_dir);
  if (text_free <= estimate) {
    if (!offer_backup_deletion(r, text_free, estimate)) end_with(r, Problem::kNoRoom);
    text_free = free_bytes(r, drives.text_dir);
  }

  int64_t available;
  if (drives.shared) {
    available = text_free - estimate;
    if (kIndexBytesOffered * n >= available && offer_backup_deletion(r, available, kIndexBytesNeeded * n)) {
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

void check_space_before_pass3(RunState& r) {
  const int64_t n = texts(r);
  const int64_t estimate = r.space_estimate;
  const Drives drives = target_drives(r);

  int64_t text_free = free_bytes(r, drives.text_dir);
  if (text_free < estimate) {
    if (!offer_backup_deletion(r, text_free, estimate)) end_with(r, Problem::kNoRoom);
    text_free = free_bytes(r, drives.text_dir);
  }

  const int64_t available = drives.shared ? text_free - estimate : free_bytes(r, drives.index_dir);
  if (kPointerBytesNeeded * n > available) {
    if (!drives.shared) end_with(r, Problem::kNoRoom);
    // After a deletion Pass 3 starts without measuring again.
    if (!offer_backup_deletion(r, available, kPointerBytesNeeded * n)) end_with(r, Problem::kNoRoom);
  }
}

}  // namespace vuk
