#include "scan/tempsaved.h"

#include <string>
#include <utility>
#include <vector>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "messages/messages.h"
#include "scan/pass1.h"
#include "text/text.h"

namespace vuk {

namespace {

// The scan stops a run at this many files of one kind.
constexpr size_t kMaxTempsavedFiles = 512;

// The DOS-form names of the files the pattern finds, in the order the
// directory search finds them. capped: 512 names end the run with "Too many
// tempsaved files".
std::vector<std::string> enumerate_tempsaved(Io& r, const std::string& pattern, bool capped) {
  std::vector<std::string> names;
  const std::string dir = directory_part(pattern);
  std::vector<ListedName> found;
  // A listing that fails ends the run: a file not listed would be neither
  // carried over nor kept from a file written back under its number.
  if (!r.files.find(pattern, found)) end_with(r, Problem::kReadFailed);
  for (const ListedName& n : found) {
    names.push_back(dir + n.name);
    if (capped && names.size() >= kMaxTempsavedFiles) end_with(r, Problem::kTooManyTempsaved);
  }
  return names;
}

// The number of a tempsaved file name that ends in two base-36 digits, or -1.
int tempsaved_number_of(const std::string& name) {
  if (name.size() < 2) return -1;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
  };
  int hi = digit(name[name.size() - 2]), lo = digit(name[name.size() - 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 36 + lo;
}

// The file as listed, before Pass 1 has done anything with it.
TempsavedFile listed_file(const std::string& path, uint16_t kind_flag) {
  TempsavedFile file;
  file.path = path;
  file.kind = kind_flag;
  file.number = tempsaved_number_of(path);
  return file;
}

}  // namespace

void scan_tempsaved_kind(RunState& r, ScanResult& found, SlotRecords& w, const std::string& pattern, uint16_t kind_flag,
                         TempsavedPlan& plan) {
  std::vector<std::string> names = enumerate_tempsaved(r, pattern, true);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const size_t k = plan.files.size();
    plan.files.push_back(listed_file(*it, kind_flag));
    int h = r.files.open(*it, OpenMode::read_only);
    if (h < 0) {
      // Its text stays in it: the restore takes no number it bears.
      plan.files[k].unopened = true;
      if (r.observer) r.observer->tempsaved_not_scanned(host_path(*it), "cannot be opened");
      continue;
    }
    if (r.observer) r.observer->begin_file(host_path(*it), kind_flag == kFlagFromDollarFile ? '$' : '_');
    int64_t start = check_input_file(r, found.input, h);
    scan_texts(r, found, w, h, start, kind_flag);
    // Nothing after the header: no text to carry over, which the report
    // says rather than leave the file without a fate.
    if (r.observer) {
      const int64_t bytes = r.files.length(h);
      if (bytes >= 0 && bytes <= static_cast<int64_t>(kFileHeaderSize))
        r.observer->tempsaved_no_text(host_path(*it), bytes);
    }
    r.files.close(h);
    plan.files[k].read = true;
    plan.files[k].host = host_path(*it);
  }
}

TempsavedPlan plan_tempsaved(RunState& r, ScanResult& found, SlotRecords& w, bool scan) {
  TempsavedPlan plan;
  const std::pair<const std::string*, uint16_t> kinds[] = {{&r.config().underscore_pattern, kFlagFromUnderscoreFile},
                                                           {&r.config().dollar_pattern, kFlagFromDollarFile}};
  for (const auto& [pattern, kind_flag] : kinds) {
    if (scan) {
      scan_tempsaved_kind(r, found, w, *pattern, kind_flag, plan);
      continue;
    }
    // Listed whole: the 512-file stop is the scan's.
    std::vector<std::string> names = enumerate_tempsaved(r, *pattern, false);
    for (auto it = names.rbegin(); it != names.rend(); ++it) plan.files.push_back(listed_file(*it, kind_flag));
  }
  return plan;
}

}  // namespace vuk
