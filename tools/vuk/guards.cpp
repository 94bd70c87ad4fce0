/*
 * Stops a regeneration that would overwrite a textbase other than its input. It collects the
 * target's existing files and its tempsaved files, and throws with the first three of them named;
 * when there are none the run may go on.
 */
#include "guards.h"

#include <system_error>

#include "commands.h"
#include "files/file_set.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent() needs files that exist; if either is missing, the normalised absolute paths are
  // compared as text instead.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

}  // namespace

void refuse_replacing(const RegenOptions& o) {
  if (o.append || o.replace) return;
  if (same_file(o.source.file(kRowText), o.target.file(kRowText))) return;
  std::vector<fs::path> found;
  for (int row : {kRowText, kRowTpt, kRowTix, kRowKey, kRowTky, kRowFtx, kRowFky}) {
    std::error_code ec;
    if (fs::exists(o.target.file(row), ec)) found.push_back(o.target.file(row));
  }
  for (const auto& t : list_tempsaved(o.target)) found.push_back(t.path);
  if (found.empty()) return;
  std::string names;
  for (size_t i = 0; i < found.size(); ++i) {
    // Five files found give three names and then "and 2 more".
    if (i == 3) {
      names += " and " + std::to_string(found.size() - 3) + " more";
      break;
    }
    names += (i ? ", " : "") + found[i].string();
  }
  throw Refusal("the textbase " + (o.target.text_dir / o.target.base).string() +
                " exists and its files would be replaced, its texts without a backup (" + names +
                "); give --replace to replace it");
}

}  // namespace vuk::tool
