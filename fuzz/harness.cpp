/*
 * Gives the fuzz targets their common ground: one directory per process, byte-level file access,
 * parameter blocks that point into that directory, and the splitting of an input into pieces. The
 * directory is the shared state: the first call of scratch_dir makes it, and the other functions
 * that need it ask there. prepared_target empties it before and after building its files, so its
 * first call has to come before an input's own files are written. Later calls hand back the stored
 * bytes and touch nothing on disk.
 */
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "files/access_key.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk::fuzz {

namespace {

// VUK_FUZZ_SCRATCH when set (fuzz/run removes it afterwards, also after a
// finding, when no exit handler runs), else /dev/shm, else the temporary directory.
std::filesystem::path scratch_parent() {
  // A variable that is set but empty counts as unset.
  if (const char* set = std::getenv("VUK_FUZZ_SCRATCH"); set != nullptr && *set != 0) return set;
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace

const std::string& scratch_dir() {
  // Never destroyed, so that the exit handler that removes it can still read it.
  static const std::string* dir = [] {
    // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
    std::string tmpl = (scratch_parent() / "vukfuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    auto* made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return made;
  }();
  return *dir;
}

void clear_scratch() {
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  // A missing file and an empty one both come back as no bytes; file_exists tells them apart.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void set_base(LocationSet& s, const char* base) {
  s.base_name.fill(0);
  // Copies at most one byte less than the field holds, so the zero fill always leaves a final 0.
  std::memcpy(s.base_name.data(), base, std::min(std::strlen(base), s.base_name.size() - 1));
}

ParamBlock scratch_params(char mode, const char* base) {
  ParamBlock p;
  p.mode = static_cast<uint8_t>(mode);
  p.repair_damaged = 1;
  const std::string& dir = scratch_dir();
  for (LocationSet* s : {&p.source_locations, &p.target_locations}) {
    for (Location* l : {&s->text_location, &s->index_location}) {
      l->directory.fill(0);
      // Unlike the base name, a directory as long as the field fills it with no closing 0, and a
      // longer one is cut.
      std::memcpy(l->directory.data(), dir.data(), std::min(dir.size(), l->directory.size()));
    }
    set_base(*s, base);
  }
  p.colours.fill(7);
  return p;
}

void choose_keys(ParamBlock& p, unsigned choice) {
  const AccessKey a = {'O', 'l', 'd', 'k', 'e', 'y'};
  const AccessKey b = {'N', 'e', 'w', '7', 0xE4};
  AccessKey c = a;
  c[5] = 'z';
  p.old_key = {};
  p.new_key = {};
  switch (choice) {
    case 1: p.old_key = a; p.new_key = a; break;
    case 2: p.old_key = a; p.new_key = b; break;
    case 3: p.old_key = a; break;
    case 4: p.new_key = b; break;
    case 5: p.old_key = a; p.new_key = c; break;
    default: break;
  }
}

std::vector<std::vector<uint8_t>> split_input(const uint8_t* data, size_t size, size_t max_parts) {
  static const uint8_t sep[4] = {0xF7, 0xF7, 0xF7, 0xF7};
  std::vector<std::vector<uint8_t>> parts(1);
  for (size_t i = 0; i < size; ++i) {
    // Once max_parts pieces exist, further separators stay in the last piece as data: with
    // max_parts 2, A sep B sep C gives A and B sep C. The length test keeps memcmp inside the
    // input.
    if (parts.size() < max_parts && i + 4 <= size && std::memcmp(data + i, sep, 4) == 0) {
      parts.emplace_back();
      // Three here and one from the loop step over the separator. Of five F7 in a row, the fifth
      // starts the next piece.
      i += 3;
      continue;
    }
    parts.back().push_back(data[i]);
  }
  return parts;
}

const std::vector<std::pair<std::string, std::vector<uint8_t>>>& prepared_target() {
  static const auto* files = [] {
    clear_scratch();
    const std::string& dir = scratch_dir();
    test::TextBuilder t("TG");
    t.record(0x72, 1, "First text.", {"Alpha", "Beta"});
    t.record(0x72, 2, "Second text.", {"Beta"});
    t.record(0x72, 3, "Third.");
    write_bytes(dir + "/TG.VUK", t.bytes.data(), t.bytes.size());
    const test::WholeRun r = test::run_whole(dir, scratch_params('r', "TG"), [](MemoryPlatform&, RunState& run) {
      // A fixed stamp, so that the prepared files do not vary with the time of the run.
      run.copy_stamp_override = 0x01020304;
    });
    require(r.outcome == RunOutcome::completed);
    auto* made = new std::vector<std::pair<std::string, std::vector<uint8_t>>>;
    for (const char* ext : {"VUK", "TIX", "TPT", "KEY", "TKY", "FTX", "FKY"}) {
      std::string name = std::string("TG.") + ext;
      if (file_exists(dir + "/" + name)) made->emplace_back(name, read_bytes(dir + "/" + name));
    }
    require(made->size() >= 5);
    clear_scratch();
    return made;
  }();
  return *files;
}

bool with_transfer_threads(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  // Two zero low bits give the one in four. An empty input keeps the start value, which ends in
  // binary 01, and so runs without threads.
  return (h & 3) == 0;
}

}  // namespace vuk::fuzz
