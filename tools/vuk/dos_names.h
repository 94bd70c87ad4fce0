// Names as the textbases' own system wrote them, for the command line of
// vuk: DOS-form names ("C:\TB\LAW", "TB\LAW") through the drive map, and
// file names matched without regard to ASCII case, as a FAT disk or an
// archive shows DOS names in lower or mixed case.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/host_names.h"

namespace vuk::tool {

// The rules vukregen reads names by: ASCII letters compared without regard
// to case, and the drive map's variables.
using vuk::drive_map_given;
using vuk::drive_variable;
using vuk::same_name_ignoring_case;
using vuk::upper_ascii;

// The drive map lives in the environment, one variable a drive:
// VUKREGEN_DRIVE_C=/srv/dos/c makes C: that directory, for vuk's own
// commands and for every vukregen it starts, which inherits it.
// --drive C=DIR (the letter in any case): DIR, made absolute, is put into
// the environment as the directory of drive C. UsageError, naming it, for a
// value that is not LETTER=DIR or a DIR that is not a directory.
void set_drive(const std::string& assignment);
// Makes every drive directory already in the environment absolute, so that
// a run started in another working directory finds the same one.
void settle_drive_environment();

// True when name is written in DOS form: it holds a backslash or starts
// with a drive letter and a colon.
bool is_dos_form(const std::string& name);

// The host directory a DOS-form directory name stands for: the drive
// mapped (or, without any drive map, dropped: C:\TB is /TB), backslashes
// and slashes as separators, "." dropped and ".." folded (never above the
// drive's root), and each component that does not exist as spelled taking
// the spelling of the one name of its directory that equals it without
// regard to case. A name without a drive and not starting with a separator
// is relative to the working directory. UsageError when a drive map is
// given and lacks the drive or its directory is not one; Refusal when a
// component could be either of two names that differ only in case.
std::filesystem::path host_directory(const std::string& dos_dir);

// A DOS-form path split before its last component: the host directory
// (host_directory of the part before) and the last component as written.
struct SplitName {
  std::filesystem::path dir;
  std::string last;
};
SplitName split_dos_name(const std::string& dos_name);

// The entry of dir whose name is name, or, when none is spelled so, the one
// that equals it without regard to case; dir / name when there is neither.
std::filesystem::path find_ignoring_case(const std::filesystem::path& dir, const std::string& name);

// The names of dir that equal name without regard to case (name itself
// among them when it is there), in directory order.
std::vector<std::string> names_like(const std::filesystem::path& dir, const std::string& name);

}  // namespace vuk::tool
