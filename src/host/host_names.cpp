/*
 * Turns DOS-form names into host paths in two stages, and matches DOS wildcards. The first stage
 * works on text alone: lexical_host_path looks the drive letter up in the environment and folds
 * the rest. The second, host_path, walks that result down the disk, and where a component is
 * missing as spelled it scans the directory for a name equal but for ASCII case.
 * case_twins_on_path makes a similar walk to find two such names side by side. Nothing is cached,
 * so the environment and the directories are read afresh on each call.
 */
#include "host/host_names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace vuk {

namespace {

constexpr const char* kDriveVariablePrefix = "VUKREGEN_DRIVE_";

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// lstat does not follow a final symbolic link, so a dangling link counts as existing and keeps its
// spelling.
bool exists(const std::string& host) {
  struct stat st;
  return ::lstat(host.empty() ? "." : host.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

// The names of a directory that equal name without regard to case, the
// name itself included when it is there.
std::vector<std::string> names_like(const std::string& dir, const std::string& name) {
  // A directory that cannot be opened gives an empty list, which callers treat like one without a
  // match.
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    if (same_name_ignoring_case(e->d_name, name)) found.emplace_back(e->d_name);
  }
  ::closedir(d);
  return found;
}

bool is_search(const std::string& component) { return component.find_first_of("*?") != std::string::npos; }

// A lexical host path split into its components; absolute when it starts at the root.
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> parts;
};

SplitPath split(const std::string& lexical) {
  SplitPath s;
  s.absolute = !lexical.empty() && lexical[0] == '/';
  size_t at = 0;
  // Empty pieces are skipped, so "/a//b/" gives a and b. The last piece sets at to size + 1, which
  // ends the loop.
  while (at <= lexical.size()) {
    size_t end = lexical.find('/', at);
    if (end == std::string::npos) end = lexical.size();
    if (end > at) s.parts.push_back(lexical.substr(at, end - at));
    at = end + 1;
  }
  return s;
}

}  // namespace

// Independent of the locale: bytes outside a to z, such as those of UTF-8 letters, pass unchanged.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string name) {
  for (char& c : name) c = upper_ascii(c);
  return name;
}

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  return true;
}

std::string drive_variable(char letter) { return std::string(kDriveVariablePrefix) + upper_ascii(letter); }

std::optional<std::string> mapped_drive(char letter) {
  if (!is_letter(letter)) return std::nullopt;
  const char* dir = std::getenv(drive_variable(letter).c_str());
  // A variable set to nothing counts as no mapping.
  if (!dir || !*dir) return std::nullopt;
  return std::string(dir);
}

bool drive_map_given() {
  const size_t n = std::strlen(kDriveVariablePrefix);
  // The tests run left to right and stop at the terminating zero, so a short entry is not read
  // past its end.
  for (char** e = environ; e && *e; ++e) {
    const char* v = *e;
    // VUKREGEN_DRIVE_X=..., X a letter, with a value
    if (std::strncmp(v, kDriveVariablePrefix, n) == 0 && is_letter(v[n]) && v[n + 1] == '=' && v[n + 2] != 0) return true;
  }
  return false;
}

char drive_of(const std::string& dos_name) {
  if (dos_name.size() >= 2 && dos_name[1] == ':' && is_letter(dos_name[0])) return dos_name[0];
  return 0;
}

namespace {

std::string fold(const std::string& dos_name);

}  // namespace

std::string lexical_host_path(const std::string& dos_name) {
  if (char drive = drive_of(dos_name)) {
    if (std::optional<std::string> dir = mapped_drive(drive)) {
      // The drive's root is the mapped directory: ".." stops there, and
      // "C:LAW.VUK" (the drive's current directory) is at its root.
      const std::string within = fold("/" + dos_name.substr(2));
      const std::string root = fold(*dir);
      if (within == "/") return root;
      // A drive mapped to "." folds to an empty root; dropping the slash keeps "/LAW.VUK" relative
      // instead of pointing at the host's root.
      if (root.empty()) return within.substr(1);  // the current directory
      return root == "/" ? within : root + within;
    }
    return fold(dos_name.substr(2));
  }
  return fold(dos_name);
}

namespace {

std::string fold(const std::string& dos_name) {
  std::string s = dos_name;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  SplitPath in = split(s);
  std::vector<std::string> out;
  for (std::string& part : in.parts) {
    if (part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled. In a relative name a leading ".." stays, so "a/../../b"
      // becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      if (in.absolute) continue;  // above the root is the root
    }
    out.push_back(std::move(part));
  }
  std::string path = in.absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) path += '/';
    path += out[i];
  }
  return path;
}

}  // namespace

std::string host_path(const std::string& dos_name) {
  const std::string lexical = lexical_host_path(dos_name);
  if (lexical.empty() || exists(lexical)) return lexical;
  const SplitPath s = split(lexical);
  std::string path = s.absolute ? "/" : "";
  // Once false it stays false: the remaining components are appended as spelled, without looking
  // at the disk.
  bool found = true;
  for (const std::string& part : s.parts) {
    if (found && part != ".." && !is_search(part) && !exists(join(path, part))) {
      std::vector<std::string> like = names_like(path, part);
      // With only "tb" on disk, "TB" becomes "tb", and the next component is then looked up inside
      // "tb".
      if (like.size() == 1) {
        path = join(path, like[0]);
        continue;
      }
      found = false;  // nothing of that name, or two to choose between
    }
    path = join(path, part);
  }
  return path;
}

std::optional<std::pair<std::string, std::string>> case_twins_on_path(const std::string& dos_name) {
  const SplitPath s = split(lexical_host_path(dos_name));
  std::string path = s.absolute ? "/" : "";
  for (const std::string& part : s.parts) {
    if (part == ".." || is_search(part)) {
      path = join(path, part);
      continue;
    }
    std::vector<std::string> like = names_like(path, part);
    // The pair comes in the order readdir gives, which is not sorted.
    if (like.size() >= 2) return std::make_pair(join(path, like[0]), join(path, like[1]));
    if (like.empty()) return std::nullopt;
    // Continues with the spelling on disk, since the next directory can be opened only by its real
    // name.
    path = join(path, like[0]);
  }
  return std::nullopt;
}

namespace {

// The name split into its name and extension, when it fits 8.3.
bool split_8_3(const std::string& name, std::string& base, std::string& ext) {
  size_t dot = name.find('.');
  base = name.substr(0, dot);
  ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  // Catches a second dot that the length test lets through: "A.B.C" has the three-character
  // extension "B.C".
  return ext.find('.') == std::string::npos;
}

// One part (name or extension) of width n: the pattern expands to n
// places, * filling the rest with ?; the name is padded with blanks, which
// only ? matches.
bool match_part(const std::string& pattern, const std::string& name, size_t n) {
  std::string tpl(n, ' ');
  for (size_t i = 0; i < n && i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      std::fill(tpl.begin() + static_cast<long>(i), tpl.end(), '?');
      break;
    }
    tpl[i] = pattern[i];
  }
  std::string padded = name;
  // Only pads: split_8_3 has already limited the name's parts to 8 and 3.
  padded.resize(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    if (tpl[i] == '?') continue;
    if (upper_ascii(tpl[i]) != upper_ascii(padded[i])) return false;
  }
  return true;
}

}  // namespace

bool dos_wildcard_match(const std::string& pattern, const std::string& name) {
  std::string base, ext, pbase, pext;
  if (name.empty() || name[0] == '.' || !split_8_3(name, base, ext)) return false;
  size_t dot = pattern.find('.');
  pbase = pattern.substr(0, dot);
  // A pattern without a dot has a blank extension, so "*" matches "LAW" but not "LAW.VUK"; "*.*"
  // matches both.
  pext = dot == std::string::npos ? std::string() : pattern.substr(dot + 1);
  if (pext.find('.') != std::string::npos) return false;
  return match_part(pbase, base, 8) && match_part(pext, ext, 3);
}

std::string directory_part(const std::string& dos_name) {
  size_t cut = dos_name.find_last_of("\\:/");
  // The separator is kept so a file name can be appended directly: "C:LAW.VUK" gives "C:", and
  // "C:\TB\LAW.VUK" gives "C:\TB\".
  return cut == std::string::npos ? std::string() : dos_name.substr(0, cut + 1);
}

}  // namespace vuk
