/*
 * Runs check, regen or a dump summary over many textbases by starting the running vuk again, once
 * per textbase, several at a time. Names become Inputs, an Input that can run gets a Job (a child
 * process with its outputs in a private directory), and an ended Job is read back into a Row for
 * the table or the JSON lines. The signal handler and the main loop share g_stop and g_running.
 * The signal handling must be set up before the private directory and the key files, and is undone
 * after them. The last part counts one text file's records, for the check and dump rows.
 */
#include "batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "account.h"
#include "child.h"
#include "dos_names.h"
#include "files/file_set.h"
#include "keys.h"
#include "messages/messages.h"
#include "observer/report_schema.h"
#include "private_dir.h"
#include "record.h"
#include "text/text.h"

namespace vuk::tool {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the inputs -------------------------------------------------------------------

// The whole file; empty when it cannot be read.
std::string read_text_file(const std::string& path) {
  // A file that cannot be read and an empty one look alike to the caller: lines_of then gives no
  // lines and reason_in finds no reason.
  const std::optional<std::vector<uint8_t>> bytes = read_bytes_if(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The name must have at least one character before the extension, so callers can cut four
// characters and still hold a base name: "law.vuk" passes and leaves "law", ".VUK" alone does not
// pass.
bool ends_in_vuk(const std::string& name) {
  return name.size() > 4 && name[name.size() - 4] == '.' && same_name_ignoring_case(name.substr(name.size() - 3), "VUK");
}

// One textbase of the batch.
struct Input {
  std::string shown;     // its name in the table: dir/LAW
  std::string argument;  // the name its run is given
  // Set when the name could not be taken as a textbase. The main loop turns such an input into a
  // finished row without starting a process, with error_status as the row's status.
  std::string error;     // not a textbase: why; its row says so and it is not run
  int error_status = 0;
  // Used for the progress line alone; 0 when the size cannot be had.
  uint64_t bytes = 0;    // of its text file
  // Its text file's directory. A regeneration holds its directories against
  // every other run (the new set's temporary name may be another
  // textbase's there), so the regenerations of one directory go one after
  // the other.
  std::string place;
};

// The place of a name on the disk, so that a textbase named twice (dir/LAW
// and dir/law.vuk, or met in two directories given) runs once.
std::string identity(const fs::path& text_file) {
  // Device and inode number identify the file whatever its spelling, and through symbolic links
  // too. The absolute path is the fallback for a file that cannot be looked up. gather_inputs also
  // calls this on a directory, to fill Input::place.
  struct stat st;
  if (stat(text_file.c_str(), &st) == 0) return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::error_code ec;
  return fs::absolute(text_file, ec).lexically_normal().string();
}

uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// The directory a name stands for, when it is one and does not name a
// textbase (dir/LAW beside a directory dir/LAW/ is the textbase).
std::optional<fs::path> directory_named(const std::string& name) {
  // A name with the extension means a text file, even if a directory happens to bear it.
  if (ends_in_vuk(name)) return std::nullopt;
  try {
    // A name that does not parse as a textbase can still be a directory, so the ToolError is
    // swallowed and the directory test follows.
    Textbase tb = parse_textbase(name);
    std::error_code ec;
    if (fs::exists(tb.file(kRowText), ec)) return std::nullopt;
  } catch (const ToolError&) {
  }
  // Here too an error only means "not a directory"; refuse_names_of_nothing or gather_inputs deals
  // with the name afterwards.
  try {
    fs::path dir = directory_argument(name);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  } catch (const ToolError&) {
  }
  return std::nullopt;
}

// The text files of a directory (below it too when recurse), by path. A
// text file under the temporary base name of another one beside it (LAW$
// beside LAW) is the partial set of a stopped run on that one, which its
// next run takes in or clears away: it is left alone, and said so.
std::vector<fs::path> text_files_in(const fs::path& dir, bool recurse, const char* command) {
  // Works in two passes: the first collects every candidate, the second drops partial sets. The
  // second needs the full list, since a partial set can be told only by the textbase beside it.
  std::vector<fs::path> found;
  std::error_code ec;
  // Only regular files count, so a directory called X.VUK is passed over. The error codes keep an
  // entry that cannot be examined from throwing.
  auto take = [&](const fs::directory_entry& e) {
    std::error_code fec;
    if (e.is_regular_file(fec) && ends_in_vuk(e.path().filename().string())) found.push_back(e.path());
  };
  if (recurse) {
    // Directories that may not be entered are skipped without an error. Any other error ends the
    // walk and stays in ec, for the message below.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      take(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  // A listing that broke off is reported but not fatal: the files found before the error are still
  // run.
  if (ec) std::fprintf(stderr, "vuk %s: cannot list all of %s: %s\n", command, dir.string().c_str(), ec.message().c_str());
  // Directory iteration has no fixed order; sorting gives the table and the starts the same order
  // from one batch to the next.
  std::sort(found.begin(), found.end());
  std::map<std::string, std::map<std::string, std::string>> bases;  // directory: upper-case base, base as found
  for (const fs::path& f : found) {
    const std::string name = f.filename().string();
    // Grouped by directory, because only a textbase in the same directory can own a partial set.
    // Upper case is for comparing, the spelling as found is for the message.
    bases[f.parent_path().string()][upper_ascii(name.substr(0, name.size() - 4))] = name.substr(0, name.size() - 4);
  }
  std::vector<fs::path> out;
  for (const fs::path& f : found) {
    const std::string name = f.filename().string();
    const std::string base = upper_ascii(name.substr(0, name.size() - 4));
    std::string owner;
    // The cheap test on the name comes first, so a file's header is read only when its base ends
    // in one of the two marks.
    if (base.size() >= 2 && (base.back() == '$' || base.back() == '#')) {
      // The new files of a run carry the name of the textbase they are for;
      // a textbase of its own under such a name carries its own.
      uint8_t start[kFileHeaderSize] = {};
      // Stays empty when the header cannot be read. No base is empty, so such a file matches no
      // owner and is kept as a textbase of its own.
      const std::string named =
          read_start(f, start, sizeof start) ? upper_ascii(header_name(decode_file_header(start))) : std::string();
      // The mark follows at most seven characters of the owner's name: LAW gives LAW$, and the
      // eight characters of CONTRACT give CONTRAC$, whose first seven equal the owner's first
      // seven. As several names can share those seven, the name in the header has to agree as
      // well.
      for (const auto& [other, spelled] : bases[f.parent_path().string()])
        if (other != base && other.substr(0, 7) == base.substr(0, base.size() - 1) && named == other) owner = spelled;
    }
    if (!owner.empty()) {
      std::fprintf(stderr, "vuk %s: left alone: %s, the new files of a stopped run on %s\n", command,
                   f.string().c_str(), (f.parent_path() / owner).string().c_str());
      continue;
    }
    out.push_back(f);
  }
  return out;
}

// The last two digits are looked at before the last one, since 11, 12 and 13 take "th": 21 gives
// "21st", 111 gives "111th", 103 gives "103rd".
std::string ordinal(size_t n) {
  const size_t tens = n % 100, ones = n % 10;
  const char* suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

// True when name is a textbase whose text file is there.
bool names_a_text_file(const std::string& name) {
  // A Refusal counts as a textbase that is there, so that one refused name becomes a row of the
  // table and does not stop the whole batch, as a name of nothing does.
  try {
    std::error_code ec;
    return fs::exists(parse_textbase(name).file(kRowText), ec);
  } catch (const Refusal&) {
    return true;  // its row says why
  } catch (const ToolError&) {
    return false;
  }
}

// UsageError: a name given is neither a text file nor a directory. It is
// named by its place alone, since it may be anything the user typed, a
// key among them.
void refuse_names_of_nothing(const std::vector<std::string>& names) {
  // All names are checked before the first run starts, so a mistyped last name cannot leave half a
  // batch done.
  for (size_t i = 0; i < names.size(); ++i)
    if (!directory_named(names[i]) && !names_a_text_file(names[i]))
      throw UsageError("the " + ordinal(i + 1) + " name given is neither a textbase whose text file is there "
                       "nor a directory; nothing was run");
}

// Turns the names into the list of inputs, whose order is the order of the rows. Directories are
// replaced by the text files in them; rows with an error keep their place in the list.
std::vector<Input> gather_inputs(const BatchOptions& o, const char* command) {
  std::vector<Input> inputs;
  std::set<std::string> seen;
  // The shown name and the argument differ: a file from a directory is passed with its extension
  // but shown without it.
  auto add = [&](const std::string& name, const std::string& shown) {
    Input in;
    in.argument = name;
    in.shown = shown;
    try {
      Textbase tb = parse_textbase(name);
      const fs::path text = tb.file(kRowText);
      // A textbase already met is dropped without a word, so its first spelling is the one shown.
      // This happens before its size is added, which keeps the progress total right.
      if (!seen.insert(identity(text)).second) return;
      in.bytes = size_of(text);
      // The directory's identity and not its path, so that two spellings of one directory still
      // keep their regenerations apart.
      in.place = identity(tb.text_dir);
    } catch (const Refusal& e) {
      // A refusal has the same status as a run that was refused, so the batch's exit status does
      // not depend on where the refusal arose.
      in.error = std::string("refused: ") + e.what();
      in.error_status = kRefused;
    } catch (const ToolError& e) {
      in.error = std::string("not a textbase: ") + e.what();
      in.error_status = 2;
    }
    inputs.push_back(std::move(in));
  };
  for (const std::string& name : o.names) {
    if (auto dir = directory_named(name)) {
      for (const fs::path& f : text_files_in(*dir, o.recurse, command)) {
        const std::string file = f.string();
        // text_files_in returns only names ending in .VUK, so cutting four characters takes off
        // exactly the extension.
        add(file, file.substr(0, file.size() - 4));
      }
    } else {
      add(name, ends_in_vuk(name) ? name.substr(0, name.size() - 4) : name);
    }
  }
  return inputs;
}

// ---- the runs -----------------------------------------------------------------------

// What one textbase's run came to: a row of the table.
struct Row {
  // False until the textbase has a result. Rows of textbases not started when the batch was
  // stopped stay so and are left out of the output and the totals.
  bool done = false;
  // Follows the exit statuses of vuk; the batch returns the largest of them.
  int status = 0;
  std::string outcome;   // in the account's words: "completed", "refused: ...", "3 problems", ...
  // Empty means not known, which is shown as "-" in the table and null in JSON, unlike a count of
  // 0.
  std::optional<uint64_t> texts, repaired, restored, left_out;
  std::vector<std::string> left_out_in;  // the files the left-out texts lie in now
  std::vector<std::string> problems;     // check: one line each
  std::string account;                   // regen: the run's account, as it printed it
  // From start to end of the child process; stays 0 for a row that never had one.
  double seconds = 0;
  json summary;                          // dump --summary: the summary object
};

// The first stop signal that came, 0 while there is none. Written by the handler and read by the
// main loop, hence volatile and of a type a handler may write.
volatile sig_atomic_t g_stop = 0;
// The process ids of the runs under way, by Job::slot; 0 marks a free slot. The handler walks the
// whole array, so its size is fixed and bounds the number of jobs.
volatile pid_t g_running[kMaxJobs];

// Notes the first signal and sends each one on, so a second, stronger signal also reaches the
// runs. It only writes a flag and calls kill, which is allowed in a signal handler.
extern "C" void stop_every_run(int sig) {
  if (g_stop == 0) g_stop = sig;
  // A signal from the terminal reaches every run by itself; one sent to vuk
  // alone is passed on.
  for (size_t i = 0; i < kMaxJobs; ++i)
    if (g_running[i] > 0) kill(g_running[i], sig);
}

// Used in three places that must agree: the handler's installation, the reset in the child, and
// the blocking around fork.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// For the length of the batch the stop signals are noted and passed on.
class BatchSignals {
 public:
  // The shared state is cleared before the handler is installed, so the handler never meets
  // process ids of an earlier batch.
  BatchSignals() {
    g_stop = 0;
    for (auto& p : g_running) p = 0;
    // The flags stay zero, without SA_RESTART: a stop signal then makes waitpid return with EINTR,
    // and the main loop gets to see g_stop.
    struct sigaction sa {};
    sa.sa_handler = stop_every_run;
    sigemptyset(&sa.sa_mask);
    // The other stop signals wait while the handler runs, so it does not interrupt itself.
    for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &sa, &old_[i]);
  }
  ~BatchSignals() {
    // Puts back what was installed before, so the batch leaves no handler behind.
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
  }
  BatchSignals(const BatchSignals&) = delete;
  BatchSignals& operator=(const BatchSignals&) = delete;

 private:
  struct sigaction old_[std::size(kStopSignals)];
};

// The runs use the very executable that is running, however it was called, and not whatever a
// search of PATH would find.
std::string self_executable() {
  char self[PATH_MAX];
  // readlink does not end the string with a zero byte; one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw ToolError("cannot find the vuk that runs (/proc/self/exe)");
  self[n] = 0;
  return self;
}

// A key from the command line, for the runs: in a file of the private
// directory, overwritten with zeros before the directory goes.
class KeyFiles {
 public:
  // Keeps a reference, so the PrivateDir must outlive this object. run_batch declares the
  // directory first; destruction goes the other way round, and the keys are overwritten while
  // their files still exist.
  explicit KeyFiles(const PrivateDir& dir) : dir_(dir) {}
  ~KeyFiles() {
    for (const auto& [path, size] : files_) {
      // Opened without O_TRUNC, so that the zeros go over the key's bytes in the file as it
      // stands. A file that cannot be opened is passed over, as a destructor must not throw.
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      std::string zeros(size, '\0');
      (void)!write(fd, zeros.data(), zeros.size());
      // Forces the zeros out before the file is removed; otherwise they might never leave the
      // cache.
      fsync(fd);
      close(fd);
    }
  }
  KeyFiles(const KeyFiles&) = delete;
  KeyFiles& operator=(const KeyFiles&) = delete;

  // Writes the key as one line into a new file and returns the path. The caller's string is wiped
  // on every way out, the exceptions included.
  std::string add(const char* name, std::string& key) {
    // The file holds the key as a single line, so a line break within the key would cut it short
    // or change it.
    if (key.find('\n') != std::string::npos || key.find('\r') != std::string::npos) {
      wipe(key);
      throw UsageError("a key with a line break cannot be passed to the runs of many textbases");
    }
    const std::string path = dir_.path() + "/" + name;
    // O_EXCL fails on a file that already exists, and mode 0600 leaves the file to its owner
    // alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string line = key + "\n";
    wipe(key);
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Recorded before the result is tested: a write that failed halfway may have left part of the
    // key, which the destructor then overwrites. The size includes the line end.
    files_.emplace_back(path, line.size());
    wipe(line);
    if (fd >= 0) close(fd);
    if (!ok) throw ToolError("cannot write a key file in " + dir_.path());
    return path;
  }

 private:
  const PrivateDir& dir_;
  std::vector<std::pair<std::string, size_t>> files_;
};

std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.string();
}

// The options every run of a batch regen is given, keys through files.
std::vector<std::string> regen_arguments(BatchOptions& o, KeyFiles& keys) {
  RegenOptions& r = o.regen;
  std::vector<std::string> a;
  if (r.drop_damaged) a.push_back("--drop-damaged");
  if (!o.purged_cutoff.empty()) a.insert(a.end(), {"--purged-cutoff", o.purged_cutoff});
  if (!o.alt_cutoff.empty()) a.insert(a.end(), {"--alt-cutoff", o.alt_cutoff});
  bool warn = false;
  // The old and the new key go through the same steps. The tuples hold pointers, so that a key
  // given directly can be removed from the options themselves.
  for (auto [choice, option, file] : {std::tuple{&r.old_key_choice, "--old-key-file", "old.key"},
                                      std::tuple{&r.new_key_choice, "--new-key-file", "new.key"}}) {
    // Neither source takes precedence; giving both is an error, raised before this key is written
    // anywhere.
    if (choice->given && !choice->file.empty())
      throw UsageError(std::string("give ") + option + " or the key itself, not both");
    if (choice->given) {
      // Only the path of the key file appears in the arguments of the runs; the key itself would
      // be visible in the process list for as long as they last.
      a.insert(a.end(), {option, keys.add(file, *choice->given)});
      choice->given.reset();
      warn = true;
    } else if (!choice->file.empty()) {
      a.insert(a.end(), {option, absolute(choice->file)});
    }
  }
  // One warning, even when both keys were given on the command line.
  if (warn)
    std::fprintf(stderr,
                 "vuk regen: warning: a key on the command line can be seen by other users of this machine "
                 "(--old-key-file, VUK_OLD_KEY or the prompt keep it out of sight)\n");
  if (r.answers == Answers::yes) a.push_back("--yes");
  if (r.answers == Answers::no) a.push_back("--no");
  if (!r.colours.empty()) a.insert(a.end(), {"--colours", r.colours});
  if (!r.vukregen.empty()) a.insert(a.end(), {"--vukregen", absolute(r.vukregen)});
  if (r.verbose) a.push_back("--verbose");
  if (r.dry_run) a.push_back("--dry-run");
  if (r.replace) a.push_back("--replace");
  return a;
}

// A run under way. input is the index into both the inputs and the rows, slot the index into
// g_running.
struct Job {
  size_t input = 0;
  pid_t pid = -1;
  size_t slot = 0;
  Clock::time_point start;
  std::string out, err, report;
};

// Starts vuk on one textbase: standard input from /dev/null, its outputs
// into files of the private directory.
pid_t start_run(const std::string& exe, const std::vector<std::string>& args, const Job& job) {
  // The pointers refer to the strings of exe and args, which stay alive until execv has copied
  // them. The array is built before fork, so the child has no memory to allocate for it.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Default handling comes before the signals are let through: a waiting stop signal then ends
    // the child, where the inherited handler would send it to the child's copy of g_running, that
    // is, to the other runs.
    for (int s : kStopSignals) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // run_batch blocks the stop signals around this call, and a signal mask survives execv.
    // Without this the new vuk would never receive them.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int out = open(job.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    int err = open(job.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    // 127 is the status run_batch reads as "cannot start", here and when execv returns, which it
    // does only on failure. _exit skips the exit handlers and buffers copied from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent gets the child's process id, or -1 when fork failed.
  return pid;
}

// The line end of the last line starts no further line: "a\nb\n" gives two. check_row counts
// problems by this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The last line of standard error that says why the command ended
// ("vuk regen: refused: ..."), without its "vuk COMMAND: ".
std::string reason_in(const std::string& err, const std::string& command) {
  // From "vuk regen: refused: in use" this leaves "refused: in use". Later matches replace earlier
  // ones, warnings do not count, and the result is empty when no line fits.
  const std::string prefix = "vuk " + command + ": ";
  std::string why;
  for (const std::string& l : lines_of(err))
    if (l.compare(0, prefix.size(), prefix) == 0 && l.find(": warning: ") == std::string::npos)
      why = l.substr(prefix.size());
  return why;
}

std::string shown_place(const std::string& file, const std::string& textbase) {
  const fs::path f(file);
  fs::path dir = fs::path(textbase).parent_path();
  if (dir.empty()) dir = ".";  // a textbase named by its base name alone lies in the working directory
  std::error_code ec;
  // Compares the directories themselves and not their spelling. For dir/LAW, a text in dir/LAW.LOF
  // is shown as LAW.LOF; a file elsewhere, or one whose directory cannot be looked up, keeps its
  // full path.
  if (fs::equivalent(f.parent_path(), dir, ec)) return f.filename().string();
  return file;
}

// The row of a regeneration, from its report and how its vuk ended.
void regen_row(Row& row, const Job& job, const Input& in, int status, int signal_ended, bool dry_run) {
  std::optional<Account> account;
  std::error_code ec;
  // A run that ended early may have left no report, or one that cannot be read. account then stays
  // empty and so do the counts, shown as "-".
  if (fs::exists(job.report, ec)) {
    try {
      account = read_account(job.report);
    } catch (const ToolError&) {
    }
  }
  const std::string err = read_text_file(job.err);
  row.account = read_text_file(job.out);
  std::string why = reason_in(err, "regen");
  if (account) {
    uint64_t texts = 0, repaired = 0, restored = 0, left = 0;
    std::set<std::string> places;
    // A run that ended early wrote nothing and left nothing out: its input
    // is as it was, whatever its passes had met before the end.
    const bool completed = !account->end.is_null() &&
                           account->end.value(report::fields::outcome, "") == report::outcomes::completed;
    for (const TextFate& t : account->texts) {
      // Texts of tempsaved files are skipped here, as the loop over account->tempsaved counts
      // them. For a run that did not complete, both loops count nothing, and its counts are 0 and
      // not "-".
      if (t.tempsaved || !completed) continue;
      if (t.written) {
        // Only current versions count as texts, but repairs and restorations count for previous
        // versions too, so repaired can exceed what the texts alone would give.
        texts += t.half == "current";
        repaired += t.repaired;
        restored += t.restored;
      } else if (t.left_out || t.set_aside) {
        // As the account counts them, each where it lies now: the
        // lost-and-found for what the run kept there, else the backup.
        ++left;
        // A set, so that many texts in one file name it once. After a dry run the copy is gone,
        // and the texts still lie in the input itself.
        places.insert(dry_run ? in.argument : place_now(*account, t).path);
      }
    }
    for (const TempsavedFate& f : account->tempsaved) {
      if (!f.left_out || !completed) continue;
      ++left;
      // The same choice for a tempsaved text: the lost-and-found if the run put it there, else the
      // file it was kept as, else the file it was met in.
      if (f.lost >= 0 && !account->dry_run)
        places.insert(resolved(*account, account->lost[static_cast<size_t>(f.lost)].file));
      else
        places.insert(resolved(*account, f.kept_as.empty() ? f.path : f.kept_as));
    }
    row.texts = texts;
    row.repaired = repaired;
    row.restored = restored;
    row.left_out = left;
    for (const std::string& p : places) row.left_out_in.push_back(shown_place(p, in.shown));
    std::string account_why;
    const int account_status_ = account_status(*account, account_why);
    if (signal_ended != 0) {
      // Its vuk was ended after the run had ended; the report tells how.
      status = account_status_;
      why = account_why;
    }
    // The line on standard error has precedence; the report's reason fills in when there was none.
    if (why.empty()) why = account_why;
  }
  if (signal_ended != 0 && !account) {
    status = kStopped;
    why = "stopped: " + signal_name(signal_ended) + " reached vuk before the run began";
  }
  row.status = status;
  if (status == 0) {
    row.outcome = "completed";
  } else if (why.empty()) {
    row.outcome = "failed: vuk ended with status " + std::to_string(status);
  } else if (status == 1 || status == 2) {
    row.outcome = "error: " + why;
  } else {
    row.outcome = why;
  }
}

// Standard output of a check is one problem per line, so the lines are both the problems and their
// number. Status 0 means none, 1 means some, and anything higher that no check took place.
void check_row(Row& row, const Job& job, const Input& in, int status, int signal_ended) {
  row.status = signal_ended ? kStopped : status;
  row.problems = lines_of(read_text_file(job.out));
  if (signal_ended) {
    row.outcome = "stopped: " + signal_name(signal_ended);
    // A check that was cut off has an incomplete list, which is dropped rather than shown as the
    // result.
    row.problems.clear();
  } else if (status == 0) {
    row.outcome = "consistent";
  } else if (status == 1) {
    row.outcome = std::to_string(row.problems.size()) + (row.problems.size() == 1 ? " problem" : " problems");
  } else {
    std::string why = reason_in(read_text_file(job.err), "check");
    row.outcome = "not checked: " + (why.empty() ? "vuk ended with status " + std::to_string(status) : why);
  }
  // check does not print the number of texts, so the text file is read once more here. If that
  // fails the verdict stands and only the count stays unknown.
  if (row.status <= 1) {
    try {
      row.texts = summarize_text_file(parse_textbase(in.argument)).texts;
    } catch (const ToolError&) {
    }
  }
}

// Reads the object run_dump_summary prints, by its key names; a key renamed there would be read as
// 0 here.
void dump_row(Row& row, const Job& job, int status, int signal_ended) {
  row.status = signal_ended ? kStopped : status;
  if (signal_ended) {
    row.outcome = "stopped: " + signal_name(signal_ended);
    return;
  }
  if (status != 0) {
    std::string why = reason_in(read_text_file(job.err), "dump");
    row.outcome = "not read: " + (why.empty() ? "vuk ended with status " + std::to_string(status) : why);
    return;
  }
  try {
    row.summary = json::parse(read_text_file(job.out));
    // The default is 0ull so that value() returns an unsigned 64-bit number.
    row.texts = row.summary.value("texts", 0ull);
    row.repaired = row.summary.value("repaired", 0ull);
    row.restored = row.summary.value("restored", 0ull);
    const uint64_t damaged = row.summary.value("damaged", 0ull);
    // Damaged texts leave the status at 0: the dump did its work, and the damage is told in the
    // outcome alone.
    row.outcome = damaged == 0 ? "sound" : std::to_string(damaged) + (damaged == 1 ? " damaged text" : " damaged texts");
  } catch (const json::exception&) {
    row.status = 1;
    row.outcome = "not read: the summary could not be read";
  }
}

// ---- what is printed --------------------------------------------------------------

const char* command_word(BatchCommand c) {
  return c == BatchCommand::check ? "check" : c == BatchCommand::regen ? "regen" : "dump";
}

// Steps of 1024 with one decimal, exact below the first step: 1000 gives "1000 bytes", 1536 gives
// "1.5 KB".
std::string human_bytes(uint64_t n) {
  char b[32];
  if (n < 1024) std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(n));
  else if (n < 1024 * 1024) std::snprintf(b, sizeof b, "%.1f KB", n / 1024.0);
  else if (n < 1024ull * 1024 * 1024) std::snprintf(b, sizeof b, "%.1f MB", n / (1024.0 * 1024));
  else std::snprintf(b, sizeof b, "%.1f GB", n / (1024.0 * 1024 * 1024));
  return b;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

std::string cell(const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// Gives "2 in LAW.LOF", "0" when nothing was left out, and "-" when the number is not known.
std::string left_out_cell(const Row& r) {
  if (!r.left_out) return "-";
  std::string s = std::to_string(*r.left_out);
  if (*r.left_out == 0 || r.left_out_in.empty()) return s;
  s += " in ";
  for (size_t i = 0; i < r.left_out_in.size(); ++i) s += (i ? ", " : "") + r.left_out_in[i];
  return s;
}

// The one-line progress: redrawn in place on a terminal.
class Progress {
 public:
  // Progress goes to standard error, so it never mixes with a table or JSON sent elsewhere;
  // whether that is a terminal is tested once.
  Progress(const char* command, size_t total, uint64_t total_bytes)
      : command_(command), total_(total), total_bytes_(total_bytes), terminal_(isatty(STDERR_FILENO) != 0) {}

  void show(size_t done, uint64_t bytes_done, const std::vector<std::string>& running) {
    if (!terminal_) return;
    std::string line = "vuk " + command_ + ": " + std::to_string(done) + " of " + std::to_string(total_) + " done, " +
                       human_bytes(bytes_done) + " of " + human_bytes(total_bytes_);
    if (!running.empty()) {
      line += "; now";
      for (size_t i = 0; i < running.size(); ++i) line += (i ? ", " : " ") + running[i];
    }
    winsize w{};
    // One column less than the terminal has, as a full line could wrap and then could not be
    // redrawn in place. 79 serves when the width cannot be had.
    size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 1 ? w.ws_col - 1 : 79;
    if (line.size() > width) line = line.substr(0, width);
    // Goes back to the start of the line and erases what is left of a longer earlier one.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  // Without a terminal: one line for each textbase as it ends.
  void finished(size_t done, const std::string& shown, const Row& r) {
    if (terminal_) return;
    std::fprintf(stderr, "vuk %s: %zu of %zu: %s: %s (%s)\n", command_.c_str(), done, total_, shown.c_str(),
                 r.outcome.c_str(), seconds_text(r.seconds).c_str());
  }
  // Must come before anything else is printed on the terminal, or the text would follow the
  // progress line.
  void clear() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  std::string command_;
  size_t total_;
  uint64_t total_bytes_;
  bool terminal_;
  bool drawn_ = false;
};

// Always carries the same count keys, null when not known, so a reader need not test for them. The
// problems and the summary are added only for the command that has them.
json row_json(const Input& in, const Row& r, BatchCommand c) {
  auto number = [](const std::optional<uint64_t>& n) { return n ? json(*n) : json(nullptr); };
  json j = {{"textbase", in.shown},
            {"texts", number(r.texts)},
            {"repaired", number(r.repaired)},
            {"restored", number(r.restored)},
            {"left_out", number(r.left_out)},
            {"left_out_in", r.left_out_in},
            {"outcome", r.outcome},
            {"status", r.status},
            {"seconds", r.seconds}};
  if (c == BatchCommand::check) j["problems"] = r.problems;
  if (c == BatchCommand::dump_summary && r.summary.is_object()) j["summary"] = r.summary;
  return j;
}

// "8 completed, 2 refused" from the outcomes' first words.
std::string outcome_counts(const std::vector<const Row*>& rows, BatchCommand c) {
  struct Count {
    std::string word;
    size_t n;
    int status;
  };
  std::vector<Count> counts;
  for (const Row* r : rows) {
    // "refused: in use" counts under "refused"; an outcome without a colon, such as "completed",
    // counts as a whole.
    std::string word = r->outcome.substr(0, r->outcome.find(':'));
    // Outcomes with a number in them would each form a group of their own; "1 problem" and "3
    // problems" are counted together here, and damaged texts likewise below.
    if (c == BatchCommand::check && r->status == 1) word = "with problems";
    if (c == BatchCommand::dump_summary && r->status == 0 && word != "sound") word = "with damaged texts";
    auto it = std::find_if(counts.begin(), counts.end(), [&](const Count& k) { return k.word == word; });
    if (it == counts.end()) counts.push_back({word, 1, r->status});
    else ++it->n;
  }
  // The best first.
  std::stable_sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) { return a.status < b.status; });
  std::string out;
  for (const Count& k : counts) out += (out.empty() ? "" : ", ") + std::to_string(k.n) + " " + k.word;
  return out;
}

void print_table(const std::vector<Input>& inputs, const std::vector<Row>& rows, const BatchOptions& o,
                 double seconds, size_t not_started) {
  // The headings are the first line of the cells, so they take part in the column widths like any
  // other.
  std::vector<std::vector<std::string>> cells = {
      {"Textbase", "Texts", "Repaired", "Restored", "Left out", "Outcome", "Time"}};
  std::vector<const Row*> done;
  uint64_t texts = 0, repaired = 0, restored = 0, left = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Row& r = rows[i];
    if (!r.done) continue;
    done.push_back(&r);
    // A count that is not known adds 0, so the totals cover only the rows that could be read.
    texts += r.texts.value_or(0);
    repaired += r.repaired.value_or(0);
    restored += r.restored.value_or(0);
    left += r.left_out.value_or(0);
    cells.push_back({inputs[i].shown, cell(r.texts), cell(r.repaired), cell(r.restored), left_out_cell(r), r.outcome,
                     seconds_text(r.seconds)});
  }
  std::vector<size_t> width(7, 0);
  for (const auto& line : cells)
    for (size_t k = 0; k < 7; ++k) width[k] = std::max(width[k], line[k].size());
  for (const auto& line : cells) {
    std::string s;
    // Columns 1 to 3 are numbers and set to the right. "Left out" may name files and is set to the
    // left like text. The last column gets no padding, which avoids blanks at the line ends.
    for (size_t k = 0; k < 7; ++k) {
      const bool number = k >= 1 && k <= 3;
      const size_t pad = width[k] - line[k].size();
      if (k) s += "  ";
      if (number) s += std::string(pad, ' ') + line[k];
      else if (k < 6) s += line[k] + std::string(pad, ' ');
      else s += line[k];
    }
    std::printf("%s\n", s.c_str());
  }
  // Builds a line such as "2 textbases: 1 completed, 1 refused; 120 texts, 3 repaired, 0 restored,
  // 1 left out; 4.10 s." A check leaves out the repaired and restored counts, and only regen tells
  // what was left out.
  std::string totals = std::to_string(done.size()) + (done.size() == 1 ? " textbase" : " textbases");
  if (!done.empty()) totals += ": " + outcome_counts(done, o.command);
  totals += "; " + std::to_string(texts) + " texts";
  if (o.command != BatchCommand::check)
    totals += ", " + std::to_string(repaired) + " repaired, " + std::to_string(restored) + " restored";
  if (o.command == BatchCommand::regen) totals += ", " + std::to_string(left) + " left out";
  totals += "; " + seconds_text(seconds);
  if (not_started) totals += "; " + std::to_string(not_started) + " not started (the batch was stopped)";
  std::printf("%s.\n", totals.c_str());
}

}  // namespace

// A directory makes a batch even if it holds just one text file or none.
bool names_a_batch(const std::vector<std::string>& names) {
  return names.size() > 1 || (names.size() == 1 && directory_named(names[0]).has_value());
}

// Returns the worst status of the rows, or 2 when no text file was found. Errors in the names or
// options are thrown before any run starts.
int run_batch(BatchOptions& o) {
  const char* command = command_word(o.command);
  refuse_names_of_nothing(o.names);
  std::vector<Input> inputs = gather_inputs(o, command);
  if (inputs.empty()) {
    std::fprintf(stderr, "vuk %s: no text file (NAME.VUK) in what was named\n", command);
    return 2;
  }
  const std::string exe = self_executable();
  // Before the private directory, so that no stop signal can end vuk while
  // that holds a key.
  BatchSignals signals;
  PrivateDir dir;
  KeyFiles keys(dir);
  std::vector<std::string> options;
  // Also moves the keys from the options into files, so it has to come after the signal handling
  // and the private directory.
  if (o.command == BatchCommand::regen) options = regen_arguments(o, keys);

  std::vector<Row> rows(inputs.size());
  uint64_t total_bytes = 0;
  for (const Input& in : inputs) total_bytes += in.bytes;
  Progress progress(command, inputs.size(), total_bytes);
  // At least one job, or nothing would ever start; at most kMaxJobs, the size of g_running.
  const unsigned jobs = std::clamp(o.jobs, 1u, kMaxJobs);
  const Clock::time_point began = Clock::now();
  std::vector<Job> running;
  std::vector<bool> slot_used(jobs, false);
  std::vector<bool> started(inputs.size(), false);
  // A multiset, since check and dump may have several runs in one directory at the same time.
  std::multiset<std::string> places;  // the places of the runs under way
  size_t first = 0, done = 0;
  // The first textbase in order not started yet that may start now.
  auto next_to_start = [&]() -> std::optional<size_t> {
    while (first < inputs.size() && started[first]) ++first;
    // Only regenerations wait for their directory; inputs with an error start nothing and never
    // wait. With two jobs and a/X, a/Y, b/Z, the first two to start are a/X and b/Z, and a/Y
    // follows when a/X has ended.
    for (size_t i = first; i < inputs.size(); ++i)
      if (!started[i] && (o.command != BatchCommand::regen || !inputs[i].error.empty() ||
                          places.count(inputs[i].place) == 0))
        return i;
    return std::nullopt;
  };
  uint64_t bytes_done = 0;
  auto names_running = [&] {
    std::vector<std::string> names;
    for (const Job& j : running) names.push_back(inputs[j.input].shown);
    return names;
  };
  // The one way a row is completed, with or without a run, so the counters and the progress cannot
  // differ from the rows.
  auto finish = [&](size_t i, Row&& r) {
    r.done = true;
    rows[i] = std::move(r);
    ++done;
    bytes_done += inputs[i].bytes;
    progress.finished(done, inputs[i].shown, rows[i]);
  };

  // Each round fills the free jobs, then waits for one run to end. It ends when nothing is
  // running: then no directory is held either, so whatever has not started was held back by a stop
  // signal.
  while (true) {
    // Start what may start, unless the batch is being stopped.
    while (g_stop == 0 && running.size() < jobs) {
      const std::optional<size_t> startable = next_to_start();
      // What is left waits for a directory in use; the end of a run below makes it free.
      if (!startable) break;
      const size_t i = *startable;
      // Marked before the attempt, so a textbase that cannot be started is not tried again.
      started[i] = true;
      if (!inputs[i].error.empty()) {
        Row r;
        r.status = inputs[i].error_status;
        r.outcome = inputs[i].error;
        finish(i, std::move(r));
        continue;
      }
      Job job;
      job.input = i;
      // There is a free slot, because fewer than jobs runs are under way and each holds one.
      job.slot = static_cast<size_t>(std::find(slot_used.begin(), slot_used.end(), false) - slot_used.begin());
      // The index in the file names keeps the outputs of runs at the same time apart.
      const std::string stem = dir.path() + "/run" + std::to_string(i);
      job.out = stem + ".out";
      job.err = stem + ".err";
      job.report = stem + ".jsonl";
      std::vector<std::string> args = {command, inputs[i].argument};
      if (o.command == BatchCommand::dump_summary) args.insert(args.end(), {"--summary", "--json"});
      if (o.command == BatchCommand::regen) {
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--report", job.report});
      }
      // A stop signal that comes while the run is made waits until its
      // id is known, so that it is passed on.
      sigset_t stops, before;
      sigemptyset(&stops);
      for (int s : kStopSignals) sigaddset(&stops, s);
      sigprocmask(SIG_BLOCK, &stops, &before);
      job.start = Clock::now();
      job.pid = start_run(exe, args, job);
      if (job.pid > 0) g_running[job.slot] = job.pid;
      // A signal that was waiting is delivered here, when g_running already holds the new process.
      sigprocmask(SIG_SETMASK, &before, nullptr);
      if (job.pid < 0) {
        Row r;
        r.status = 1;
        r.outcome = std::string("error: cannot start vuk: ") + std::strerror(errno);
        finish(i, std::move(r));
        continue;
      }
      // Slot and directory are taken only after a successful start, so the failure above has
      // nothing to give back.
      slot_used[job.slot] = true;
      places.insert(inputs[i].place);
      running.push_back(std::move(job));
    }
    if (running.empty()) break;
    progress.show(done, bytes_done, names_running());

    int st = 0;
    pid_t pid = waitpid(-1, &st, 0);
    if (pid < 0) {
      // A signal broke off the wait. If it was a stop signal, the next round starts nothing new
      // but goes on waiting for the runs that are under way.
      if (errno == EINTR) continue;
      break;  // no run is left to wait for
    }
    auto it = std::find_if(running.begin(), running.end(), [&](const Job& j) { return j.pid == pid; });
    if (it == running.end()) continue;
    Job job = std::move(*it);
    running.erase(it);
    // Cleared at once, because the system may give the id of an ended process to another one,
    // which a later signal would then reach.
    g_running[job.slot] = 0;
    slot_used[job.slot] = false;
    // Erases through an iterator to remove one entry; erasing by value would remove those of other
    // runs in the same directory too.
    places.erase(places.find(inputs[job.input].place));
    Row r;
    r.seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
    // A process ended by a signal has no exit status; 0 stands in, and the row functions look at
    // signal_ended as well.
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
    int signal_ended = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    if (WIFEXITED(st) && status == 127) {
      r.status = 1;
      r.outcome = "error: cannot start " + exe;
    } else if (o.command == BatchCommand::regen) {
      regen_row(r, job, inputs[job.input], status, signal_ended, o.regen.dry_run);
    } else if (o.command == BatchCommand::check) {
      check_row(r, job, inputs[job.input], status, signal_ended);
    } else {
      dump_row(r, job, status, signal_ended);
    }
    if (signal_ended != 0 && g_stop == 0 && r.status == kStopped) {
      // Not a signal of the batch's: the run was killed.
      r.status = kFailed;
      r.outcome = "failed: vuk was killed by " + signal_name(signal_ended);
      // What it said last, so that a crash can be told apart from a kill.
      const std::vector<std::string> said = lines_of(read_text_file(job.err));
      if (!said.empty()) r.outcome += " (its last words: " + said.back() + ")";
    }
    finish(job.input, std::move(r));
  }
  progress.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Read once, so the totals and the closing message name the same signal.
  const int stop = g_stop;
  const size_t not_started = inputs.size() - done;

  int worst = 0;
  for (const Row& r : rows)
    if (r.done) worst = std::max(worst, r.status);
  // Textbases that were not started count as stopped, but a failed run, with its higher status,
  // still decides the result.
  if (not_started != 0) worst = std::max(worst, kStopped);

  // One object per line for each finished textbase, then one with "totals": true, by which a
  // reader knows the last line. No table follows.
  if (o.json) {
    uint64_t texts = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!rows[i].done) continue;
      texts += rows[i].texts.value_or(0);
      std::printf("%s\n", row_json(inputs[i], rows[i], o.command).dump().c_str());
    }
    json totals = {{"totals", true},  {"textbases", done}, {"not_started", not_started},
                   {"texts", texts},  {"status", worst},   {"seconds", seconds},
                   {"stopped_by", stop ? json(signal_name(stop)) : json(nullptr)}};
    std::printf("%s\n", totals.dump().c_str());
    std::fflush(stdout);
    return worst;
  }
  // All problems come first, then one verdict per textbase, then the table, so the verdicts are
  // not scattered among long lists.
  if (o.command == BatchCommand::check) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!rows[i].done) continue;
      for (const std::string& p : rows[i].problems) std::printf("%s\n", p.c_str());
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!rows[i].done) continue;
      const Row& r = rows[i];
      std::string verdict = r.outcome;
      if (r.status <= 1 && r.texts) verdict += ", " + std::to_string(*r.texts) + (*r.texts == 1 ? " text" : " texts");
      std::printf("%s: %s\n", inputs[i].shown.c_str(), verdict.c_str());
    }
    std::printf("\n");
  }
  if (o.command == BatchCommand::regen && o.verbose) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!rows[i].done || rows[i].account.empty()) continue;
      std::printf("== %s\n%s", inputs[i].shown.c_str(), rows[i].account.c_str());
      // An account that does not end its last line gets the line end here, so that the next
      // heading starts on its own line.
      if (rows[i].account.back() != '\n') std::printf("\n");
    }
    std::printf("\n");
  }
  print_table(inputs, rows, o, seconds, not_started);
  if (stop != 0)
    std::fprintf(stderr, "vuk %s: stopped: %s reached vuk; the runs under way were stopped cleanly\n", command,
                 signal_name(stop).c_str());
  std::fflush(stdout);
  return worst;
}

// ---- the summary of a text file --------------------------------------------------------

TextFileSummary summarize_text_file(const Textbase& tb) {
  const std::vector<uint8_t> file = read_bytes(tb.file(kRowText));
  TextFileSummary s;
  s.bytes = file.size();
  // The markers are turned into the byte form that indexed_keyword returns, so that keywords can
  // be compared directly.
  const std::string damaged_marker = msg::kIndexedDamaged, purged_marker = msg::kIndexedPurged;
  const std::vector<uint8_t> damaged(damaged_marker.begin(), damaged_marker.end());
  const std::vector<uint8_t> purged(purged_marker.begin(), purged_marker.end());
  // In a file shorter than its header the offset could lie past the end; limited to the size, the
  // loop then does not run.
  size_t pos = std::min(records_offset(file), file.size());
  while (pos < file.size()) {
    size_t q = pos;
    while (q < file.size() && file[q] != kOpener) ++q;
    // Counts stretches and not bytes: forty stray bytes in a row add 1. A stretch at the end of
    // the file is counted before the loop is left.
    if (q > pos) ++s.outside;
    if (q == file.size()) break;
    ParsedText t = parse_text(file.data() + q, file.size() - q);
    // Counted for every record whatever its id code, so damaged can be larger than the number of
    // current texts.
    if (!t.sound()) ++s.damaged;
    if (t.id_code == kCodeCurrent) {
      ++s.texts;
      s.tools += t.tool;
    } else if (t.id_code == kCodePrevious) {
      ++s.previous;
    } else if (t.id_code == kCodePurged) {
      ++s.purged;
    }
    bool marked_d = false, marked_p = false;
    for (const auto& w : t.keywords) {
      const std::vector<uint8_t> k = indexed_keyword(w);
      marked_d = marked_d || k == damaged;
      marked_p = marked_p || k == purged;
    }
    // Markers count on current texts only, so that a marked text is not counted again for its
    // previous version.
    if (t.id_code == kCodeCurrent) {
      s.marked_damaged += marked_d;
      s.marked_purged += marked_p;
    }
    // A text at 100 with t.end 50, ended by a terminator, has that at 150; with zeros from 151 to
    // 159 the next search starts at 160, and the zeros are not taken for bytes outside. Ended in
    // any other way, the search starts at 150 itself, which may be the next opener.
    size_t after = q + t.end;
    if (t.ended_by == TextEnd::terminator) {
      after = q + t.end + 1;
      while (after < file.size() && file[after] == 0) ++after;
    }
    // Moves on by at least one byte, so a record of length 0 cannot hold the loop in place.
    pos = after > q ? after : q + 1;
  }
  s.tempsaved = list_tempsaved(tb).size();
  return s;
}

// Prints the verdict in the form run_batch uses for its rows, such as "dir/LAW: 3 problems, 120
// texts". problems matters only for status 1, and the count of texts is left out when the file
// cannot be read.
void print_check_verdict(const Textbase& tb, int status, size_t problems) {
  std::string verdict = status == 0   ? std::string("consistent")
                        : status == 1 ? std::to_string(problems) + (problems == 1 ? " problem" : " problems")
                                      : std::string("not checked");
  if (status <= 1) {
    try {
      const uint64_t texts = summarize_text_file(tb).texts;
      verdict += ", " + std::to_string(texts) + (texts == 1 ? " text" : " texts");
    } catch (const ToolError&) {
    }
  }
  std::printf("%s: %s\n", (tb.text_dir / tb.base).string().c_str(), verdict.c_str());
}

// Returns 0 even when texts are damaged; a file that cannot be read leaves by the exception.
int run_dump_summary(const Textbase& tb, bool as_json) {
  const TextFileSummary s = summarize_text_file(tb);
  const std::string name = (tb.text_dir / tb.base).string();
  if (as_json) {
    // dump_row reads texts, repaired, restored and damaged by these names. repaired and restored
    // are the marked current texts, as the file shows them now, and not the work of one run.
    json j = {{"textbase", name},        {"bytes", s.bytes},       {"texts", s.texts},
              {"tools", s.tools},        {"previous", s.previous}, {"purged", s.purged},
              {"damaged", s.damaged},    {"outside", s.outside},   {"repaired", s.marked_damaged},
              {"restored", s.marked_purged}, {"tempsaved", s.tempsaved}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  auto n = [](uint64_t v) { return std::to_string(v); };
  auto counted = [](uint64_t v, const char* one, const char* more) { return std::to_string(v) + " " + (v == 1 ? one : more); };
  std::string line = name + ": " + counted(s.texts, "text", "texts") + " (" +
                     (s.tools == 1 ? std::string("1 of them a tool") : n(s.tools) + " of them tools") + "), " +
                     counted(s.previous, "previous version", "previous versions") + ", " + n(s.purged) + " purged; " +
                     n(s.damaged) + " damaged";
  // Bytes outside any text are mentioned only when there are some; the other counts are always
  // printed, zero included.
  if (s.outside) line += ", " + counted(s.outside, "run of bytes", "runs of bytes") + " outside any text";
  line += "; " + n(s.marked_damaged) + " marked rgn_damaged (repaired), " + n(s.marked_purged) +
          " marked rgn_purged (restored); " + counted(s.tempsaved, "tempsaved file", "tempsaved files") + "; " +
          counted(s.bytes, "byte", "bytes") + " in the text file";
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace vuk::tool
