#include "textbase.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "files/file_set.h"

namespace vuk::tool {

namespace fs = std::filesystem;

fs::path Textbase::file(int row) const {
  if (row == kRowText && !text_file.empty()) return text_file;
  const FileDesc& d = kFileSetTable[row];
  const fs::path& dir = (d.flags & kInTextLocation) ? text_dir : index_dir;
  return dir / (base + "." + d.extension);
}

fs::path Textbase::tempsaved(char kind, uint16_t number) const {
  auto digits = base36_pair(number);
  return text_dir / (base + "." + kind + digits[0] + digits[1]);
}

Textbase parse_textbase(const std::string& name, const std::string& index_dir) {
  fs::path p(name);
  Textbase tb;
  tb.base = p.filename().string();
  if (tb.base.empty() || tb.base.size() > kBaseNameMax || tb.base.find_first_of(" .") != std::string::npos)
    throw ToolError("the textbase " + name +
                    " must end in a base name of 1 to 8 characters without a space or a dot (dir/LAW)");
  tb.text_dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  tb.index_dir = index_dir.empty() ? tb.text_dir : fs::path(index_dir);
  return tb;
}

Textbase parse_textbase_or_backup(const std::string& name, const std::string& index_dir) {
  fs::path p(name);
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ext != ".BAK") return parse_textbase(name, index_dir);
  Textbase tb = parse_textbase((p.parent_path() / p.stem()).string(), index_dir);
  tb.text_file = p;
  return tb;
}

std::optional<std::vector<uint8_t>> read_bytes_if(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  auto b = read_bytes_if(p);
  if (!b) throw ToolError("cannot read " + p.string());
  return *b;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw ToolError("cannot write " + p.string());
}

std::vector<TempsavedFile> list_tempsaved(const Textbase& tb) {
  std::vector<TempsavedFile> out;
  if (!tb.text_file.empty()) return out;
  std::error_code ec;
  for (char kind : {'$', '_'}) {
    std::vector<TempsavedFile> these;
    std::string prefix = tb.base + "." + kind;
    for (fs::directory_iterator it(tb.text_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() == prefix.size() + 2 && name.compare(0, prefix.size(), prefix) == 0 &&
          it->is_regular_file(ec))
        these.push_back({kind, name.substr(prefix.size()), it->path()});
    }
    std::sort(these.begin(), these.end(), [](auto& a, auto& b) { return a.number < b.number; });
    out.insert(out.end(), these.begin(), these.end());
  }
  return out;
}

}  // namespace vuk::tool
