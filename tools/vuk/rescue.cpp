// vuk report and vuk rescue: a kept report read back, and the texts a run
// left out taken out again, from a report or from a lost-and-found.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "account.h"
#include "commands.h"
#include "dos_names.h"
#include "host/file_layer.h"
#include "record.h"
#include "text/codes.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

// The text file a rescue writes: made at once, before anything is listed,
// as a new file (an existing one is never written over); removed again
// unless kept.
class NewTextFile {
 public:
  explicit NewTextFile(const std::string& out_name) {
    std::string out = out_name;
    if (out.size() > 4 && (out.compare(out.size() - 4, 4, ".VUK") == 0 || out.compare(out.size() - 4, 4, ".vuk") == 0))
      out.resize(out.size() - 4);
    path_ = out + ".VUK";
    layer_ = layer_path(path_);
    FileLayer& files = tool_files();
    fd_ = files.create_new(layer_, 0644);
    const int error = files.last_failure().error;
    if (fd_ < 0 && error == EEXIST) throw ToolError(path_ + " exists; name a new text file");
    if (fd_ < 0) throw ToolError("cannot write " + path_ + ": " + std::strerror(error));
  }
  ~NewTextFile() {
    tool_files().close(fd_);
    if (!kept_) tool_files().remove(layer_);
  }
  NewTextFile(const NewTextFile&) = delete;
  NewTextFile& operator=(const NewTextFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes bytes, flushes them to the disk and keeps the file.
  void keep(const std::vector<uint8_t>& bytes) {
    FileLayer& files = tool_files();
    if (files.write(fd_, bytes.data(), bytes.size()) != bytes.size()) {
      // A write that fell short without an error: the disk is full.
      const int error = files.last_failure().error;
      throw ToolError("cannot write " + path_ + ": " + std::strerror(error != 0 ? error : ENOSPC));
    }
    const bool synced = files.sync_file(layer_);
    files.close(fd_);
    fd_ = -1;
    if (!synced) throw ToolError("cannot write " + path_ + ": " + std::strerror(files.last_failure().error));
    kept_ = true;
  }

 private:
  std::string path_;
  std::string layer_;  // path_ for the file layer
  int fd_ = -1;
  bool kept_ = false;
};

std::string hex_digest(const uint8_t* p, size_t n) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(p, n)));
  return hex;
}

bool wanted(const std::vector<unsigned>& ids, unsigned id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The texts gathered for OUT.VUK: the start of the text file they came
// from, then each text, ended by a 0x00 and three more as a regeneration
// writes them.
struct Gathered {
  std::vector<uint8_t> bytes;
  size_t texts = 0;
  void start_from(const std::vector<uint8_t>& file) {
    if (!bytes.empty()) return;
    const size_t start = std::min(records_offset(file), file.size());
    bytes.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(start));
  }
  void add(const uint8_t* p, size_t n) {
    while (n > 0 && p[n - 1] == 0x00) --n;
    bytes.insert(bytes.end(), p, p + n);
    bytes.insert(bytes.end(), 4, 0x00);
    ++texts;
  }
};

}  // namespace

int run_report(const std::string& report, bool verbose) {
  Account a = read_account(report);
  print_account(a, verbose, stdout);
  std::string why;
  int status = account_status(a, why);
  if (status != 0) std::fprintf(stderr, "vuk report: %s\n", why.c_str());
  return status;
}

int run_rescue(const RescueOptions& o) {
  Account a = read_account(o.report);
  NewTextFile out(o.out);

  std::map<std::string, std::vector<uint8_t>> files;
  auto file = [&](const std::string& p) -> const std::vector<uint8_t>& {
    auto it = files.find(p);
    if (it == files.end()) it = files.emplace(p, read_bytes(p)).first;
    return it->second;
  };

  Gathered g;
  size_t refused = 0;  // texts whose bytes are not those the report left out
  for (const TextFate& t : a.texts) {
    if (t.tempsaved || t.written || !(t.left_out || t.set_aside) || !wanted(o.ids, t.old_id)) continue;
    Place p = place_now(a, t);
    std::string digest = t.digest;
    if (!o.from.empty()) {
      p = {o.from, t.at, t.length, false};
    } else if (p.lost_and_found) {
      digest = a.lost[static_cast<size_t>(t.lost)].digest;
    }
    const std::vector<uint8_t>& f = file(p.path);
    if (p.at < 0 || static_cast<uint64_t>(p.at) + p.length > f.size()) {
      std::fprintf(stderr, "vuk rescue: %s is shorter than the text at offset %lld; passed over\n", p.path.c_str(),
                   static_cast<long long>(p.at));
      ++refused;
      continue;
    }
    // The bytes that stand there now must be the text the run left out: a
    // report of an earlier run, or a file written since, would rescue
    // something else.
    if (!digest.empty() && digest != hex_digest(f.data() + p.at, p.length)) {
      std::fprintf(stderr,
                   "vuk rescue: %s offset %lld, %u bytes: not the text id %u the report left out (its bytes "
                   "differ); passed over\n",
                   p.path.c_str(), static_cast<long long>(p.at), p.length, t.old_id);
      ++refused;
      continue;
    }
    // A stray 0xFF that ended the text is part of its damage, and goes with it.
    size_t n = p.length;
    if (!p.lost_and_found && static_cast<uint64_t>(p.at) + n < f.size() && f[static_cast<size_t>(p.at) + n] == kCloser)
      ++n;
    g.start_from(f);
    g.add(f.data() + p.at, n);
    std::printf("%s offset %lld, %u bytes, id %u\n", p.path.c_str(), static_cast<long long>(p.at), p.length, t.old_id);
  }
  for (const TempsavedFate& s : a.tempsaved) {
    if (!s.left_out || !wanted(o.ids, s.old_id)) continue;
    if (s.lost >= 0 && !a.dry_run) {
      const LostEntry& l = a.lost[static_cast<size_t>(s.lost)];
      const std::string lof = resolved(a, l.file);
      const std::vector<uint8_t>& f = file(lof);
      if (l.at < 0 || static_cast<uint64_t>(l.at) + l.length > f.size() ||
          (!l.digest.empty() && l.digest != hex_digest(f.data() + l.at, l.length))) {
        std::fprintf(stderr, "vuk rescue: %s offset %lld: not the tempsaved text id %u the report left out; passed over\n",
                     lof.c_str(), static_cast<long long>(l.at), s.old_id);
        ++refused;
        continue;
      }
      g.start_from(f);
      g.add(f.data() + l.at, l.length);
      std::printf("%s offset %lld, %u bytes: tempsaved text, id %u\n", lof.c_str(), static_cast<long long>(l.at),
                  l.length, s.old_id);
      continue;
    }
    const std::string held = resolved(a, s.kept_as.empty() ? s.path : s.kept_as);
    auto got = read_bytes_if(held);
    if (!got || got->size() <= kFileHeaderSize) {
      std::fprintf(stderr, "vuk rescue: %s cannot be read; its text is passed over\n", held.c_str());
      ++refused;
      continue;
    }
    if (g.bytes.empty()) {
      // The start of the input text file the texts came from.
      std::string input = o.from;
      for (const TextFate& t : a.texts)
        if (!t.tempsaved && input.empty()) input = text_now_in(a, t);
      auto f = read_bytes_if(input);
      if (!f) throw ToolError("the text file " + input + " the texts came from cannot be read");
      g.start_from(*f);
    }
    // A tempsaved file holds one text after its header; the restore reads
    // up to 32,767 bytes of it.
    const size_t n = std::min<size_t>(got->size() - kFileHeaderSize, 32767);
    g.add(got->data() + kFileHeaderSize, n);
    std::printf("%s: tempsaved text, id %u\n", held.c_str(), s.old_id);
  }
  if (g.texts == 0) {
    if (refused > 0) return kRefused;
    std::printf("The report names no text that was left out%s.\n", o.ids.empty() ? "" : " of the ids given");
    return o.ids.empty() ? 0 : 1;
  }
  out.keep(g.bytes);
  std::printf("%zu %s written to %s\n", g.texts, g.texts == 1 ? "text" : "texts", out.path().c_str());
  return refused > 0 ? kRefused : 0;
}

int run_rescue_lost(const Textbase& tb, const RescueOptions& o) {
  const fs::path lof = find_ignoring_case(tb.text_dir, tb.base + ".LOF");
  std::error_code ec;
  if (!fs::is_regular_file(lof, ec))
    throw ToolError("there is no lost-and-found " + lof.string() + ": no run has left a text of " +
                    (tb.text_dir / tb.base).string() + " out");
  NewTextFile out(o.out);
  const std::vector<uint8_t> f = read_bytes(lof);
  if (f.size() < kFileHeaderSize || records_offset(f) > f.size())
    throw ToolError(lof.string() + " is too short to be a text file");

  // Each text runs from its opener to where the walk finds the next one:
  // what follows its end unread (a stretch that its damage cut off, such as
  // the body after an unreadable head) goes with it, unchanged.
  Gathered g;
  g.start_from(f);
  size_t pos = records_offset(f), offered = 0;
  size_t start = std::string::npos;  // the opener of the text being gathered
  unsigned id = 0;
  auto close_text = [&](size_t end) {
    if (start == std::string::npos) return;
    if (wanted(o.ids, id)) {
      std::printf("%s offset %zu, %zu bytes, id %u\n", lof.c_str(), start, end - start, id);
      g.add(f.data() + start, end - start);
    }
    ++offered;
    start = std::string::npos;
  };
  while (pos < f.size()) {
    size_t q = pos;
    while (q < f.size() && f[q] != kOpener) ++q;
    if (q > pos && start == std::string::npos &&
        std::any_of(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(q),
                    [](uint8_t b) { return b != 0; }))
      std::fprintf(stderr, "vuk rescue: %s offset %zu, %zu bytes: outside any text; they stay in the lost-and-found\n",
                   lof.c_str(), pos, q - pos);
    if (q == f.size()) break;
    close_text(q);
    ParsedText t = parse_text(f.data() + q, f.size() - q);
    start = q;
    id = t.id_code != 0 ? t.id : 0;
    size_t next = q + std::max<size_t>(t.resume, 1);
    pos = next > q ? next : q + 1;
  }
  close_text(f.size());
  if (g.texts == 0) {
    if (offered == 0) {
      std::printf("The lost-and-found %s holds no text.\n", lof.c_str());
      return 0;
    }
    std::printf("The lost-and-found %s holds no text of the ids given.\n", lof.c_str());
    return 1;
  }
  out.keep(g.bytes);
  std::printf("%zu %s written to %s\n", g.texts, g.texts == 1 ? "text" : "texts", out.path().c_str());
  return 0;
}

}  // namespace vuk::tool
