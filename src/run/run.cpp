#include "run/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "messages/messages.h"
#include "context/end.h"
#include "files/lost_found.h"
#include "files/access_key.h"
#include "files/file_set.h"
#include "files/header.h"
#include "index/pass2.h"
#include "keywords/dictionary.h"
#include "run/finish.h"
#include "run/space.h"
#include "scan/pass1.h"
#include "workfile/slot_records.h"
#include "write/links.h"
#include "write/pass3.h"

namespace vuk {

std::string param_file_path(const std::string& argument) {
  if (!argument.empty() && argument.back() != '\\') return argument + "\\VUK.RGD";
  return argument + "VUK.RGD";
}

uint16_t last_id_from_tpt_length(int64_t length) {
  int64_t q = (length - 18) / 16;
  uint16_t q16 = static_cast<uint16_t>(q);
  return q16 != 0 ? static_cast<uint16_t>(q16 - 1) : 0;
}

uint32_t make_copy_stamp() {
  // Seeded with the time to the nanosecond and the process: a run started
  // again within the same second must not draw the stamp of the one before,
  // whose leftover files the finish tells apart by it.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::srand(static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(now.tv_nsec) ^
             (static_cast<unsigned>(getpid()) << 16));
  uint16_t lo = static_cast<uint16_t>(std::rand()) & 0x7F7F;
  uint16_t hi = static_cast<uint16_t>(std::rand()) & 0x7F7F;
  return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
}

namespace {

// The files an append adds to, in the order of their marks; the last,
// which no row of the file set names, is the lost-and-found.
constexpr int kRowLostFound = -1;
constexpr int kAppendedRows[kAppendMarkCount] = {kRowText, kRowTpt, kRowTix, kRowTky, kRowKey, kRowLostFound};

// A file beside the text file of the textbase of `where`: its name with
// another extension (the marks, the lost-and-found).
std::string beside_text_file(const LocationSet& where, const char* extension) {
  std::string path = build_path(where, kRowText, 0);
  return path.replace(path.size() - std::strlen(kFileSetTable[kRowText].extension), std::string::npos, extension);
}

// build_path of the textbase of `where`, the lost-and-found's row included.
std::string path_in(const LocationSet& where, int row) {
  return row == kRowLostFound ? beside_text_file(where, "LOF") : build_path(where, row, 0);
}

// The marks file of the textbase of `where`.
std::string append_marks_path(const LocationSet& where) { return beside_text_file(where, kAppendMarksExtension); }

uint32_t fnv1a32(const uint8_t* bytes, size_t count) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 0x01000193u;
  return h;
}

std::array<uint8_t, kAppendMarksSize> encode_append_marks(const FileHeader& text_header,
                                                          const std::vector<RunState::AppendMark>& marks) {
  std::array<uint8_t, kAppendMarksSize> out{};
  FileHeader h = text_header;
  h.type_word = kAppendMarksType;
  encode_file_header(h, out.data() + append_marks_offsets::header);
  for (size_t i = 0; i < kAppendMarkCount; ++i) {
    const auto length = static_cast<uint64_t>(i < marks.size() ? marks[i].length : -1);
    uint8_t* at = out.data() + append_marks_offsets::lengths + 8 * i;
    put_u32(at, static_cast<uint32_t>(length));
    put_u32(at + 4, static_cast<uint32_t>(length >> 32));
  }
  put_u32(out.data() + append_marks_offsets::check, fnv1a32(out.data(), append_marks_offsets::check));
  return out;
}

struct AppendMarks {
  FileHeader header;
  std::array<int64_t, kAppendMarkCount> lengths{};
};

// The marks of kAppendMarksSize bytes; nullopt when their hash does not
// hold or a length is below -1.
std::optional<AppendMarks> decode_append_marks(const uint8_t* bytes) {
  if (get_u32(bytes + append_marks_offsets::check) != fnv1a32(bytes, append_marks_offsets::check)) return std::nullopt;
  AppendMarks m;
  m.header = decode_file_header(bytes + append_marks_offsets::header);
  for (size_t i = 0; i < kAppendMarkCount; ++i) {
    const uint8_t* at = bytes + append_marks_offsets::lengths + 8 * i;
    const uint64_t length = static_cast<uint64_t>(get_u32(at)) | (static_cast<uint64_t>(get_u32(at + 4)) << 32);
    m.lengths[i] = static_cast<int64_t>(length);
    if (m.lengths[i] < -1) return std::nullopt;
  }
  return m;
}

// What the file layer's last failure says ("truncate /tb/LAW.TIX: Permission
// denied"), or the host path of name when it kept none.
std::string failure_detail(const FileLayer& files, const std::string& name) {
  const FileFailure& f = files.last_failure();
  if (!f.call) return host_path(name);
  return std::string(f.call) + " " + f.path + (f.error != 0 ? std::string(": ") + std::strerror(f.error) : "");
}

// An append that died (killed, its machine down) left its marks beside the
// textbase of `where`: the files it added to are cut back to their lengths
// at its start (never made longer), flushed, and the marks removed, before
// this run reads or writes anything of that textbase. Marks cut short, or
// all zero, were never flushed, so their append had not yet added a byte:
// they are removed. Marks that are damaged otherwise, or name another
// textbase or copy than the text file's header, end the run, with nothing
// changed: which lengths to cut back to is not known.
void undo_stopped_append(Io& r, const LocationSet& where) {
  const std::string marks = append_marks_path(where);
  const FileKind kind = r.files.kind(marks);
  if (kind == FileKind::none) return;
  const std::string dir = location_prefix(where.text_location);
  const std::string shown = host_path(marks);
  if (kind != FileKind::regular) end_with(r, Problem::kAppendMarksDamaged, shown + " (not a file)");

  // One byte more than the marks hold, to see a file that is longer.
  std::array<uint8_t, kAppendMarksSize + 1> bytes{};
  int h = r.files.open(marks, OpenMode::read_only);
  if (h < 0) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, marks));
  const size_t got = r.files.read(h, bytes.data(), bytes.size());
  const bool read_failed = r.files.last_read_failed;
  r.files.close(h);
  if (read_failed) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, marks));
  auto remove_marks = [&] {
    if (r.files.remove(marks) != 0 || !r.files.sync_directory(dir))
      end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, marks));
  };
  if (got > kAppendMarksSize)
    end_with(r, Problem::kAppendMarksDamaged, shown + " (longer than " + std::to_string(kAppendMarksSize) + " bytes)");
  const bool all_zero = std::all_of(bytes.begin(), bytes.begin() + kAppendMarksSize, [](uint8_t b) { return b == 0; });
  if (got < kAppendMarksSize || all_zero) {
    remove_marks();
    return;
  }
  const std::optional<AppendMarks> m = decode_append_marks(bytes.data());
  if (!m) end_with(r, Problem::kAppendMarksDamaged, shown + " (damaged)");

  // The marks carry the header of the text file whose append they undo.
  uint8_t text_bytes[kFileHeaderSize] = {};
  size_t text_got = 0;
  if (int t = r.files.open(build_path(where, kRowText, 0), OpenMode::read_only); t >= 0) {
    text_got = r.files.read(t, text_bytes, sizeof text_bytes);
    r.files.close(t);
  }
  FileHeader text_header = decode_file_header(text_bytes);
  text_header.type_word = kAppendMarksType;
  if (const HeaderDifference d = compare_headers(m->header, text_header); d.any()) {
    std::string why = "its header is not the text file's";
    if (d.type_word || !is_product_header(m->header))
      why = "damaged";
    else if (text_got != kFileHeaderSize)
      why = "the text file's header cannot be read";
    else if (d.name)
      why = "of the textbase " + header_name(m->header);
    else if (d.copy_stamp)
      why = "of another copy of this textbase";
    end_with(r, Problem::kAppendMarksDamaged, shown + " (" + why + ")");
  }

  bool cut = false;
  for (size_t i = 0; i < kAppendMarkCount; ++i) {
    const std::string path = path_in(where, kAppendedRows[i]);
    if (r.files.kind(path) == FileKind::none) continue;  // nothing of it to take out
    if (m->lengths[i] < 0) {
      // A lost-and-found the append made goes with it; nothing else is made by an append.
      if (kAppendedRows[i] != kRowLostFound) continue;
      if (r.files.remove(path) != 0) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, path));
      cut = true;
      continue;
    }
    int f = r.files.open(path, OpenMode::read_only);
    if (f < 0) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, path));
    const int64_t length = r.files.length(f);
    r.files.close(f);
    if (length > m->lengths[i]) {
      if (!r.files.truncate(path, m->lengths[i])) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, path));
      cut = true;
    }
    if (!r.files.sync_file(path)) end_with(r, Problem::kCantUndoAppend, failure_detail(r.files, path));
  }
  remove_marks();
  // Marks flushed just before their append died may have seen nothing added.
  if (cut) notice(r, Problem::kAppendUndone);
}

// Every textbase the run reads or writes is first rid of what an append
// that died had added to it (the second finds nothing when both are one).
void undo_stopped_appends(RunState& r) {
  undo_stopped_append(r, r.config().params.source_locations);
  undo_stopped_append(r, r.config().params.target_locations);
}

// The lengths at the start of the run of every file an append adds to: a run
// that ends early cuts them back to these, so the target stays as it was.
// They are kept in the marks file too, on the disk before the first byte is
// appended, for the next run should this one die.
void mark_append_targets(RunState& r) {
  const LocationSet& target = r.config().params.target_locations;
  for (int row : kAppendedRows) {
    RunState::AppendMark m;
    m.path = path_in(target, row);
    int h = r.files.open(m.path, OpenMode::read_only);
    if (h >= 0) {
      m.length = r.files.length(h);
      r.files.close(h);
    }
    r.append_marks.push_back(m);
  }
  const std::string marks = append_marks_path(target);
  const std::array<uint8_t, kAppendMarksSize> bytes = encode_append_marks(r.header_template, r.append_marks);
  // A new file: the undo took away whatever marks stood at its name, and the
  // create never follows a link there.
  if (r.files.kind(marks) != FileKind::none)
    end_with(r, Problem::kAppendMarksDamaged, host_path(marks) + " (in the way)");
  int h = r.files.open(marks, OpenMode::create);
  if (h < 0) fail_disk_write(r);
  r.append_marks_path = marks;
  r.append_marks_dir = location_prefix(target.text_location);
  write_all(r, h, bytes.data(), bytes.size());
  r.files.close(h);
  if (!r.files.sync_file(marks) || !r.files.sync_directory(r.append_marks_dir)) fail_disk_write(r);
}

// An append that went through: every file it added to on the disk, and only
// then its marks removed. A failure on the way ends the run early, which
// cuts the files back.
void settle_completed_append(Io& r) {
  for (const RunState::AppendMark& m : r.append_marks)
    if (m.length >= 0 && !r.files.sync_file(m.path)) fail_disk_write(r);
  if (r.files.remove(r.append_marks_path) != 0) fail_disk_write(r);
  r.append_marks_path.clear();
  if (!r.files.sync_directory(r.append_marks_dir)) fail_disk_write(r);
}

// An append adds to a target that is whole: .TPT, .TIX and .TKY carry the
// header of the target's text file with their own type word, and .TPT and
// .TIX hold whole entries for the same ids. Otherwise the run would number
// after ids the target does not have, or add entries to a file without a
// header, so it is refused before anything is written.
void check_append_targets(RunState& r) {
  int64_t lengths[kFileRows] = {};
  for (int row : {kRowTpt, kRowTix, kRowTky}) {
    int h = open_file_or_fail(r, row, OpenMode::read_only, 0);
    uint8_t bytes[kFileHeaderSize] = {};
    size_t got = r.files.read(h, bytes, sizeof bytes);
    lengths[row] = r.files.length(h);
    r.files.close(h);
    FileHeader expected = r.header_template;
    expected.type_word = kFileSetTable[static_cast<size_t>(row)].header_type;
    if (got != kFileHeaderSize || !(decode_file_header(bytes) == expected)) end_with(r, Problem::kRegenerateFirst);
  }
  const int64_t tpt = lengths[kRowTpt] - static_cast<int64_t>(kFileHeaderSize);
  const int64_t tix = lengths[kRowTix] - static_cast<int64_t>(kFileHeaderSize);
  const int64_t tky = lengths[kRowTky] - static_cast<int64_t>(kFileHeaderSize);
  const bool whole = tpt >= static_cast<int64_t>(kTptInitial) && tpt % kTextPointerEntrySize == 0 &&
                     tix >= static_cast<int64_t>(kTixInitial) && tix % kTextIndexEntrySize == 0 &&
                     tpt / static_cast<int64_t>(kTextPointerEntrySize) == tix / static_cast<int64_t>(kTextIndexEntrySize) &&
                     tky >= static_cast<int64_t>(kTkyInitial);
  if (!whole) end_with(r, Problem::kRegenerateFirst);
}

}  // namespace

RunConfig build_run_config(const ParamBlock& params, const std::string& argument_directory) {
  RunConfig c;
  c.params = params;
  const LocationSet& source = c.params.source_locations;
  const LocationSet& target = c.params.target_locations;
  c.temporary_locations = target;
  c.temporary_locations.base_name = temporary_base_name(target.base_name, source.base_name);

  c.param_file_path = param_file_path(argument_directory);
  c.workfile_path = argument_path(argument_directory, kRowWorkfile, 0);
  c.input_text_path = build_path(source, kRowText, 0);
  c.backup_path = build_path(source, kRowBackup, 0);
  c.dollar_pattern = build_path(source, kRowDollar, kWildcardNumber);
  c.underscore_pattern = build_path(source, kRowUnderscore, kWildcardNumber);
  c.target_text_path = build_path(target, kRowText, 0);
  c.lost_found_path = beside_text_file(target, "LOF");
  c.lost_found_marks_path = beside_text_file(target, "LOM");
  return c;
}

FileHeader header_template_of(const RunConfig& config) {
  FileHeader h;
  std::memcpy(h.name.data(), config.params.target_locations.base_name.data(), h.name.size());
  return h;
}

namespace {

// The parameter block of the argument directory's parameter file, the
// colours reset where it holds none; nullopt when it cannot be opened.
std::optional<ParamBlock> read_param_file(RunState& r) {
  int h = r.files.open(param_file_path(r.argument_directory), OpenMode::read_only);
  if (h < 0) return std::nullopt;
  uint8_t bytes[kParamBlockSize] = {};
  size_t got = r.files.read(h, bytes, sizeof bytes);
  r.files.close(h);
  r.param_file_bytes = static_cast<long>(got);
  ParamBlock params = decode_param_block(bytes);
  if (got < kParamBlockSize) params.colours.fill(7);
  return params;
}

// A base name the run may build file names from: 1 to 8 characters, none
// of which leads out of its directory, splits the extension off, names a
// drive or a search, or is a control byte.
bool plain_base_name(const std::array<uint8_t, kBaseNameFieldSize>& field) {
  const std::string name = base_name_of(field);
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '.' || c == ':' || c == '*' || c == '?') return false;
  }
  return true;
}

// Holds the parameter directory (and so the workfile), the input text file
// and the target text file (or, while it does not exist, its directory)
// against every other run, until the end of this one.
void lock_textbases(RunState& r) {
  const std::string target_text = r.config().target_text_path;
  const std::string target_dir = location_prefix(r.config().params.target_locations.text_location);
  // One after the other, in the same order in every run, each refused at
  // once: a run that found one busy must not hold the next against the run
  // that has the first.
  using Lock = FileLayer::LockResult;
  auto take = [&](const std::string& name) {
    Lock l = r.files.lock(name);
    if (l == Lock::busy) end_with(r, Problem::kTextbaseInUse);
    return l;
  };
  take(r.config().param_file_path);
  take(r.config().input_text_path);
  if (take(target_text) == Lock::absent) take(target_dir);
  // The new set is written under the temporary name, which other textbases
  // of the target's directories may share ("REPORT01" and "REPORT02" both
  // write "REPORT0$"): a regeneration holds those directories too.
  if (r.regenerating()) {
    take(target_dir);
    take(location_prefix(r.config().params.target_locations.index_location));
    return;
  }
  // A regeneration swaps its text file for a new one, which the lock on the
  // name above would not keep out: an append also shares the directories of
  // its target and its input with other appends, never with a regeneration
  // that holds them.
  const ParamBlock& p = r.config().params;
  for (const Location* l :
       {&p.target_locations.text_location, &p.target_locations.index_location, &p.source_locations.text_location}) {
    if (r.files.lock(location_prefix(*l), true) == Lock::busy) end_with(r, Problem::kTextbaseInUse);
  }
}

// The names of the new set that a regeneration creates, by extension: what
// follows the dot ("_" files by their first character).
bool created_by_regeneration(const std::string& extension) {
  if (!extension.empty() && extension[0] == '_') return extension.size() == 3;
  for (int row : {kRowText, kRowTix, kRowTpt, kRowKey, kRowTky, kRowFtx, kRowFky})
    if (same_name_ignoring_case(extension, kFileSetTable[static_cast<size_t>(row)].extension)) return true;
  return false;
}

// Files at the names the new set is created under are written over only
// when they are the leftovers of this textbase's own earlier run: empty, or
// with a header that names this textbase. A file of another textbase there
// (the textbase "LAW$" beside "LAW", or what a run of "REPORT02" left under
// "REPORT0$" beside "REPORT01") ends the run before anything is written.
void refuse_foreign_temporary_files(RunState& r) {
  if (!r.regenerating()) return;
  const std::string temp = base_name_of(r.config().temporary_locations.base_name);
  const std::string ours = header_name(r.header_template);
  std::vector<std::string> dirs = {location_prefix(r.config().params.target_locations.text_location)};
  const std::string index_dir = location_prefix(r.config().params.target_locations.index_location);
  if (!r.files.same_directory(index_dir, dirs[0])) dirs.push_back(index_dir);
  for (const std::string& dir : dirs) {
    const std::string host = host_path(dir);
    std::vector<ListedName> names;
    if (!r.files.list_directory(host, names)) continue;  // a pass says what it cannot read
    for (const ListedName& n : names) {
      const size_t dot = n.name.find('.');
      if (dot == std::string::npos || !same_name_ignoring_case(n.name.substr(0, dot), temp)) continue;
      // What is no file (a directory, a link) the create itself refuses.
      if (n.kind != FileKind::regular || !created_by_regeneration(n.name.substr(dot + 1)) || n.size == 0) continue;
      const std::string path = (host.empty() ? std::string() : host + "/") + n.name;
      uint8_t bytes[kFileHeaderSize] = {};
      size_t got = 0;
      if (int h = r.files.open(path, OpenMode::read_only); h >= 0) {
        got = r.files.read(h, bytes, sizeof bytes);
        r.files.close(h);
      }
      const FileHeader found = decode_file_header(bytes);
      const std::string named = header_name(found);
      const bool leftover = got == kFileHeaderSize && is_product_header(found) && same_name_ignoring_case(named, ours);
      if (!leftover)
        end_with(r, Problem::kTemporaryNameTaken,
                 path + (got == kFileHeaderSize && magic_is_product(found) ? " (of the textbase " + named + ")"
                                                                           : " (not a file of this textbase)"));
    }
  }
}

// A location that names a drive takes the drive's directory from the drive
// map; with a map given, a drive it lacks, or a directory of it that does
// not exist, would have the run look for the textbase somewhere else.
void refuse_unmapped_drive(Io& r, const std::string& dos_name) {
  const char drive = drive_of(dos_name);
  if (drive == 0) return;
  const std::string name = std::string(1, drive) + ':';
  const std::optional<std::string> dir = mapped_drive(drive);
  if (!dir) {
    if (drive_map_given()) end_with(r, Problem::kDriveNotMapped, name + " (" + drive_variable(drive) + " is not set)");
    return;
  }
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    end_with(r, Problem::kDriveNotFound, name + " is " + *dir + " (" + drive_variable(drive) + ")");
}

// The four locations of the parameter block.
std::array<const Location*, 4> run_locations(const RunState& r) {
  return {&r.config().params.source_locations.text_location, &r.config().params.source_locations.index_location,
          &r.config().params.target_locations.text_location, &r.config().params.target_locations.index_location};
}

// Every name the run opens, searches or replaces is matched without regard
// to case, as on the disks the textbases come from; two names of one
// directory that differ only in case would leave it to chance which one is
// read or replaced, so the run refuses them before anything is written.
void refuse_case_twins(RunState& r) {
  std::vector<std::string> bases = {base_name_of(r.config().params.source_locations.base_name),
                                    base_name_of(r.config().params.target_locations.base_name)};
  if (r.regenerating()) bases.push_back(base_name_of(r.config().temporary_locations.base_name));
  std::vector<std::string> dirs;
  for (const Location* l : run_locations(r)) dirs.push_back(location_prefix(*l));
  dirs.push_back(directory_part(r.config().workfile_path));

  std::vector<std::string> seen;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    if (std::optional<std::pair<std::string, std::string>> twins = case_twins_on_path(dir))
      end_with(r, Problem::kCaseTwins, twins->first + " and " + twins->second);
    const bool listed = std::any_of(seen.begin(), seen.end(), [&](const std::string& d) { return r.files.same_directory(d, dir); });
    if (listed) continue;
    seen.push_back(dir);
    std::string host = host_path(dir);
    std::vector<ListedName> names;
    if (!r.files.list_directory(host, names)) continue;  // a pass says what it cannot read
    const bool argument = i == dirs.size() - 1;
    std::vector<std::string> ours;
    for (const ListedName& n : names) {
      const std::string base = n.name.substr(0, n.name.find('.'));
      bool mine = std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return same_name_ignoring_case(b, base); });
      if (argument) mine = mine || same_name_ignoring_case(n.name, "VUK.RGD") || same_name_ignoring_case(n.name, "VUK.rg$");
      if (mine) ours.push_back(n.name);
    }
    std::sort(ours.begin(), ours.end(),
              [](const std::string& a, const std::string& b) { return upper_ascii(a) < upper_ascii(b); });
    for (size_t k = 1; k < ours.size(); ++k) {
      if (!same_name_ignoring_case(ours[k - 1], ours[k])) continue;
      const std::string prefix = host.empty() ? std::string() : host + (host.back() == '/' ? "" : "/");
      end_with(r, Problem::kCaseTwins, prefix + ours[k - 1] + " and " + prefix + ours[k]);
    }
  }
}

// A regeneration writes its new set into the target's directories and, at
// the finish, the backup beside the input text file: a directory it cannot
// write is found now, with its cause, rather than after three passes. A
// source text directory other than the target's that cannot be written
// keeps the input textbase as it is, its text file its own backup.
void check_writable_directories(RunState& r) {
  if (!r.regenerating()) return;
  const std::string target_text = location_prefix(r.config().params.target_locations.text_location);
  const std::string target_index = location_prefix(r.config().params.target_locations.index_location);
  for (const std::string& dir : {target_text, target_index}) {
    if (int error = r.files.directory_write_error(dir)) {
      std::string shown = host_path(dir);
      end_with(r, Problem::kCantWriteDirectory, (shown.empty() ? std::string(".") : shown) + ": " + std::strerror(error));
    }
  }
  const std::string source_text = location_prefix(r.config().params.source_locations.text_location);
  r.source_dir_read_only =
      !r.files.same_directory(source_text, target_text) && r.files.directory_write_error(source_text) != 0;
}

// Slot records hold a text's place in the input text file, and the text
// pointers its place in the target, as offsets below 2 GiB: a text file
// that would reach past them is refused before anything is written.
void refuse_oversized_text(RunState& r) {
  constexpr int64_t kMaxTextFile = 0x7FFFFFFF;
  int64_t length = 0;
  const RunConfig& c = r.config();
  for (const std::string& path : {c.input_text_path, r.regenerating() ? std::string() : c.target_text_path}) {
    if (path.empty()) continue;
    int h = r.files.open(path, OpenMode::read_only);
    if (h < 0) continue;  // a pass says what it cannot open
    length += std::max<int64_t>(r.files.length(h), 0);
    r.files.close(h);
  }
  if (length > kMaxTextFile) end_with(r, Problem::kTextFileTooLarge);
}

void entry(RunState& r) {
  r.platform.hide_cursor();
  refuse_unmapped_drive(r, r.argument_directory);
  const std::optional<ParamBlock> params = read_param_file(r);
  if (!params) {
    ParamBlock shown;
    shown.colours.fill(7);
    r.configure(build_run_config(shown, r.argument_directory));
    end_with(r, Problem::kWorkfileNotFound);
  }
  r.configure(build_run_config(*params, r.argument_directory));
  r.header_template = header_template_of(r.config());
  if (r.observer) r.observer->run_started(r);
  const ParamBlock& p = r.config().params;
  if (!plain_base_name(p.source_locations.base_name) || !plain_base_name(p.target_locations.base_name))
    end_with(r, Problem::kBadBaseName);
  for (const Location* l : run_locations(r)) refuse_unmapped_drive(r, location_prefix(*l));
  lock_textbases(r);
  refuse_case_twins(r);
  undo_stopped_appends(r);
  check_writable_directories(r);
  refuse_oversized_text(r);

  if (r.regenerating()) {
    refuse_foreign_temporary_files(r);
    r.header_template.copy_stamp = r.copy_stamp_override ? *r.copy_stamp_override : make_copy_stamp();
    // A run stopped inside its finish left a whole new set and the backup:
    // the finish is completed instead of starting again.
    if (const std::optional<FileHeader> input = find_interrupted_finish(r)) {
      notice(r, Problem::kCompletingFinish);
      complete_finish(r, TempsavedPlan{}, *input);
      end_run(r, RunOutcome::completed);
    }
    undo_stopped_lost_found(r);
  } else {
    undo_stopped_lost_found(r);
    check_target_text_file(r);
    check_append_targets(r);
    mark_append_targets(r);
    load_keyword_file(r);
  }

  if (!alloc_allowed(r, AllocSite::record_buffer)) fail_no_memory(r);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
}

// The workfile while the run sequence holds it: the way out drops it before
// the locks go, and so does anything else that leaves the sequence.
class WorkfileHold {
 public:
  WorkfileHold(RunState& r, SlotRecords& w) : r_(r), w_(w) { r_.drop_workfile = [this] { drop(); }; }
  WorkfileHold(const WorkfileHold&) = delete;
  WorkfileHold& operator=(const WorkfileHold&) = delete;
  ~WorkfileHold() {
    drop();
    r_.drop_workfile = nullptr;
  }
  void drop() { drop_workfile(r_.files, w_, r_.config().workfile_path); }

 private:
  RunState& r_;
  SlotRecords& w_;
};

}  // namespace

void run_sequence(RunState& r) {
  // Every mode but 'r' appends to the target, so new texts are numbered
  // after the ids its .TPT already holds; numbered from 0 they would take the
  // ids of texts already there. A .TPT shorter than its header holds no ids
  // one could number after.
  ScanResult found;
  if (!r.regenerating()) {
    int h = open_file_or_fail(r, kRowTpt, OpenMode::read_only, 0);
    int64_t length = r.files.seek(h, 0, kSeekEnd);
    r.files.close(h);
    if (length < static_cast<int64_t>(kFileHeaderSize)) end_with(r, Problem::kRegenerateFirst);
    found.last_text_id = last_id_from_tpt_length(length);
  }

  SlotRecords workfile;
  WorkfileHold hold(r, workfile);
  workfile.handle = r.files.open(r.config().workfile_path, OpenMode::create);
  if (workfile.handle < 0) end_with(r, Problem::kCantCreateWorkfile);
  workfile.created = true;

  run_pass1(r, workfile, found);
  const std::vector<uint16_t> renumber_map = renumber_map_of(found.id_table, found.last_text_id);
  if (r.observer) r.observer->ids_numbered(found.id_table, renumber_map);
  const uint32_t estimate = estimate_with_index(found.text_count, found.space_estimate);
  check_space_before_pass2(r, found.text_count, estimate);
  show_scan_summary(r, found.counts());
  if (r.regenerating()) create_file_set(r, found.prologue_block);
  const Pass2Counts indexed = run_pass2(r, workfile, found.last_text_id);
  check_space_before_pass3(r, estimate, indexed.texts);
  show_index_summary(r, indexed.summary);
  run_pass3(r, workfile, found.last_text_id, renumber_map, found.tempsaved, std::move(found.links));
  // What the run leaves out is on the disk before anything of the input goes.
  settle_lost_found(r);

  hold.drop();

  r.opens_before_finish = r.files.opens;
  if (r.regenerating()) {
    finish_regeneration(r, found.tempsaved, found.input.header);
  } else {
    // Its marks, gone, settle what it added to the lost-and-found as well.
    settle_completed_append(r);
    r.lost.settled = true;
  }
}

int main_entry(RunState& r, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vukregen DIRECTORY  (the directory that holds VUK.RGD)\n");
    return 2;
  }
  r.argument_directory = args[0];
  try {
    try {
      entry(r);
      run_sequence(r);
      end_run(r, RunOutcome::completed);
    } catch (const std::bad_alloc&) {
      fail_no_memory(r);
    } catch (const std::exception&) {
      // Nothing else is thrown on purpose; whatever it was, the run still
      // ends the one way, with its workfile removed and the screen restored.
      end_with(r, Problem::kInternalError);
    }
  } catch (const RunEnded&) {
  }
  if (r.observer) r.observer->run_ended(r);
  return 0;
}

}  // namespace vuk
