// The file set of a textbase: the FileSetTable, name building, the base-36
// numbers of numbered files, and the small open, create and write routines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/format.h"
#include "host/file_layer.h"

namespace vuk {

struct Io;
struct RunState;

struct FileDesc {
  const char* extension;
  uint16_t flags;
  uint16_t header_type;
  uint16_t reserved;
};

inline constexpr uint16_t kInTextLocation = 0x0001;
inline constexpr uint16_t kInIndexLocation = 0x0002;
inline constexpr uint16_t kNoLocation = 0x0008;
inline constexpr uint16_t kMarkedRow = 0x0010;
inline constexpr uint16_t kProductNumberBase = 0x0020;
inline constexpr uint16_t kProductBase = 0x0040;
inline constexpr uint16_t kNumberedExtension = 0x0080;
inline constexpr uint16_t kInArgumentDirectory = 0x0200;

enum FileRow : int {
  kRowText = 0,
  kRowTix = 1,
  kRowTpt = 2,
  kRowKey = 3,
  kRowTky = 4,
  kRowFtx = 5,
  kRowFky = 6,
  kRowUnderscore = 7,
  kRowUnderscoreUnused = 8,
  kRowDollar = 9,
  kRowLop = 10,
  kRowOrd = 11,
  kRowBackup = 12,
  kRowWorkfile = 13,
};
inline constexpr int kFileRows = 14;
inline constexpr int16_t kWildcardNumber = -1;

extern const std::array<FileDesc, kFileRows> kFileSetTable;

// The NUL-free DOS-form name of row with number in the textbase of set: its
// text or index location and its base name. Names are held without a length
// limit. A row of the argument directory takes argument_path instead.
std::string build_path(const LocationSet& set, int row, int16_t number);
// The name of a row that lives in the argument directory (kInArgumentDirectory:
// the workfile), under that directory as the command line gave it.
std::string argument_path(const std::string& argument_directory, int row, int16_t number);
// The DOS-form directory part of a location ("C:\TB\", "TB\", "C:", or
// empty), as build_path writes it before a base name.
std::string location_prefix(const Location& location);
// The base name up to its first NUL or space, at most 8 characters.
std::string base_name_of(const std::array<uint8_t, kBaseNameFieldSize>& field);
// The base name as file names bear it: base_name_of in upper case, as DOS
// writes every name; an existing file of another case is found all the same.
std::string file_base_name(const std::array<uint8_t, kBaseNameFieldSize>& field);
// The temporary base name of mode 'r' written into a base_name field: the
// characters before the first NUL or space (at most 8) cut to seven, then '$'.
void make_temporary_base_name(std::array<uint8_t, kBaseNameFieldSize>& base_name);
// The base name the new file set of mode 'r' is written under: the target's
// temporary base name, with '#' in place of its '$' when that is the
// source's own base name in any case ("LAW$" regenerated into "LAW"), so that the new
// set is never created over the input textbase.
std::array<uint8_t, kBaseNameFieldSize> temporary_base_name(const std::array<uint8_t, kBaseNameFieldSize>& target,
                                                            const std::array<uint8_t, kBaseNameFieldSize>& source);

// Two base-36 digits ('0'-'9', 'a'-'z') of number taken as unsigned 16 bits.
std::array<char, 2> base36_pair(uint16_t number);
// Next number of the run's tempsaved files (the first is 1), as two characters.
std::array<char, 2> next_tempsaved_number(RunState& r);

// The files of the set the run writes (RunState::output_locations).
int open_file(RunState& r, int row, OpenMode mode, int16_t number);
// As open_file; a failure ends the run with "Error writing to disk: disk may be full.".
int open_file_or_fail(RunState& r, int row, OpenMode mode, int16_t number);
int create_file(RunState& r, int row, int16_t number);
// Writes count bytes; a short write ends the run with the disk-full message.
void write_all(Io& r, int handle, const void* data, size_t count);
// As write_all, at the file position offset.
void write_all_at(Io& r, int handle, const void* data, size_t count, int64_t offset);

}  // namespace vuk
