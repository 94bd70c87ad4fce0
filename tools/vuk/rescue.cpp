// vuk report and vuk rescue: a kept report read back.
#include <cstdio>
#include <map>

#include "account.h"
#include "commands.h"
#include "text/codes.h"

namespace vuk::tool {

namespace fs = std::filesystem;

int run_report(const std::string& report, bool verbose) {
  Account a = read_account(report);
  print_account(a, verbose, stdout);
  std::string why;
  int status = account_status(a, why);
  if (status != 0) std::fprintf(stderr, "vuk report: %s\n", why.c_str());
  return status;
}

int run_rescue(const std::string& report, const std::string& out_name, const std::string& from) {
  Account a = read_account(report);
  std::string out = out_name;
  if (out.size() > 4 && (out.compare(out.size() - 4, 4, ".VUK") == 0 || out.compare(out.size() - 4, 4, ".vuk") == 0))
    out.resize(out.size() - 4);
  const fs::path out_path = out + ".VUK";
  if (fs::exists(out_path)) throw ToolError(out_path.string() + " exists; name a new text file");

  std::map<std::string, std::vector<uint8_t>> files;
  auto file = [&](const std::string& p) -> const std::vector<uint8_t>& {
    auto it = files.find(p);
    if (it == files.end()) it = files.emplace(p, read_bytes(p)).first;
    return it->second;
  };

  // The input text file as it lies now: its backup after a completed
  // regeneration, or the file named with --from.
  std::string input;
  for (const TextFate& t : a.texts)
    if (!t.tempsaved) input = from.empty() ? text_now_in(a, t) : from;
  if (input.empty()) input = from;

  std::vector<uint8_t> bytes;
  size_t rescued = 0;
  size_t refused = 0;  // texts whose bytes are not those the report left out
  auto add = [&](const uint8_t* p, size_t n) {
    bytes.insert(bytes.end(), p, p + n);
    // Each text ends with a 0x00 and three more, as a regeneration writes them.
    bytes.insert(bytes.end(), 4, 0x00);
    ++rescued;
  };
  for (const TextFate& t : a.texts) {
    if (t.tempsaved || !t.left_out) continue;
    const std::vector<uint8_t>& f = file(input);
    if (bytes.empty()) {
      size_t start = std::min(records_offset(f), f.size());
      bytes.assign(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(start));
    }
    if (t.at < 0 || static_cast<uint64_t>(t.at) + t.length > f.size()) {
      std::fprintf(stderr, "vuk rescue: %s is shorter than the text at offset %lld; passed over\n", input.c_str(),
                   static_cast<long long>(t.at));
      continue;
    }
    // The bytes that stand there now must be the text the run left out: a
    // report of an earlier run, or a file written since, would rescue
    // something else.
    if (!t.digest.empty()) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(fnv1a64(f.data() + t.at, t.length)));
      if (t.digest != hex) {
        std::fprintf(stderr,
                     "vuk rescue: %s offset %lld, %u bytes: not the text id %u the report left out (its bytes "
                     "differ); passed over\n",
                     input.c_str(), static_cast<long long>(t.at), t.length, t.old_id);
        ++refused;
        continue;
      }
    }
    // A stray 0xFF that ended the text is part of its damage, and goes with it.
    size_t n = t.length;
    if (static_cast<uint64_t>(t.at) + n < f.size() && f[static_cast<size_t>(t.at) + n] == kCloser) ++n;
    add(f.data() + t.at, n);
    std::printf("%s offset %lld, %u bytes, id %u\n", input.c_str(), static_cast<long long>(t.at), t.length, t.old_id);
  }
  for (const TempsavedFate& s : a.tempsaved) {
    if (!s.left_out) continue;
    const std::string held = resolved(a, s.kept_as.empty() ? s.path : s.kept_as);
    auto got = read_bytes_if(held);
    if (!got || got->size() <= kFileHeaderSize) {
      std::fprintf(stderr, "vuk rescue: %s cannot be read; its text is passed over\n", held.c_str());
      continue;
    }
    if (bytes.empty()) {
      auto f = read_bytes_if(input.empty() ? std::string() : input);
      if (!f) throw ToolError("the text file " + input + " the texts came from cannot be read");
      size_t start = std::min(records_offset(*f), f->size());
      bytes.assign(f->begin(), f->begin() + static_cast<std::ptrdiff_t>(start));
    }
    // A tempsaved file holds one text after its header; the restore reads
    // up to 32,767 bytes of it.
    const size_t n = std::min<size_t>(got->size() - kFileHeaderSize, 32767);
    add(got->data() + kFileHeaderSize, n);
    std::printf("%s: tempsaved text, id %u\n", held.c_str(), s.old_id);
  }
  if (rescued == 0) {
    if (refused > 0) return kRefused;
    std::printf("The report names no text that was left out.\n");
    return 0;
  }
  write_bytes(out_path, bytes);
  std::printf("%zu %s written to %s\n", rescued, rescued == 1 ? "text" : "texts", out_path.string().c_str());
  return refused > 0 ? kRefused : 0;
}

}  // namespace vuk::tool
