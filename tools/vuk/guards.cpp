/*
 * Both refusal checks turn on what stands on disk now: they return silently when replacement was
 * asked for or the target holds no files, and otherwise throw Refusal with a shortened list of
 * those files.
 */
#include "guards.h"

#include <system_error>

#include "commands.h"
#include "files/file_set.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

// When both exist, the file system decides, so two links to one file match; otherwise the
// absolute, normalized names are compared as text.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

}  // namespace

std::string some_paths(const std::vector<fs::path>& paths, size_t shown) {
  std::string names;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Five paths with shown 3 give "a, b, c and 2 more"; exactly three never reach this branch.
    if (i == shown) {
      names += " and " + std::to_string(paths.size() - shown) + " more";
      break;
    }
    names += (i ? ", " : "") + paths[i].string();
  }
  return names;
}

std::vector<fs::path> files_of_textbase(const Textbase& tb) {
  std::vector<fs::path> found;
  for (int row : {kRowText, kRowTpt, kRowTix, kRowKey, kRowTky, kRowFtx, kRowFky}) {
    std::error_code ec;
    const fs::path p = tb.file(row);
    // symlink_status does not follow links, so a dangling link counts as a file; a directory, even
    // through a link, does not.
    if (fs::exists(fs::symlink_status(p, ec)) && !fs::is_directory(p, ec)) found.push_back(p);
  }
  for (const auto& t : list_tempsaved(tb)) found.push_back(t.path);
  return found;
}

void refuse_replacing(const RegenOptions& o) {
  if (o.append || o.replace) return;
  // Regenerating in place needs no --replace; only the text files are compared.
  if (same_file(o.source.file(kRowText), o.target.file(kRowText))) return;
  std::vector<fs::path> found = files_of_textbase(o.target);
  if (found.empty()) return;
  throw Refusal("the textbase " + (o.target.text_dir / o.target.base).string() +
                " exists and its files would be replaced, its texts without a backup (" + some_paths(found) +
                "); give --replace to replace it");
}

void refuse_overwriting(const Textbase& tb, bool replace) {
  if (replace) return;
  std::vector<fs::path> found = files_of_textbase(tb);
  if (found.empty()) return;
  size_t tempsaved = 0;
  // Tempsaved files come last in found, so some_paths may cut them off: with five others and two
  // tempsaved, both fall under "and 4 more". Hence their own count.
  for (const auto& t : list_tempsaved(tb)) tempsaved += !t.path.empty();
  throw Refusal("the textbase " + (tb.text_dir / tb.base).string() + " exists (" + some_paths(found) + ")" +
                (tempsaved ? ", " + std::to_string(tempsaved) + (tempsaved == 1 ? " tempsaved file" : " tempsaved files") +
                                 " among its files"
                           : std::string()) +
                "; give --replace to replace the whole textbase, its index and tempsaved files included (its "
                ".BAK and .LOF stay)");
}

}  // namespace vuk::tool
