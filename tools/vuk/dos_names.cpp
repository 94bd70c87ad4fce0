/*
 * Resolves DOS-form names to host paths. Drive directories are kept in environment variables:
 * set_drive writes them, settle_drive_environment makes inherited ones absolute, and root_of reads
 * them back when a name is resolved. From that root host_directory_of walks the components,
 * matching each against the disk before it goes on to the next. split_dos_name sends just the part
 * before the last component through this walk, leaving the last one as typed.
 */
#include "dos_names.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/host_names.h"
#include "textbase.h"

extern char** environ;

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDriveVariablePrefix = "VUKREGEN_DRIVE_";

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

char drive_of(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && is_letter(name[0]) ? upper_ascii(name[0]) : 0;
}

// Looks at the entry itself without following a symbolic link, so a dangling link still counts as
// existing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string absolute_dir(const std::string& dir) {
  std::error_code ec;
  std::string s = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) s = dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The root a DOS-form name's components start from: the mapped directory of
// its drive, "/" for a name that starts with a separator (or names a drive
// that no map is given for), or empty for one relative to the working
// directory. rest is the name without its drive; shown is the name as the
// user wrote it, for the messages.
fs::path root_of(const std::string& dos_name, const std::string& shown, std::string& rest) {
  rest = dos_name;
  const char drive = drive_of(dos_name);
  if (drive == 0) return !rest.empty() && is_separator(rest[0]) ? fs::path("/") : fs::path();
  rest.erase(0, 2);
  const std::string variable = drive_variable(drive);
  const char* mapped = std::getenv(variable.c_str());
  // A variable set to the empty string counts as no mapping for the drive.
  if (mapped && *mapped) {
    std::error_code ec;
    if (!fs::is_directory(mapped, ec))
      throw UsageError(std::string("the drive ") + drive + ": of " + shown + " is " + mapped + " (" + variable +
                       "), which is not a directory");
    return fs::path(absolute_dir(mapped));
  }
  if (drive_map_given())
    throw UsageError(std::string("the drive ") + drive + ": of " + shown + " is not in the drive map (give --drive " +
                     drive + "=DIR)");
  // Without a drive map a drive letter is dropped, and "C:LAW" names the
  // drive's current directory, which is its root here.
  return fs::path("/");
}

}  // namespace

void set_drive(const std::string& assignment) {
  if (assignment.size() < 3 || !is_letter(assignment[0]) || assignment[1] != '=')
    throw UsageError("--drive " + assignment + ": give a drive letter and its directory, as C=DIR");
  const std::string dir = assignment.substr(2);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw UsageError("--drive " + assignment + ": " + dir + " is not a directory");
  // The final 1 overwrites, so a later --drive for the same letter, or one given over an inherited
  // variable, wins.
  setenv(drive_variable(assignment[0]).c_str(), absolute_dir(dir).c_str(), 1);
}

void settle_drive_environment() {
  const size_t n = std::strlen(kDriveVariablePrefix);
  // Collected first and set after the walk, because setenv may move or change the environ array
  // being walked.
  std::vector<std::pair<std::string, std::string>> relative;
  for (char** e = environ; e && *e; ++e) {
    const char* v = *e;
    if (std::strncmp(v, kDriveVariablePrefix, n) != 0 || !is_letter(v[n]) || v[n + 1] != '=') continue;
    const std::string dir = v + n + 2;
    if (!dir.empty() && dir[0] != '/') relative.emplace_back(std::string(v, n + 1), dir);
  }
  for (const auto& [variable, dir] : relative) setenv(variable.c_str(), absolute_dir(dir).c_str(), 1);
}

// A forward slash alone does not make a name DOS form: "TB/LAW" is not, "TB\LAW" and "C:LAW" are.
bool is_dos_form(const std::string& name) { return name.find('\\') != std::string::npos || drive_of(name) != 0; }

std::vector<std::string> names_like(const fs::path& dir, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  // A directory that cannot be read ends the loop without an error, leaving the names found so
  // far, possibly none.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (same_name_ignoring_case(entry, name)) found.push_back(std::move(entry));
  }
  return found;
}

// Never refuses: among several entries differing only in case it takes the first in directory
// order, where host_directory_of throws.
fs::path find_ignoring_case(const fs::path& dir, const std::string& name) {
  const fs::path spelled = dir / name;
  if (entry_exists(spelled)) return spelled;
  std::vector<std::string> like = names_like(dir, name);
  return like.empty() ? spelled : dir / like.front();
}

namespace {

fs::path host_directory_of(const std::string& dos_dir, const std::string& shown) {
  std::string rest;
  const fs::path root = root_of(dos_dir, shown, rest);
  // The components settled so far, in their spelling on disk. "C:\TB\..\LAW" pushes TB, pops it
  // and ends with LAW alone.
  std::vector<std::string> parts;
  auto path_of = [&] {
    fs::path p = root;
    for (const std::string& part : parts) p /= part;
    return p;
  };
  size_t at = 0;
  // Ends once at passes rest.size(); the empty parts that leading, doubled or trailing separators
  // give are skipped below.
  while (at <= rest.size()) {
    size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Above a root is that root; only a relative name climbs further.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (root.empty()) parts.push_back(part);
      continue;
    }
    // Rebuilt for each component, since the lookup needs the parents as they are spelled on disk.
    const fs::path here = path_of();
    if (!entry_exists(here / part)) {
      std::vector<std::string> like = names_like(here, part);
      // Reached only when no entry has the exact spelling, so an exact match is never ambiguous.
      // With no match at all the part stays as written.
      if (like.size() >= 2)
        throw Refusal("in " + shown + ", " + part + " could be " + (here / like[0]).string() + " or " +
                      (here / like[1]).string() + ", which differ only in case");
      if (like.size() == 1) part = like[0];
    }
    parts.push_back(std::move(part));
  }
  fs::path p = path_of();
  return p.empty() ? fs::path(".") : p;
}

}  // namespace

fs::path host_directory(const std::string& dos_dir) { return host_directory_of(dos_dir, dos_dir); }

SplitName split_dos_name(const std::string& dos_name) {
  size_t cut = dos_name.find_last_of("\\/");
  // "C:LAW": the last component follows the drive.
  if (cut == std::string::npos && drive_of(dos_name) != 0) cut = 1;
  if (cut == std::string::npos) return {fs::path("."), dos_name};
  // The separator stays with the directory part: "\LAW" splits into "\" and "LAW", and "\"
  // resolves to the root, where an empty string would mean the working directory.
  return {host_directory_of(dos_name.substr(0, cut + 1), dos_name), dos_name.substr(cut + 1)};
}

}  // namespace vuk::tool
