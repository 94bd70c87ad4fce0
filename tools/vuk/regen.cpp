#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "account.h"
#include "child.h"
#include "commands.h"
#include "messages/messages.h"
#include "observer/report_schema.h"
#include "dos_names.h"
#include "guards.h"
#include "host/file_layer.h"
#include "keys.h"
#include "private_dir.h"
#include "files/file_set.h"

namespace vuk::tool {

namespace events = report::events;
namespace fields = report::fields;

namespace fs = std::filesystem;

namespace {

std::string clean_dir(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True when vukregen reads dir back, from a Location, as the directory it
// is: it fits the 64 bytes, and holds no byte that ends a location's
// directory (a space), turns into a separator (a backslash), makes a search
// ('*', '?') or is a control character.
bool location_holds(const std::string& dir) {
  if (dir.size() > kLocationDirectorySize) return false;
  for (unsigned char c : dir)
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '*' || c == '?') return false;
  return true;
}

// The four location directories as the Location fields will hold them. A
// directory that a Location cannot hold is reached through a symbolic link
// in the private directory, d0 to d3 (one for each distinct directory),
// named relative to it: vukregen then runs in the private directory.
struct Placement {
  std::string dirs[4];
  std::vector<std::pair<std::string, std::string>> links;  // link name, the directory it points at
};

Placement place(const std::string (&abs)[4]) {
  Placement p;
  struct stat seen[4];
  bool stated[4];
  std::string link_of[4];
  for (int i = 0; i < 4; ++i) {
    stated[i] = stat(abs[i].c_str(), &seen[i]) == 0;
    if (location_holds(abs[i])) {
      p.dirs[i] = abs[i];
      continue;
    }
    for (int j = 0; j < i && link_of[i].empty(); ++j) {
      if (link_of[j].empty()) continue;
      const bool same = stated[i] && stated[j] ? seen[i].st_dev == seen[j].st_dev && seen[i].st_ino == seen[j].st_ino
                                               : abs[i] == abs[j];
      if (same) link_of[i] = link_of[j];
    }
    if (link_of[i].empty()) {
      link_of[i] = "d" + std::to_string(p.links.size());
      p.links.emplace_back(link_of[i], abs[i]);
    }
    p.dirs[i] = link_of[i];
  }
  return p;
}

// Each byte as the character of its value, in UTF-8: the form in which the
// report holds the bytes of a path, whatever they are.
std::string report_string(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Adds one line to the end of the run's report, which vukregen wrote and
// left; nothing when it cannot.
void note_line(const std::string& report, const json& line) {
  FileLayer& files = tool_files();
  const int h = files.open(layer_path(report), OpenMode::write_only);
  if (h < 0) return;
  const std::string text = line.dump() + "\n";
  if (files.seek(h, 0, kSeekEnd) >= 0) files.write(h, text.data(), text.size());
  files.close(h);
}

// Adds to the run's report the real directory behind each link it names,
// and a dry run's scratch directories as the textbase's own, so that its
// account, and a report kept with --report, show the user's own paths after
// the links and the scratch copies are gone.
void note_paths(const std::string& report, const std::string& private_dir, const Placement& where,
                const std::vector<std::pair<std::string, std::string>>& scratch) {
  json map = json::array();
  for (const auto& [name, dir] : where.links)
    map.push_back(json::array({report_string(private_dir + "/" + name), report_string(dir)}));
  for (const auto& [from, to] : scratch) map.push_back(json::array({report_string(from), report_string(to)}));
  if (map.empty()) return;
  note_line(report, json{{fields::event, events::paths}, {fields::map, map}});
}

// Who a file is: its device and inode.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The extensions of the files a regeneration writes under its temporary
// base name: the file set's and the tempsaved files written back ("_nn").
bool new_set_extension(const std::string& ext) {
  if (ext.size() == 3 && ext[0] == '_') return true;
  for (int row : {kRowText, kRowTix, kRowTpt, kRowKey, kRowTky, kRowFtx, kRowFky})
    if (same_name_ignoring_case(ext, kFileSetTable[static_cast<size_t>(row)].extension)) return true;
  return false;
}

// The files of the temporary base name `temp` in the target's directories.
std::vector<fs::path> temporary_files(const Textbase& target, const std::string& temp) {
  std::vector<fs::path> out;
  std::vector<fs::path> dirs = {target.text_dir};
  std::error_code ec;
  if (!fs::equivalent(target.text_dir, target.index_dir, ec) && target.text_dir != target.index_dir)
    dirs.push_back(target.index_dir);
  for (const fs::path& dir : dirs) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const size_t dot = name.find('.');
      if (dot == std::string::npos || !same_name_ignoring_case(name.substr(0, dot), temp)) continue;
      if (new_set_extension(name.substr(dot + 1))) out.push_back(it->path());
    }
  }
  return out;
}

// The name in a file's header, or nullopt when the file holds no whole header.
std::optional<std::string> header_name_of(const fs::path& p) {
  uint8_t bytes[kFileHeaderSize] = {};
  if (!read_start(p, bytes, sizeof bytes)) return std::nullopt;
  return header_name(decode_file_header(bytes));
}

// After a regeneration that ended before its finish: the files it made
// under the temporary base name (new since `before`, and of this textbase
// by their headers) are no textbase; they are removed, and said.
std::optional<PartialSet> remove_partial_set(const Textbase& target, const std::string& temp,
                                             const std::vector<FileIdentity>& before,
                                             const std::vector<std::string>& our_names) {
  PartialSet ps;
  ps.name = report_string((target.text_dir / temp).string());
  ps.removed = true;
  for (const fs::path& p : temporary_files(target, temp)) {
    const std::optional<FileIdentity> id = identity_of(p);
    if (!id || std::find(before.begin(), before.end(), *id) != before.end()) continue;
    const std::optional<std::string> named = header_name_of(p);
    if (named && std::none_of(our_names.begin(), our_names.end(),
                              [&](const std::string& n) { return same_name_ignoring_case(n, *named); }))
      continue;
    std::error_code ec;
    const int64_t bytes = static_cast<int64_t>(fs::file_size(p, ec));
    ps.files.emplace_back(report_string(fs::absolute(p).lexically_normal().string()), ec ? 0 : bytes);
    ps.bytes += ec ? 0 : bytes;
    if (tool_files().remove(layer_path(p)) != 0 && ps.removed) {
      ps.removed = false;
      ps.not_removed = report_string(p.string()) + ": " + std::strerror(errno);
    }
  }
  if (ps.files.empty()) return std::nullopt;
  return ps;
}

// The base name for the parameter block: the name the textbase's text file
// carries in its header when it is this base name in another case (a
// textbase copied from a DOS disk as law.vuk still calls itself LAW, and
// the new set's headers carry the name the block gives), else the base name
// as the files spell it, else as given.
std::string known_base(const Textbase& tb) {
  const std::string on_disk = tb.base_on_disk();
  uint8_t bytes[kFileHeaderSize] = {};
  if (!read_start(tb.file(kRowText), bytes, sizeof bytes)) return on_disk;
  const FileHeader h = decode_file_header(bytes);
  std::string named(reinterpret_cast<const char*>(h.name.data()), h.name.size());
  named = named.substr(0, named.find('\0'));
  return same_name_ignoring_case(named, on_disk) ? named : on_disk;
}

void set_location(Location& l, const std::string& dir) {
  l.drive = 0;
  l.directory.fill(0);
  std::memcpy(l.directory.data(), dir.data(), dir.size());
}

void set_base(LocationSet& s, const std::string& base) {
  s.base_name.fill(0);
  std::memcpy(s.base_name.data(), base.data(), base.size());
}

void set_key(std::array<uint8_t, kKeySize>& k, const std::string& v, const char* which) {
  if (v.size() > kKeySize) throw UsageError(std::string("the ") + which + " key has more than 16 characters");
  k.fill(0);
  std::memcpy(k.data(), v.data(), v.size());
}

// "5=0x4F,23=0x1F" sets entries; plain values fill entries from 0 on.
void set_colours(std::array<uint8_t, kColourCount>& c, const std::string& list) {
  c.fill(7);
  c[5] = 0x1E;
  c[6] = 0x70;
  c[23] = 0x1F;
  if (list.empty()) return;
  size_t next = 0, pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    char* end = nullptr;
    unsigned long index = next, value;
    if (eq != std::string::npos) {
      const std::string number = item.substr(0, eq);
      index = std::strtoul(number.c_str(), &end, 0);
      if (*end || number.empty()) throw UsageError("--colours: not an entry number: " + item);
      item = item.substr(eq + 1);
    }
    value = std::strtoul(item.c_str(), &end, 0);
    if (*end || item.empty() || value > 255 || index >= kColourCount)
      throw UsageError("--colours: entries 0-23, attributes 0-255 (as 5=0x4F or a list of values)");
    c[index] = static_cast<uint8_t>(value);
    next = index + 1;
  }
}

std::string find_vukregen(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    if (const char* env = std::getenv("VUKREGEN")) path = env;
  }
  if (path.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      path = (fs::path(self).parent_path() / "vukregen").string();
    }
  }
  if (path.empty() || access(path.c_str(), X_OK) != 0)
    throw ToolError("cannot find vukregen" + (path.empty() ? std::string() : " at " + path) +
                    " (give --vukregen PATH or set VUKREGEN)");
  return path;
}

// A scratch directory for a dry run, removed with what is in it.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vukdry.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw ToolError("cannot make a scratch directory in " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Copies every file of the textbase tb (its base name and any extension) from
// its text and index directories into the directories of copy.
void copy_textbase(const Textbase& tb, Textbase copy) {
  copy.base = tb.base;
  const std::pair<fs::path, fs::path> dirs[2] = {{tb.text_dir, copy.text_dir}, {tb.index_dir, copy.index_dir}};
  for (const auto& [from, to] : dirs) {
    fs::create_directories(to);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= tb.base.size() + 1 || !same_name_ignoring_case(name.substr(0, tb.base.size() + 1), tb.base + "."))
        continue;
      if (!it->is_regular_file()) continue;
      fs::copy_file(it->path(), to / name, fs::copy_options::overwrite_existing);
    }
  }
}

Textbase placed_in(const Textbase& tb, const fs::path& dir) {
  Textbase t = tb;
  t.text_dir = dir / "text";
  t.index_dir = fs::absolute(tb.index_dir) == fs::absolute(tb.text_dir) ? t.text_dir : dir / "index";
  return t;
}

// What vuk checks before it starts a run: the files and directories it
// needs, a textbase it would replace, and the keys.
void check_before_run(RegenOptions& o) {
  if (!fs::is_regular_file(o.source.file(kRowText)))
    throw ToolError("no text file " + o.source.file(kRowText).string());
  if (o.append && !fs::is_regular_file(o.target.file(kRowText)))
    throw ToolError("no target text file " + o.target.file(kRowText).string());
  for (const fs::path& d : {o.target.text_dir, o.target.index_dir})
    if (!fs::is_directory(d)) throw ToolError("no directory " + d.string());
  refuse_replacing(o);
  settle_keys(o);
}

// A dry run: the run goes over copies in a scratch directory, and its
// prompts, messages and account name the textbase's own files. vuk's own
// checks and questions are made on the textbase itself, before the copy.
int dry_run(RegenOptions& o) {
  check_before_run(o);
  ScratchDir scratch;
  RegenOptions copy = o;
  copy.dry_run = false;
  copy.source = placed_in(o.source, fs::path(scratch.path) / "in");
  copy_textbase(o.source, copy.source);
  const bool same_place = fs::absolute(o.target.text_dir) == fs::absolute(o.source.text_dir) &&
                          fs::absolute(o.target.index_dir) == fs::absolute(o.source.index_dir);
  copy.target = same_place ? copy.source : placed_in(o.target, fs::path(scratch.path) / "out");
  copy.target.base = o.target.base;
  // An append's target (or the textbase --to replaces) in the input's own
  // directories goes into the same copy of them.
  if (!same_place || !same_name_ignoring_case(o.target.base, o.source.base)) copy_textbase(o.target, copy.target);
  auto map = [&](const fs::path& scratch_dir, const fs::path& own) {
    copy.path_map.emplace_back(scratch_dir.string(), clean_dir(own));
  };
  map(copy.source.text_dir, o.source.text_dir);
  map(copy.source.index_dir, o.source.index_dir);
  map(copy.target.text_dir, o.target.text_dir);
  map(copy.target.index_dir, o.target.index_dir);
  std::printf("Dry run: the run goes over a copy; nothing of the textbase changes.\n");
  std::fflush(stdout);
  return run_regen(copy);
}

}  // namespace

int run_regen(RegenOptions& o) {
  // A place where the report cannot be kept is said before anything runs.
  if (!o.report.empty()) {
    std::error_code ec;
    const fs::path kept(o.report);
    if (fs::is_directory(kept, ec)) throw UsageError("--report: " + o.report + " is a directory");
    const fs::path dir = kept.has_parent_path() ? kept.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec)) throw UsageError("--report: no directory " + dir.string());
  }
  if (o.dry_run) return dry_run(o);
  // The copy of a dry run: vuk's checks were made on the textbase itself.
  const bool copy_of_dry_run = !o.path_map.empty();
  if (!copy_of_dry_run) {
    if (!fs::is_regular_file(o.source.file(kRowText)))
      throw ToolError("no text file " + o.source.file(kRowText).string());
    if (o.append && !fs::is_regular_file(o.target.file(kRowText)))
      throw ToolError("no target text file " + o.target.file(kRowText).string());
    for (const fs::path& d : {o.target.text_dir, o.target.index_dir})
      if (!fs::is_directory(d)) throw ToolError("no directory " + d.string());
  }
  std::array<uint8_t, kColourCount> colours;
  set_colours(colours, o.colours);
  std::string exe = find_vukregen(o.vukregen);
  std::string abs[4] = {clean_dir(o.source.text_dir), clean_dir(o.source.index_dir), clean_dir(o.target.text_dir),
                        clean_dir(o.target.index_dir)};
  Placement where = place(abs);
  if (!copy_of_dry_run) {
    refuse_replacing(o);
    settle_keys(o);
  }

  ParamBlock p;
  p.mode = o.append ? 'a' : 'r';
  p.repair_damaged = o.drop_damaged ? 0 : 1;
  p.alt_cutoff_date = o.alt_cutoff;
  p.purged_cutoff_date = o.purged_cutoff;
  set_location(p.source_locations.text_location, where.dirs[0]);
  set_location(p.source_locations.index_location, where.dirs[1]);
  set_location(p.target_locations.text_location, where.dirs[2]);
  set_location(p.target_locations.index_location, where.dirs[3]);
  // The base names as the textbases know themselves, where they exist.
  set_base(p.source_locations, known_base(o.source));
  set_base(p.target_locations, known_base(o.target));
  set_key(p.old_key, o.old_key, "old");
  set_key(p.new_key, o.new_key, "new");
  wipe(o.old_key);
  wipe(o.new_key);
  p.colours = colours;

  // What stands under the new set's temporary name before the run: a run
  // that ends before its finish leaves what it made there, which vuk
  // removes, and nothing else.
  const std::string temp = o.append ? std::string()
                                    : base_name_of(temporary_base_name(p.target_locations.base_name,
                                                                       p.source_locations.base_name));
  std::vector<FileIdentity> temporary_before;
  if (!o.append)
    for (const fs::path& f : temporary_files(o.target, temp))
      if (auto id = identity_of(f)) temporary_before.push_back(*id);
  const std::vector<std::string> our_names = {known_base(o.source), known_base(o.target)};
  // The tempsaved files of a textbase --replace replaces: none of them may
  // stay beside the new set.
  std::vector<std::pair<fs::path, FileIdentity>> replaced_tempsaved;
  if (!o.append && o.replace)
    for (const auto& t : list_tempsaved(o.target))
      if (auto id = identity_of(t.path)) replaced_tempsaved.emplace_back(t.path, *id);
  {
    std::error_code ec;
    if (fs::equivalent(o.source.file(kRowText), o.target.file(kRowText), ec)) replaced_tempsaved.clear();
  }

  // A dry run goes in line mode, so that what vukregen says names the
  // textbase's own paths, not the scratch copy's.
  bool in_terminal = o.answers == Answers::asked && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && !copy_of_dry_run;
  RunSignals signals;
  Ran ran;
  std::optional<Account> account;
  {
    PrivateDir dir;
    // vukregen reports paths relative to its working directory as it finds
    // it, without any link in it.
    std::string cwd;
    if (!where.links.empty()) {
      std::error_code ec;
      cwd = fs::canonical(dir.path(), ec).string();
      if (ec) cwd = dir.path();
      for (const auto& [name, real] : where.links) dir.add_link(name, real);
    }
    uint8_t bytes[kParamBlockSize];
    encode_param_block(p, bytes);
    p.old_key.fill(0);
    p.new_key.fill(0);
    std::string rgd = dir.path() + "/VUK.RGD";
    int fd = open(rgd.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    std::memset(bytes, 0, sizeof bytes);
    if (fd >= 0) close(fd);
    if (!ok) throw ToolError("cannot write the parameter file in " + dir.path());
    // The run's report goes beside VUK.RGD, and is read before the
    // directory goes.
    const std::string report = dir.path() + "/report.jsonl";
    setenv("VUKREGEN_REPORT", report.c_str(), 1);
    if (signals.stop_signal() == 0) ran = run_vukregen(exe, dir.path(), cwd, in_terminal, o.answers, o.path_map);
    unsetenv("VUKREGEN_REPORT");
    ran.stop_signal = signals.stop_signal();
    if (fs::exists(report)) {
      note_paths(report, cwd, where, o.path_map);
      std::optional<PartialSet> partial;
      try {
        const Account first = read_account(report);
        const bool ended = !first.end.is_null();
        const std::string outcome = ended ? first.end.value(fields::outcome, "") : "";
        // Only a run that held the textbase (and so began its passes) made
        // files under the temporary name: a refused one found another run's.
        if (!o.append && ended && outcome != report::outcomes::completed && first.passes_begun && !first.finish_begun &&
            !copy_of_dry_run)
          partial = remove_partial_set(o.target, temp, temporary_before, our_names);
        if (outcome == report::outcomes::completed)
          for (const auto& [path, id] : replaced_tempsaved)
            if (identity_of(path) == id && tool_files().remove(layer_path(path)) != 0)
              std::fprintf(stderr, "vuk: cannot remove %s of the replaced textbase: %s\n", path.c_str(),
                           std::strerror(errno));
      } catch (const ToolError&) {
        // A report that cannot be read is said below.
      }
      note_line(report, vuk_line(o.answers == Answers::yes  ? "yes"
                                 : o.answers == Answers::no ? "no"
                                                            : "",
                                 copy_of_dry_run, partial));
      if (!o.report.empty()) {
        std::error_code ec;
        fs::copy_file(report, o.report, fs::copy_options::overwrite_existing, ec);
        if (ec)
          std::fprintf(stderr, "vuk: cannot keep the report as %s: %s\n", o.report.c_str(), ec.message().c_str());
      }
      account = read_account(report);
    }
  }
  if (ran.output_closed) end_by_sigpipe();
  if (ran.status != 0) throw ToolError("vukregen ended with status " + std::to_string(ran.status));

  // How the run ended is the run's own word, from its report.
  if (account) {
    account->path_map.insert(account->path_map.end(), o.path_map.begin(), o.path_map.end());
    std::fflush(stdout);
    print_account(*account, o.verbose, stdout);
    std::fflush(stdout);
    std::string why;
    int status = account_status(*account, why);
    if (status != 0 && ran.stop_signal != 0) {
      why = "stopped: " + signal_name(ran.stop_signal) + " reached vuk and was passed on to vukregen";
      status = kStopped;
    }
    if (status != 0) std::fprintf(stderr, "vuk %s: %s\n", o.append ? "append" : "regen", why.c_str());
    return status;
  }

  const char* command = o.append ? "append" : "regen";
  if (ran.stop_signal != 0) {
    // Passed on before vukregen could note it: it ended before it began.
    std::fprintf(stderr, "vuk %s: stopped: %s reached vuk and was passed on to vukregen\n", command,
                 signal_name(ran.stop_signal).c_str());
    return kStopped;
  }
  // Without its report nothing tells how the run ended: the files alone
  // cannot tell a completed run from one that stopped half way.
  std::printf("The run's report is missing, so what the run did is not known (exit status %d).\n", kFailed);
  std::fflush(stdout);
  std::fprintf(stderr, "vuk %s: failed: the run's report is missing, so how the run ended is not known\n", command);
  return kFailed;
}

}  // namespace vuk::tool
