#include "harness.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vuk::fuzz {

const std::string& scratch_dir() {
  // Never destroyed, so that the exit handler that removes it can still read it.
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vukfuzz.XXXXXX").string();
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
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

ParamBlock scratch_params(char mode) {
  ParamBlock p;
  p.mode = static_cast<uint8_t>(mode);
  p.repair_damaged = 1;
  const std::string& dir = scratch_dir();
  for (LocationSet* s : {&p.source_locations, &p.target_locations}) {
    for (Location* l : {&s->text_location, &s->index_location}) {
      l->directory.fill(0);
      std::memcpy(l->directory.data(), dir.data(), std::min(dir.size(), l->directory.size()));
    }
    s->base_name.fill(0);
    s->base_name[0] = 'F';
    s->base_name[1] = 'Z';
  }
  p.colours.fill(7);
  return p;
}

std::vector<std::vector<uint8_t>> split_input(const uint8_t* data, size_t size, size_t max_parts) {
  static const uint8_t sep[4] = {0xF7, 0xF7, 0xF7, 0xF7};
  std::vector<std::vector<uint8_t>> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (parts.size() < max_parts && i + 4 <= size && std::memcmp(data + i, sep, 4) == 0) {
      parts.emplace_back();
      i += 3;
      continue;
    }
    parts.back().push_back(data[i]);
  }
  return parts;
}

}  // namespace vuk::fuzz
