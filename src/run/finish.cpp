#include "run/finish.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "context/end.h"
#include "context/state.h"
#include "files/lost_found.h"
#include "files/file_set.h"
#include "host/file_layer.h"
#include "run/run.h"

namespace vuk {

namespace {

// Names are handled in batches of at most this many, each from a search of
// its own (a removal that made room searches again).
constexpr size_t kBatchNames = 1024;

// path with what follows its last dot replaced by "*".
std::string all_extensions(const std::string& path) {
  size_t dot = path.find_last_of('.');
  return (dot == std::string::npos ? path + '.' : path.substr(0, dot + 1)) + '*';
}

// Up to kBatchNames names matching pattern, from a new search.
std::vector<std::string> collect_batch(FileLayer& files, const std::string& pattern) {
  std::vector<ListedName> found;
  files.find(pattern, found);
  std::vector<std::string> names;
  for (size_t i = 0; i < found.size() && names.size() < kBatchNames; ++i) names.push_back(std::move(found[i].name));
  return names;
}

// The first 18 bytes of a file; false when it cannot be opened or is shorter.
// unopened, when given, tells whether the file could not be opened.
bool read_header(FileLayer& files, const std::string& path, FileHeader& out, bool* unopened = nullptr) {
  files.last_read_failed = false;
  int h = files.open(path, OpenMode::read_only);
  if (unopened) *unopened = h < 0;
  if (h < 0) return false;
  uint8_t bytes[kFileHeaderSize];
  size_t got = files.read(h, bytes, sizeof bytes);
  files.close(h);
  if (got != sizeof bytes) return false;
  out = decode_file_header(bytes);
  return true;
}

// Flushes every file under the temporary name and the directories that hold
// them, so that the old textbase is touched only once the new one is on the
// disk. A file of this run's copy that cannot be flushed stops the finish
// with the input textbase whole; any other file is passed over, as the
// renaming passes it over.
void make_new_set_durable(RunState& r, const std::string& text_pattern, const std::string& index_pattern) {
  bool ok = true;
  for (const std::string* pattern : {&text_pattern, &index_pattern}) {
    const std::string dir = directory_part(*pattern);
    if (pattern == &index_pattern && r.files.same_directory(dir, directory_part(text_pattern))) break;
    std::vector<ListedName> found;
    if (!r.files.find(*pattern, found)) ok = false;
    for (const ListedName& n : found) {
      const std::string path = dir + n.name;
      FileHeader h;
      if (!r.files.sync_file(path) && read_header(r.files, path, h) && same_copy(h, r.header_template)) ok = false;
    }
    ok = r.files.sync_directory(dir) && ok;
  }
  if (!ok) fail_disk_write(r);
}

}  // namespace

void remove_stale_files(RunState& r, const std::string& pattern, const std::vector<FileLayer::FileId>& keep,
                        const FileHeader& input) {
  const std::string dir = directory_part(pattern);
  // The new files already bear their names when the stale ones go: those
  // this finish moved are named in keep; those a stopped finish moved,
  // when it is completed now, carry its copy stamp.
  const bool stamps_differ = r.completing_finish && r.header_template.copy_stamp != input.copy_stamp;
  for (;;) {
    std::vector<std::string> names = collect_batch(r.files, pattern);
    if (names.empty()) return;
    bool removed = false;
    for (const std::string& name : names) {
      size_t dot = name.find('.');
      std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
      // Letters are compared without regard to case, as the search matched them.
      // The lost-and-found bears the input's header and outlives every run.
      if (same_name_ignoring_case(extension, "BAK") || same_name_ignoring_case(extension, "VU%") ||
          same_name_ignoring_case(extension, "LOF") || same_name_ignoring_case(extension, "LOM"))
        continue;
      std::string path = dir + name;
      const std::optional<FileLayer::FileId> id = r.files.identity(path);
      if (!id || std::find(keep.begin(), keep.end(), *id) != keep.end()) continue;
      FileHeader h;
      if (!read_header(r.files, path, h) || !same_textbase(h, input)) continue;
      if (stamps_differ && same_copy(h, r.header_template)) continue;
      if (r.files.remove(path) == 0) removed = true;
    }
    if (names.size() != kBatchNames || !removed) return;
  }
}

std::vector<FinishMove> plan_moves(Io& r, const std::string& pattern, const std::string& new_base,
                                   const FileHeader& reference) {
  std::vector<FinishMove> moves;
  const std::string dir = directory_part(pattern);
  // A file of the new set not found, or found and not read, would stay
  // under its temporary name while the old one of its name goes as stale:
  // a listing, open or read that fails ends the run, before anything moved.
  std::vector<ListedName> found;
  if (!r.files.find(pattern, found)) end_with(r, Problem::kReadFailed);
  for (const ListedName& n : found) {
    const std::string& name = n.name;
    const std::string old_path = dir + name;
    FileHeader h;
    bool unopened = false;
    if (!read_header(r.files, old_path, h, &unopened)) {
      // A file gone since the listing is no file of the set.
      if (r.files.last_read_failed || (unopened && r.files.kind(old_path) != FileKind::none))
        end_with(r, Problem::kReadFailed);
      continue;
    }
    if (!same_copy(h, reference)) continue;
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    if (same_name_ignoring_case(name.substr(dot + 1), "VU%")) continue;
    moves.push_back(FinishMove{old_path, dir + new_base + name.substr(dot)});
  }
  return moves;
}

namespace {

// Gives every new file its name: over an old file of that name the two are
// swapped, so that the name always leads to a whole file and the old one can
// be put back; where the file system cannot swap, the new file replaces it.
// A step that fails puts back what the earlier ones moved, in reverse, and
// ends the run; the new set then bears its temporary name again.
void move_new_files(Io& r, std::vector<FinishMove>& moves) {
  size_t done = 0;
  bool ok = true;
  for (; done < moves.size(); ++done) {
    FinishMove& m = moves[done];
    const FileKind there = r.files.kind(m.to);
    if (there == FileKind::other) {
      ok = false;  // a directory or a device where a file of the set belongs
      break;
    }
    if (there == FileKind::none) {
      if (r.files.rename_new(m.from, m.to) != 0) {
        ok = false;
        break;
      }
      m.how = FinishMove::moved;
      continue;
    }
    int rc = r.files.exchange(m.from, m.to);
    if (rc == 0) {
      m.how = FinishMove::swapped;
    } else if (rc == -2 && r.files.rename(m.from, m.to) == 0) {
      m.how = FinishMove::replaced;
    } else {
      ok = false;
      break;
    }
  }
  if (ok) return;
  while (done-- > 0) {
    FinishMove& m = moves[done];
    if (m.how == FinishMove::swapped) {
      r.files.exchange(m.from, m.to);
    } else {
      // A new file that replaced an old one goes back too; the old one is lost
      // only where the file system could not swap the names.
      r.files.rename(m.to, m.from);
    }
    m.how = FinishMove::none;
  }
  end_with(r, Problem::kFinishFailed);
}

// The backup: a second name for the input text file, so that the text file
// under its own name stays whole until the new one replaces it. Where the
// file system gives no second names, a copy.
void make_backup(RunState& r) {
  // An old backup's name, in whatever case it bears it, is the new one's.
  const std::string backup = host_path(r.config().backup_path);
  r.files.remove(backup);
  if (r.files.link(r.config().input_text_path, backup) == 0) return;
  int in = r.files.open(r.config().input_text_path, OpenMode::read_only);
  int out = in < 0 ? -1 : r.files.open(backup, OpenMode::create);
  bool ok = out >= 0;
  std::vector<uint8_t> chunk(ok ? 1 << 20 : 0);
  while (ok) {
    size_t got = r.files.read(in, chunk.data(), chunk.size());
    if (got == 0) break;
    ok = r.files.write(out, chunk.data(), got) == got;
  }
  ok = ok && r.files.length(in) == r.files.length(out);
  r.files.close(in);
  r.files.close(out);
  if (ok && r.files.sync_file(backup)) return;
  r.files.remove(backup);
  end_with(r, Problem::kFinishFailed);
}

}  // namespace

void complete_finish(RunState& r, const TempsavedPlan& tempsaved, const FileHeader& input) {
  const std::string text_pattern = all_extensions(build_path(r.config().temporary_locations, kRowText, 0));
  const std::string index_pattern = all_extensions(build_path(r.config().temporary_locations, kRowKey, 0));
  const std::string target_base = file_base_name(r.config().params.target_locations.base_name);
  // One directory however the locations spell it: its files are planned once.
  const bool one_directory = r.files.same_directory(directory_part(index_pattern), directory_part(text_pattern));

  std::vector<FinishMove> moves = plan_moves(r, text_pattern, target_base, r.header_template);
  if (!one_directory) {
    for (FinishMove& m : plan_moves(r, index_pattern, target_base, r.header_template)) {
      // A file the first plan holds already (the index directory a second
      // name of the text directory) moves once.
      const bool planned = std::any_of(moves.begin(), moves.end(),
                                       [&](const FinishMove& p) { return r.files.same_file(p.from, m.from); });
      if (!planned) moves.push_back(std::move(m));
    }
  }
  // The text file last: until it is replaced, the old index files are put
  // back with it whole, and a run killed meanwhile finds the old text file
  // under its name.
  const std::string new_text = build_path(r.config().temporary_locations, kRowText, 0);
  std::stable_partition(moves.begin(), moves.end(),
                        [&](const FinishMove& m) { return !r.files.same_name(m.from, new_text); });
  move_new_files(r, moves);
  // The new set bears its names: what the run added to the lost-and-found stays
  // (a run that made no backup, or completes a stopped one, commits here).
  commit_lost_found(r);

  // What is stale: the old files swapped out under the temporary name (and
  // those a stopped finish swapped out), the tempsaved files taken in
  // (written back into the new set whatever their header said), and the
  // rest of the input textbase in its text directory. The old text file's
  // other name goes last: while it stands beside the backup, a run stopped
  // here is known as one to complete. Files are told apart by what they are
  // on the disk, never by how their names are spelled.
  std::vector<FileLayer::FileId> keep;
  std::vector<std::string> last;
  auto remove_later = [&](const std::string& path) {
    if (r.files.same_file(path, r.config().backup_path)) {
      const bool listed = std::any_of(last.begin(), last.end(), [&](const std::string& p) { return r.files.same_name(p, path); });
      if (!listed) last.push_back(path);
    } else {
      r.files.remove(path);
    }
  };
  auto keep_file = [&](const std::string& path) {
    if (std::optional<FileLayer::FileId> id = r.files.identity(path)) keep.push_back(*id);
  };
  for (const FinishMove& m : moves) keep_file(m.to);
  keep_file(r.config().input_text_path);
  for (const FinishMove& m : moves)
    if (m.how == FinishMove::swapped) remove_later(m.from);
  if (r.header_template.copy_stamp != input.copy_stamp) {
    for (const std::string* pattern : {&text_pattern, &index_pattern}) {
      if (pattern == &index_pattern && one_directory) break;
      for (const std::string& name : collect_batch(r.files, *pattern)) {
        const std::string path = directory_part(*pattern) + name;
        FileHeader h;
        if (read_header(r.files, path, h) && same_copy(h, input)) remove_later(path);
      }
    }
  }
  // A source directory that cannot be written keeps the input textbase as
  // it is: its text file is its own backup.
  if (!r.source_dir_read_only) {
    for (const TempsavedFile& file : tempsaved.files) {
      if (!file.read || file.left) continue;
      const std::string& host = file.host;
      const std::optional<FileLayer::FileId> id = r.files.identity(host);
      if (!id || std::find(keep.begin(), keep.end(), *id) != keep.end()) continue;
      const bool removed = r.files.remove(host) == 0;
      if (r.observer) r.observer->tempsaved_removed(host, removed);
    }
    remove_stale_files(r, all_extensions(r.config().underscore_pattern), keep, input);
    // Regenerated into another name, the input text file is stale too.
    const std::string new_text_name = directory_part(new_text) + target_base + ".VUK";
    if (!r.files.same_name(new_text_name, r.config().input_text_path) &&
        r.files.kind(new_text_name) == FileKind::regular)
      remove_later(r.config().input_text_path);
  }
  for (const std::string& path : last) r.files.remove(path);

  r.files.sync_directory(directory_part(text_pattern));
  if (!one_directory) r.files.sync_directory(directory_part(index_pattern));
  if (!r.source_dir_read_only) r.files.sync_directory(directory_part(r.config().backup_path));
}

std::optional<FileHeader> find_interrupted_finish(RunState& r) {
  if (r.files.kind(r.config().backup_path) != FileKind::regular) return std::nullopt;
  const std::string temp_text = build_path(r.config().temporary_locations, kRowText, 0);
  const std::string target_text = r.config().target_text_path;

  FileHeader input, found;
  const std::string* new_text = nullptr;
  if (r.files.same_file(r.config().backup_path, r.config().input_text_path)) {
    // Nothing renamed yet, or (into another name) the text file renamed and
    // the stale files not yet removed.
    if (read_header(r.files, temp_text, found) && same_textbase(found, r.header_template)) {
      new_text = &temp_text;
    } else if (!r.files.same_name(target_text, r.config().input_text_path) && read_header(r.files, target_text, found) &&
               same_textbase(found, r.header_template)) {
      new_text = &target_text;
    }
    if (!read_header(r.files, r.config().input_text_path, input)) return std::nullopt;
  } else if (r.files.same_file(r.config().backup_path, temp_text)) {
    // The text file swapped with the new one: the old one is under the temporary name.
    if (read_header(r.files, target_text, found) && same_textbase(found, r.header_template)) new_text = &target_text;
    if (!read_header(r.files, r.config().backup_path, input)) return std::nullopt;
  }
  if (!new_text || found.copy_stamp == input.copy_stamp) return std::nullopt;
  r.header_template.copy_stamp = found.copy_stamp;
  r.completing_finish = true;
  return input;
}

void finish_regeneration(RunState& r, const TempsavedPlan& tempsaved, const FileHeader& input) {
  const std::string text_pattern = all_extensions(build_path(r.config().temporary_locations, kRowText, 0));
  const std::string index_pattern = all_extensions(build_path(r.config().temporary_locations, kRowKey, 0));
  make_new_set_durable(r, text_pattern, index_pattern);
  if (!r.source_dir_read_only) {
    make_backup(r);
    if (r.observer)
      r.observer->backup_made(host_path(r.config().input_text_path), host_path(r.config().backup_path), true);
    // With the backup made, a run stopped from here on is completed by the
    // next: what this one added to the lost-and-found stays.
    commit_lost_found(r);
  }
  complete_finish(r, tempsaved, input);
}

}  // namespace vuk
