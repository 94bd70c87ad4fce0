// How the DOS-form names the program builds ("C:\TB\LAW.VUK") become host
// paths, as the system the textbases come from would read them: a drive is
// a directory of the drive map (or nothing), "." and "x\.." are folded, and
// a name that does not exist as spelled is matched without regard to case.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vuk {

// The drive map: VUKREGEN_DRIVE_C=/srv/dos/c makes C: that directory. The
// host directory of drive letter (any case), or nullopt when it has none.
std::optional<std::string> mapped_drive(char letter);
// True when the environment holds a drive map at all (one variable or more).
bool drive_map_given();
// The name of the variable that maps letter: "VUKREGEN_DRIVE_C".
std::string drive_variable(char letter);

// The drive letter a DOS-form name starts with ("C:..."), or 0.
char drive_of(const std::string& dos_name);

// dos_name with its drive mapped (or dropped when the map lacks it),
// backslashes turned into '/', empty and "." components dropped and each
// "x/.." folded, without a look at the disk. A name that is not absolute
// stays relative to the current directory; the current directory itself
// is "".
std::string lexical_host_path(const std::string& dos_name);

// lexical_host_path, then each component that does not exist as spelled
// takes the spelling of the one name of its directory that equals it
// without regard to case. Components holding '*' or '?' (a search) and
// those below a missing one stay as spelled.
std::string host_path(const std::string& dos_name);

// Two names of one directory that differ only in case and that host_path
// would have to choose between for a component of dos_name (both as host
// paths); nullopt when every component is found at most once.
std::optional<std::pair<std::string, std::string>> case_twins_on_path(const std::string& dos_name);

// An ASCII letter in upper case; any other character as it is.
char upper_ascii(char c);
// name with its ASCII letters in upper case: the form in which names that
// differ only in case are one.
std::string upper_ascii(std::string name);

// ASCII letters compared without regard to case, as DOS compares names.
bool same_name_ignoring_case(const std::string& a, const std::string& b);

// DOS wildcard match of a file name against a pattern, without regard to
// case: name and extension (after the first dot) are matched separately,
// ? matches one character or nothing at the end, * the rest. A name that is
// not 8 characters, a dot and 3 at most never matches.
bool dos_wildcard_match(const std::string& pattern, const std::string& name);

// The directory part of a DOS-form name: everything up to and including
// its last backslash or colon ('/' too, for host directories given as they
// are); "" for a name in the current directory.
std::string directory_part(const std::string& dos_name);

}  // namespace vuk
