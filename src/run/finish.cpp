#include "run/finish.h"

#include <cctype>
#include <cstring>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "context/state.h"
#include "files/file_set.h"
#include "host/file_layer.h"
#include "run/run.h"

namespace vuk {

namespace {

bool same_ignoring_case(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Names are handled in batches, so that a directory of any length is worked
// through without growing memory.
constexpr size_t kBatchNames = 1024;

// The pattern's directory part: everything up to and including its last
// backslash or colon ('/' too, for host directories given as they are).
std::string directory_part(const std::string& pattern) {
  size_t cut = pattern.find_last_of("\\:/");
  return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

// path with what follows its last dot replaced by "*".
std::string all_extensions(const std::string& path) {
  size_t dot = path.find_last_of('.');
  return (dot == std::string::npos ? path + '.' : path.substr(0, dot + 1)) + '*';
}

std::string entry_name(const FindEntry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

// Up to kBatchNames names matching pattern, from a new search.
std::vector<std::string> collect_batch(RunState& r, const std::string& pattern) {
  std::vector<std::string> names;
  FindEntry entry;
  if (!find_file(pattern.c_str(), entry)) return names;
  names.push_back(entry_name(entry));
  while (names.size() < kBatchNames && find_file(nullptr, entry)) names.push_back(entry_name(entry));
  return names;
}

// The first 18 bytes of a file; false when it cannot be opened or is shorter.
bool read_header(RunState& r, const std::string& path, FileHeader& out) {
  int h = r.files.open(path, OpenMode::read_only);
  if (h < 0) return false;
  uint8_t bytes[kFileHeaderSize];
  size_t got = r.files.read(h, bytes, sizeof bytes);
  r.files.close(h);
  if (got != sizeof bytes) return false;
  out = decode_file_header(bytes);
  return true;
}

bool same_textbase(const FileHeader& a, const FileHeader& b) {
  return a.magic == b.magic && a.name == b.name && a.marker == b.marker;
}

bool same_copy(const FileHeader& a, const FileHeader& b) { return same_textbase(a, b) && a.copy_stamp == b.copy_stamp; }

bool equals_ignoring_case(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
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
    if (pattern == &index_pattern && dir == directory_part(text_pattern)) break;
    FindEntry entry;
    if (find_file(pattern->c_str(), entry)) {
      do {
        const std::string path = dir + entry_name(entry);
        FileHeader h;
        if (!r.files.sync_file(path) && read_header(r, path, h) && same_copy(h, r.header_template)) ok = false;
      } while (find_file(nullptr, entry));
    }
    ok = r.files.sync_directory(dir) && ok;
  }
  if (!ok) fail_disk_write(r);
}

}  // namespace

void remove_stale_files(RunState& r, const std::string& pattern) {
  const std::string dir = directory_part(pattern);
  for (;;) {
    std::vector<std::string> names = collect_batch(r, pattern);
    if (names.empty()) return;
    bool removed = false;
    for (const std::string& name : names) {
      size_t dot = name.find('.');
      std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
      // Letters are compared without regard to case, as the search matched them.
      if (same_ignoring_case(extension, "BAK") || same_ignoring_case(extension, "VU%")) continue;
      std::string path = dir + name;
      FileHeader h;
      if (!read_header(r, path, h) || !same_textbase(h, r.input_header)) continue;
      if (r.files.remove(path) == 0) removed = true;
    }
    if (names.size() != kBatchNames || !removed) return;
  }
}

void rename_new_files(RunState& r, const std::string& pattern, const std::string& new_base,
                      const FileHeader& reference) {
  const std::string dir = directory_part(pattern);
  for (;;) {
    std::vector<std::string> names = collect_batch(r, pattern);
    if (names.empty()) return;
    bool renamed = false;
    for (const std::string& name : names) {
      std::string old_path = dir + name;
      FileHeader h;
      if (!read_header(r, old_path, h) || !same_copy(h, reference)) continue;
      size_t dot = name.find('.');
      if (dot == std::string::npos) continue;
      if (equals_ignoring_case(name.substr(dot + 1), "VU%")) continue;
      std::string new_path = dir + new_base + name.substr(dot);
      if (r.files.rename(old_path, new_path) == 0) {
        renamed = true;
      } else {
        r.files.remove(new_path);
        if (r.files.rename(old_path, new_path) == 0) renamed = true;
      }
    }
    if (names.size() != kBatchNames || !renamed) return;
  }
}

void finish_regeneration(RunState& r) {
  const std::string text_pattern = all_extensions(build_path(r, kRowText, 0));
  const std::string index_pattern = all_extensions(build_path(r, kRowKey, 0));
  make_new_set_durable(r, text_pattern, index_pattern);

  r.files.remove(r.backup_path);
  r.files.rename(r.input_text_path, r.backup_path);

  // Every tempsaved file taken in has been written back into the new set,
  // whatever its header said.
  for (const std::string& host : r.scanned_tempsaved) r.files.remove(host);
  remove_stale_files(r, all_extensions(r.underscore_pattern));

  const std::string target_base = base_name_of(r.params.target_locations.base_name);
  rename_new_files(r, text_pattern, target_base, r.header_template);
  rename_new_files(r, index_pattern, target_base, r.header_template);

  r.files.sync_directory(directory_part(text_pattern));
  r.files.sync_directory(directory_part(index_pattern));
}

}  // namespace vuk
