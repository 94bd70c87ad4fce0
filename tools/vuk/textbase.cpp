#include "textbase.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "dos_names.h"
#include "files/file_set.h"
#include "host/file_layer.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

// BASE.EXT, the extension in any case, such as .VUK or .bak.
bool has_extension(const std::string& name, const char* ext) {
  // The length test demands at least one character before the dot: A.VUK passes (5 > 4), but a
  // bare .VUK does not and would leave an empty base.
  const size_t n = std::strlen(ext);
  return name.size() > n + 1 && name[name.size() - n - 1] == '.' &&
         same_name_ignoring_case(name.substr(name.size() - n), ext);
}

// The textbase's files are BASE.anything, the base in any case.
bool names_a_file_of(const std::string& name, const std::string& base) {
  return name.size() > base.size() + 1 && name[base.size()] == '.' &&
         same_name_ignoring_case(name.substr(0, base.size()), base);
}

// Two files of the textbase whose names differ only in case would each be
// the file the name means: vuk does not choose between them.
void refuse_case_twins(const Textbase& tb) {
  std::vector<fs::path> dirs = {tb.text_dir};
  std::error_code ec;
  // equivalent fails when a directory does not exist and then returns false, so the spelling of
  // the two paths decides instead.
  if (!fs::equivalent(tb.text_dir, tb.index_dir, ec) && tb.text_dir != tb.index_dir) dirs.push_back(tb.index_dir);
  for (const fs::path& dir : dirs) {
    std::map<std::string, std::string> seen;  // upper-case name, name as found
    // A directory that cannot be opened sets ec and gives no entries, so a textbase not yet
    // created passes.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!names_a_file_of(name, tb.base)) continue;
      // With law.vuk and LAW.VUK both keys are LAW.VUK: the second emplace fails and leaves the
      // first name in at->second for the message.
      auto [at, fresh] = seen.emplace(upper_ascii(name), name);
      if (!fresh)
        throw Refusal("the files " + (dir / at->second).string() + " and " + (dir / name).string() +
                      " differ only in the case of their names, and either could be the textbase's; "
                      "rename or remove one");
    }
  }
}

Textbase parse(const std::string& name, const std::string& index_dir, bool backup) {
  fs::path dir;
  std::string last;
  if (is_dos_form(name)) {
    SplitName s = split_dos_name(name);
    dir = s.dir;
    last = s.last;
  } else {
    fs::path p(name);
    last = p.filename().string();
    dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  }
  Textbase tb;
  tb.text_dir = dir;
  tb.index_dir = index_dir.empty() ? dir : directory_argument(index_dir);
  // The backup and the lost-and-found are text files of the textbase's own.
  const bool bak = backup && (has_extension(last, "BAK") || has_extension(last, "LOF"));
  tb.base = has_extension(last, "VUK") || bak ? last.substr(0, last.size() - 4) : last;
  if (tb.base.empty() || tb.base.size() > kBaseNameMax || tb.base.find_first_of(" .") != std::string::npos)
    throw ToolError("the textbase " + name +
                    " must end in a base name of 1 to 8 characters without a space or a dot (dir/LAW or "
                    "dir/LAW.VUK)");
  if (bak) tb.text_file = find_ignoring_case(dir, last);
  refuse_case_twins(tb);
  return tb;
}

}  // namespace

fs::path Textbase::file(int row) const {
  if (row == kRowText && !text_file.empty()) return text_file;
  const FileDesc& d = kFileSetTable[row];
  const fs::path& dir = (d.flags & kInTextLocation) ? text_dir : index_dir;
  return find_ignoring_case(dir, base + "." + d.extension);
}

fs::path Textbase::tempsaved(char kind, uint16_t number) const {
  auto digits = base36_pair(number);
  return find_ignoring_case(text_dir, base + "." + kind + digits[0] + digits[1]);
}

std::string Textbase::base_on_disk() const {
  const fs::path text = file(kRowText);
  const std::string name = text.filename().string();
  std::error_code ec;
  // The name test ensures that the text file's name is longer than the base, so the cut below
  // yields the base in the disk's spelling.
  if (!fs::exists(text, ec) || !names_a_file_of(name, base)) return base;
  return name.substr(0, base.size());
}

Textbase parse_textbase(const std::string& name, const std::string& index_dir) {
  return parse(name, index_dir, false);
}

Textbase parse_textbase_or_backup(const std::string& name, const std::string& index_dir) {
  return parse(name, index_dir, true);
}

fs::path directory_argument(const std::string& dir) { return is_dos_form(dir) ? host_directory(dir) : fs::path(dir); }

FileLayer& tool_files() {
  static FileLayer files;
  return files;
}

std::string layer_path(const fs::path& p) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
  if (ec) return p.string();
  return (dir / p.filename()).string();
}

namespace {

// A handle on the regular file p, or -1. A name that is not there as
// spelled is not looked for in another case: the layer would take the one
// name that differs from it only so.
int open_regular(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return -1;
  return tool_files().open(layer_path(p), OpenMode::read_only);
}

}  // namespace

std::optional<std::vector<uint8_t>> read_bytes_if(const fs::path& p) {
  FileLayer& files = tool_files();
  const int h = open_regular(p);
  if (h < 0) return std::nullopt;
  // Read to the end, not to the length: the file may have grown since.
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> bytes;
  const int64_t length = files.length(h);
  bytes.reserve((length > 0 ? static_cast<size_t>(length) : 0) + kChunk);
  for (;;) {
    const size_t had = bytes.size();
    bytes.resize(had + kChunk);
    const size_t got = files.read(h, bytes.data() + had, kChunk);
    bytes.resize(had + got);
    if (got < kChunk) break;
  }
  const bool failed = files.last_read_failed;
  files.close(h);
  if (failed) return std::nullopt;
  return bytes;
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  auto b = read_bytes_if(p);
  if (!b) throw ToolError("cannot read " + p.string());
  return *b;
}

bool read_start(const fs::path& p, uint8_t* out, size_t n) {
  FileLayer& files = tool_files();
  const int h = open_regular(p);
  if (h < 0) return false;
  const bool whole = files.read(h, out, n) == n;
  files.close(h);
  return whole;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  FileLayer& files = tool_files();
  const int h = files.open(layer_path(p), OpenMode::create);
  const bool ok = h >= 0 && files.write(h, bytes.data(), bytes.size()) == bytes.size();
  files.close(h);
  if (!ok) throw ToolError("cannot write " + p.string());
}

std::vector<TempsavedFile> list_tempsaved(const Textbase& tb) {
  std::vector<TempsavedFile> out;
  if (!tb.text_file.empty()) return out;
  std::error_code ec;
  for (char kind : {'$', '_'}) {
    std::vector<TempsavedFile> these;
    const std::string prefix = tb.base + "." + kind;
    for (fs::directory_iterator it(tb.text_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Exactly two characters must follow the kind: LAW._01 is listed, LAW._001 is not.
      if (name.size() == prefix.size() + 2 && same_name_ignoring_case(name.substr(0, prefix.size()), prefix) &&
          it->is_regular_file(ec))
        these.push_back({kind, name.substr(prefix.size()), it->path()});
    }
    // Numbers are base-36 digits, which a FAT disk may show in either case.
    std::sort(these.begin(), these.end(),
              [](auto& a, auto& b) { return upper_ascii(a.number) < upper_ascii(b.number); });
    out.insert(out.end(), these.begin(), these.end());
  }
  return out;
}

}  // namespace vuk::tool
