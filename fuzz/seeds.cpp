// Writes seed inputs for every fuzz target, in each target's input layout:
//   vukfuzz_seeds OUT [TEXTBASE...]
// TEXTBASE is dir/NAME of a textbase (its text file NAME.VUK, tempsaved files
// NAME._NN and NAME.$NN, and NAME.KEY when there is one). With no textbase,
// only the hand-made damaged seeds are written. Seeds go to OUT/<target>/.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/file_set.h"
#include "harness.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using vuk::fuzz::read_bytes;
using vuk::fuzz::write_bytes;

const Bytes kSeparator = {0xF7, 0xF7, 0xF7, 0xF7};

void put(const fs::path& out, const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(out / target);
  write_bytes((out / target / name).string(), bytes.data(), bytes.size());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The records of a text file from its records start: each from its opener
// up to the next opener, cut after the first 0x00 that follows its head.
std::vector<Bytes> records_of(const Bytes& text) {
  std::vector<Bytes> out;
  size_t start = text.size() > 291 ? 291 : 34;
  std::vector<size_t> openers;
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] == 0xFE) openers.push_back(i);
  for (size_t k = 0; k < openers.size(); ++k) {
    size_t end = k + 1 < openers.size() ? openers[k + 1] : text.size();
    Bytes rec(text.begin() + static_cast<std::ptrdiff_t>(openers[k]), text.begin() + static_cast<std::ptrdiff_t>(end));
    while (rec.size() > 1 && rec[rec.size() - 1] == 0 && rec[rec.size() - 2] == 0) rec.pop_back();
    out.push_back(rec);
  }
  return out;
}

// One textbase's text file and tempsaved files into seeds for each target.
void textbase_seeds(const fs::path& out, const std::string& tag, const Bytes& text, const std::vector<Bytes>& tempsaved,
                    const Bytes& key) {
  put(out, "scanner", tag, text);
  put(out, "judge", tag, text);
  Bytes cut(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() * 2 / 3));
  put(out, "scanner", tag + "-cut", cut);

  Bytes files = text;
  for (const Bytes& t : tempsaved) files = cat({files, kSeparator, t});
  // mode 'r' with repair; mode 'r' with cut-off dates and keys; mode 'a'.
  put(out, "regeneration", tag + "-r", cat({{0, 0, 0, 0, 0, 0, 0, 0}, files}));
  put(out, "regeneration", tag + "-r-dates", cat({{0x12, 0x21, 0x1C, 0x21, 0x1E, 0, 0, 0}, files}));
  put(out, "regeneration", tag + "-a", cat({{0x01, 0, 0, 0, 0, 0, 0, 0}, text}));

  std::vector<Bytes> recs = records_of(text);
  for (size_t k = 0; k < recs.size() && k < 6; ++k) {
    const Bytes& rec = recs[k];
    std::string n = tag + "-" + std::to_string(k);
    put(out, "rebuild", n, cat({{0x04, 0x00, static_cast<uint8_t>(k & 1 ? 0x04 : 0x00)}, rec}));
    put(out, "rebuild", n + "-damaged", cat({{0x25, 0x00, 0x10}, rec}));
    put(out, "index_text", n, cat({{0x00, 0x00, static_cast<uint8_t>(k % 3)}, rec}));
  }
  for (size_t k = 0; k < tempsaved.size(); ++k) {
    if (tempsaved[k].size() <= vuk::kFileHeaderSize) continue;
    Bytes body(tempsaved[k].begin() + vuk::kFileHeaderSize, tempsaved[k].end());
    put(out, "tempsaved", tag + "-" + std::to_string(k), cat({{0x00}, body}));
  }
  if (!key.empty()) put(out, "keyfile", tag, key);
}

// Small damaged files made by hand.
void handmade_seeds(const fs::path& out) {
  using vuk::test::TextBuilder;
  TextBuilder sound("FZ");
  sound.record(0x72, 1, "Plain body.", {"Alpha", "Beta"});
  sound.raw({0xFE, 0x72, 2, 0, 0x06, 1, 2, 0x5F, 10, 20, 30, 0xFF});
  sound.text("Dated");
  sound.raw({0x00});
  // A body with an embedded group holding a link (element 0x22 to id 1).
  sound.raw({0xFE, 0x72, 3, 0, 0xFF, 'x', 0x7B, 0xF1, 0xFE, 0x22, 1, 0, 0xFF, 'y', 0x7D, 0x00});
  // A purged text and a previous version.
  sound.record(0x52, 4, "Purged.", {"Gamma"});
  sound.record(0x92, 1, "Older version.");

  TextBuilder damaged("FZ");
  damaged.raw({0xFE, 0x72, 1, 0, 0x1F, 'a', 0, 0, 'b', 0xFF});  // an empty keyword
  damaged.text("body");
  damaged.raw({0x00});
  damaged.raw({0xFE, 0x72, 2, 0, 0xFF, 'g', 0xFE, 0x22, 1});  // a group cut by the next text
  damaged.raw({0xFE, 0x72, 3, 0, 0xFF, 0x7B, 0x7B, 'z', 0xFF, 0x00});  // brackets left open, stray closer
  damaged.raw({0xFE, 0x72, 0xFE, 0xFF, 0xFF});  // an invalid id
  damaged.raw({0xFE, 0x1F, 'k', 0xFF, 'n', 'o', ' ', 'i', 'd', 0x00});
  damaged.raw({0xFE, 0x72, 5, 0, 0x06, 1});  // a head cut by the end of the file

  Bytes tempsaved_sound = vuk::test::header_bytes(vuk::kFileSetTable[vuk::kRowUnderscore].header_type, "FZ", 0x01020304);
  Bytes tempsaved_damaged = tempsaved_sound;
  const Bytes t1 = {0xFE, 0x72, 1, 0, 0x1F, 'K', 0, 0xFF, 'S', 'a', 'v', 'e', 'd', 0x00};
  const Bytes t2 = {0xFE, 0x72, 9, 0, 0x1F, 'K', 0xFF, 0x7B, 'o', 'p', 'e', 'n', 0xFE};
  tempsaved_sound.insert(tempsaved_sound.end(), t1.begin(), t1.end());
  tempsaved_damaged.insert(tempsaved_damaged.end(), t2.begin(), t2.end());
  textbase_seeds(out, "hand-sound", sound.bytes, {tempsaved_sound}, {});
  textbase_seeds(out, "hand-damaged", damaged.bytes, {tempsaved_damaged, tempsaved_sound}, {});

  // The two ways a regeneration and vuk check once judged a text apart: a
  // keyword element (after a link), and a date element, in a group of a body.
  TextBuilder groups("FZ");
  groups.raw({0xFE, 0x72, 1, 0, 0x06, 14, 3, 15, 10, 15, 0, 0x1F, 'o', 'n', 'e', 0, 0xFF});
  groups.text("a ").raw({0xFC, 0x01, 0xFE, 0x22, 2, 0, 0x1F, 'i', 0, 'j', 0, 0xFF, 'x', 0xFD, 0x00});
  groups.raw({0xFE, 0x72, 2, 0, 0x06, 14, 3, 15, 10, 15, 0, 0xFF});
  groups.text("b ").raw({0xFC, 0x01, 0xFE, 0x06, 20, 5, 16, 11, 12, 14, 0xFF, 'y', 0xFD, 0x00});
  put(out, "judge", "hand-body-groups", groups.bytes);
  put(out, "judge", "hand-sound", sound.bytes);
  put(out, "judge", "hand-damaged", damaged.bytes);

  for (char mode : {'r', 'a', 'x'}) {
    vuk::ParamBlock p = vuk::fuzz::scratch_params(mode);
    p.alt_cutoff_date = 0x2121;
    vuk::fuzz::choose_keys(p, mode == 'r' ? 2 : 0);
    Bytes block(vuk::kParamBlockSize);
    vuk::encode_param_block(p, block.data());
    put(out, "param_block", std::string("mode-") + mode, block);
  }
  Bytes key = vuk::test::header_bytes(vuk::kIndexFileType, "FZ", 0x01020304);
  key.resize(key.size() + 6, 0);
  for (const char* k : {"Alpha", "Rgn_damaged", "Zeta"}) {
    size_t n = std::strlen(k);
    key.insert(key.end(), k, k + n);
    key.resize(key.size() + 4 * ((n + 4) / 4) - n, 0);
  }
  put(out, "keyfile", "hand", key);
  Bytes broken = key;
  broken.resize(broken.size() - 3);
  put(out, "keyfile", "hand-cut", broken);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vukfuzz_seeds OUT [TEXTBASE...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  if (argc == 2) handmade_seeds(out);
  for (int i = 2; i < argc; ++i) {
    fs::path base = argv[i];
    const std::string name = base.filename().string();
    Bytes text = read_bytes(base.string() + ".VUK");
    if (text.empty()) continue;
    std::vector<Bytes> tempsaved;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.parent_path(), ec)) {
      const std::string f = e.path().filename().string();
      if (f.size() == name.size() + 4 && f.compare(0, name.size() + 1, name + ".") == 0 &&
          (f[name.size() + 1] == '_' || f[name.size() + 1] == '$')) {
        tempsaved.push_back(read_bytes(e.path().string()));
      }
    }
    textbase_seeds(out, name, text, tempsaved, read_bytes(base.string() + ".KEY"));
  }
  return 0;
}
