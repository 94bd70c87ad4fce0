#include "files/file_set.h"

#include <cstdio>
#include <utility>

#include "context/end.h"
#include "context/state.h"

namespace vuk {

// build_path indexes this table by row number, so the order here must match the row constants; a
// row outside it throws from at().
const std::array<FileDesc, kFileRows> kFileSetTable = {{
    {"VUK", 0x0001, 0x0200, 0},
    {"TIX", 0x0002, 0x0101, 0},
    {"TPT", 0x0002, 0x0101, 0},
    {"KEY", 0x0002, 0x0101, 0},
    {"TKY", 0x0002, 0x0101, 0},
    {"FTX", 0x0002, 0x0200, 0},
    {"FKY", 0x0002, 0x0200, 0},
    {"_", 0x0091, 0x0101, 0},
    {"_", 0x0081, 0x0101, 0},
    {"$", 0x0081, 0x0101, 0},
    {"LOP", 0x0002, 0x0200, 0},
    {"ORD", 0x0002, 0x0101, 0},
    {"BAK", 0x0001, 0x0200, 0},
    {"rg$", 0x0240, 0x0000, 0},
}};

std::string location_prefix(const Location& location) {
  std::string out;
  if (location.drive != 0) {
    out += static_cast<char>(location.drive);
    out += ':';
  }
  size_t copied = 0;
  for (uint8_t c : location.directory) {
    if (c == 0 || c == ' ') break;
    out += static_cast<char>(c);
    ++copied;
  }
  // A drive without a directory stays "C:", the current directory of that drive; a backslash there
  // would make it the root. Drive C with directory TEXTS gives "C:TEXTS\".
  if (copied > 0 && out.back() != '\\') out += '\\';
  return out;
}

std::string base_name_of(const std::array<uint8_t, kBaseNameFieldSize>& field) {
  std::string out;
  for (size_t i = 0; i < kBaseNameMax; ++i) {
    uint8_t c = field[i];
    if (c == 0 || c == ' ') break;
    out += static_cast<char>(c);
  }
  return out;
}

std::string file_base_name(const std::array<uint8_t, kBaseNameFieldSize>& field) {
  return upper_ascii(base_name_of(field));
}

void make_temporary_base_name(std::array<uint8_t, kBaseNameFieldSize>& base) {
  size_t n = 0;
  while (n < kBaseNameMax && base[n] != 0 && base[n] != ' ') ++n;
  // A short name grows by the '$', NOTES to NOTES$. From seven characters on it goes at index 7,
  // so MYNOTES1 becomes MYNOTES$ and stays within eight.
  if (n <= 6) {
    base[n] = '$';
    base[n + 1] = 0;
  } else {
    base[7] = '$';
    base[8] = 0;
  }
}

std::array<uint8_t, kBaseNameFieldSize> temporary_base_name(const std::array<uint8_t, kBaseNameFieldSize>& target,
                                                            const std::array<uint8_t, kBaseNameFieldSize>& source) {
  std::array<uint8_t, kBaseNameFieldSize> name = target;
  make_temporary_base_name(name);
  // With target NOTES and source NOTES$ the temporary name would be the source's own, so it
  // becomes NOTES#. The search runs from the end, which leaves an earlier '$' in the name alone.
  if (same_name_ignoring_case(base_name_of(name), base_name_of(source))) {
    for (size_t i = kBaseNameMax; i-- > 0;) {
      if (name[i] == '$') {
        name[i] = '#';
        break;
      }
    }
  }
  return name;
}

// The high digit comes first and letters are lower case: 47 is 1 * 36 + 11, which gives "1b".
std::array<char, 2> base36_pair(uint16_t number) {
  auto digit = [](unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); };
  unsigned hi = (number / 36u) % 36u;  // numbers above 1295 wrap; none reaches here
  return {digit(hi), digit(number % 36u)};
}

std::array<char, 2> next_tempsaved_number(RunState& r) {
  // Counts up before use, so a run that starts from 0 hands out "01" first.
  ++r.tempsaved_number;
  return base36_pair(r.tempsaved_number);
}

namespace {

// The name of row with number after the directory part prefix.
std::string name_in(std::string out, const std::array<uint8_t, kBaseNameFieldSize>& base_name, int row,
                    int16_t number) {
  const FileDesc& d = kFileSetTable.at(static_cast<size_t>(row));
  if (d.flags & (kProductNumberBase | kProductBase)) {
    out += "VUK";
    if (d.flags & kProductNumberBase) {
      if (number == kWildcardNumber) {
        out += '*';
      } else {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05d", static_cast<int>(number));
        out += digits;
      }
    }
  } else {
    out += file_base_name(base_name);
  }
  out += '.';
  out += d.extension;
  if (d.flags & kNumberedExtension) {
    if (number == kWildcardNumber) {
      out += "??";
    } else {
      auto pair = base36_pair(static_cast<uint16_t>(number));
      out += pair[0];
      out += pair[1];
    }
  }
  return out;
}

}  // namespace

std::string build_path(const LocationSet& set, int row, int16_t number) {
  const FileDesc& d = kFileSetTable.at(static_cast<size_t>(row));
  std::string prefix;
  if (!(d.flags & (kNoLocation | kInArgumentDirectory))) {
    if (d.flags & kInTextLocation) {
      prefix = location_prefix(set.text_location);
    } else if (d.flags & kInIndexLocation) {
      prefix = location_prefix(set.index_location);
    }
  }
  return name_in(std::move(prefix), set.base_name, row, number);
}

std::string argument_path(const std::string& argument_directory, int row, int16_t number) {
  std::string prefix = argument_directory;
  if (!prefix.empty() && prefix.back() != '\\') prefix += '\\';
  return name_in(std::move(prefix), {}, row, number);
}

int open_file(RunState& r, int row, OpenMode mode, int16_t number) {
  return r.files.open(build_path(r.config().output_locations(), row, number), mode);
}

int open_file_or_fail(RunState& r, int row, OpenMode mode, int16_t number) {
  int h = open_file(r, row, mode, number);
  if (h < 0) fail_disk_write(r);
  return h;
}

int create_file(RunState& r, int row, int16_t number) {
  return r.files.open(build_path(r.config().output_locations(), row, number), OpenMode::create);
}

void write_all(Io& r, int handle, const void* data, size_t count) {
  if (r.files.write(handle, data, count) != count) fail_disk_write(r);
}

void write_all_at(Io& r, int handle, const void* data, size_t count, int64_t offset) {
  if (r.files.write_at(handle, data, count, offset) != count) fail_disk_write(r);
}

}  // namespace vuk
