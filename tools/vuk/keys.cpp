#include "keys.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "files/access_key.h"
#include "files/file_set.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOldKeyOption = "--old-key";
constexpr const char* kNewKeyOption = "--new-key";

// The longest first line of a key file that is read; a key holds 16.
constexpr size_t kKeyFileReadLimit = 4096;

void wipe_c_string(char* s) { std::memset(s, 0, std::strlen(s)); }

using Scrambled = std::array<uint8_t, kKeySize>;

Scrambled scramble_of(const std::string& key) {
  Scrambled s{};
  std::memcpy(s.data(), key.data(), std::min(key.size(), s.size()));
  scramble_key(s.data(), s.size());
  return s;
}

// The scrambled key that the text file holds; nullopt for a file of the
// old format (which holds none that can be read), one too short to say, and
// one whose key bytes hold a 0, which no scramble holds: they are damaged,
// and the regeneration that repairs the file must not be barred by them.
std::optional<Scrambled> stored_scramble(const fs::path& text_file) {
  int fd = open(text_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint8_t start[kTextKeyOffset + kKeySize];
  size_t got = 0;
  while (got < sizeof start) {
    ssize_t n = read(fd, start + got, sizeof start - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < sizeof start || start[header_offsets::version] < 2) return std::nullopt;
  Scrambled s;
  std::memcpy(s.data(), start + kTextKeyOffset, kKeySize);
  if (std::find(s.begin(), s.end(), 0) != s.end()) return std::nullopt;
  return s;
}

bool keyed(const std::optional<Scrambled>& stored) { return stored && *stored != scramble_of(""); }

// The terminal's settings while a prompt has echo off, for the signal
// handler that gives them back at once; the prompt then ends as stopped.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
volatile sig_atomic_t g_prompt_signal = 0;

extern "C" void note_prompt_signal(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_echo_off = 0;
  if (g_prompt_signal == 0) g_prompt_signal = sig;
}

const char* prompt_signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGQUIT";
  }
}

// Asks on standard error and reads one line from the terminal on standard
// input with echo off. A stop signal, or the end of the input before any
// character, ends the prompt: Stopped, the echo given back first.
std::string prompt_key(const std::string& question) {
  struct termios t;
  bool have_termios = tcgetattr(STDIN_FILENO, &t) == 0;
  struct sigaction stop {}, old[4];
  stop.sa_handler = note_prompt_signal;  // no SA_RESTART: the read returns
  sigemptyset(&stop.sa_mask);
  const int sigs[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int s : sigs) sigaddset(&stop.sa_mask, s);
  g_prompt_signal = 0;
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], &stop, &old[i]);
  if (have_termios) {
    g_saved_termios = t;
    struct termios quiet = t;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // The prompt goes out only once echo is off, so that a key typed as soon
  // as it shows is neither echoed nor flushed away.
  std::fprintf(stderr, "%s", question.c_str());
  std::fflush(stderr);
  std::string line;
  bool ended = false;
  while (g_prompt_signal == 0) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    if (line.size() < kKeyFileReadLimit) line.push_back(c);
  }
  if (have_termios && g_echo_off) {
    // TCSANOW: what is typed ahead for the next prompt is kept.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
  }
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], &old[i], nullptr);
  if (g_prompt_signal != 0) {
    wipe(line);
    std::fprintf(stderr, "\n");
    throw Stopped(std::string(prompt_signal_name(g_prompt_signal)) +
                  " at the prompt for a key; nothing was changed");
  }
  if (ended) {
    std::fprintf(stderr, "\n");
    throw Stopped("no key was typed (the input ended at the prompt); nothing was changed");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string first_line_of(const std::string& path, const char* option) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError(std::string(option) + ": cannot read " + path + ": " + std::strerror(errno));
  std::string line;
  char buf[256];
  bool done = false;
  while (!done && line.size() < kKeyFileReadLimit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      throw UsageError(std::string(option) + ": cannot read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      if (buf[i] == '\n') done = true;
      else line.push_back(buf[i]);
    }
  }
  std::memset(buf, 0, sizeof buf);
  close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The key named by the choice, the file, or the environment variable, in
// that order of strength; nullopt when none of them names one. The
// variable is removed from the environment either way.
std::optional<std::string> chosen_key(KeyChoice& c, const char* option, const char* variable, bool& warn) {
  std::optional<std::string> key;
  std::string file_option = std::string(option) + "-file";
  if (c.given && !c.file.empty())
    throw UsageError(std::string("give ") + option + " or " + file_option + ", not both");
  if (c.given) {
    key = *c.given;
    wipe(*c.given);
    c.given.reset();
    warn = true;
  } else if (!c.file.empty()) {
    key = first_line_of(c.file, file_option.c_str());
  } else if (const char* env = std::getenv(variable)) {
    key = env;
  }
  if (const char* env = std::getenv(variable)) {
    wipe_c_string(const_cast<char*>(env));
    unsetenv(variable);
  }
  if (key && key->size() > kKeySize) {
    wipe(*key);
    throw UsageError(std::string("the key of ") + option + " has more than 16 characters");
  }
  return key;
}

std::string textbase_name(const Textbase& tb) { return (tb.text_dir / tb.base).string(); }

}  // namespace

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

KeyArguments take_key_arguments(int& argc, char** argv) {
  KeyArguments keys;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    std::optional<std::string>* slot = nullptr;
    const char* option = nullptr;
    for (const char* opt : {kOldKeyOption, kNewKeyOption}) {
      size_t n = std::strlen(opt);
      if (std::strncmp(a, opt, n) == 0 && (a[n] == 0 || a[n] == '=')) {
        option = opt;
        slot = opt == kOldKeyOption ? &keys.old_key : &keys.new_key;
      }
    }
    if (!option) {
      argv[out++] = a;
      continue;
    }
    size_t n = std::strlen(option);
    char* value = nullptr;
    if (a[n] == '=') {
      value = a + n + 1;
    } else if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != 0)) {
      value = argv[++i];
    } else {
      // Wipe every value that might be a key before the error ends vuk.
      for (int j = i + 1; j < argc; ++j) wipe_c_string(argv[j]);
      throw UsageError(std::string(option) + " needs a value (a key that begins with - is given as " + option +
                       "=KEY)");
    }
    if (*slot) {
      wipe_c_string(value);
      throw UsageError(std::string(option) + " is given twice");
    }
    *slot = std::string(value);
    wipe_c_string(value);
  }
  for (int i = out; i < argc; ++i) argv[i] = nullptr;
  argc = out;
  return keys;
}

void settle_keys(RegenOptions& o) {
  bool warn = false;
  std::optional<std::string> old_key = chosen_key(o.old_key_choice, kOldKeyOption, "VUK_OLD_KEY", warn);
  std::optional<std::string> new_key = chosen_key(o.new_key_choice, kNewKeyOption, "VUK_NEW_KEY", warn);
  if (warn)
    std::fprintf(stderr,
                 "vuk %s: warning: a key on the command line can be seen by other users of this machine "
                 "(--old-key-file, VUK_OLD_KEY or the prompt keep it out of sight)\n",
                 o.append ? "append" : "regen");
  const bool terminal = isatty(STDIN_FILENO) != 0;
  const std::string source = textbase_name(o.source);

  std::optional<Scrambled> stored = stored_scramble(o.source.file(kRowText));
  if (!old_key) {
    if (keyed(stored) && terminal) {
      old_key = prompt_key("Access key of " + source + ": ");
    } else if (keyed(stored) && !o.old_key_choice.unchecked) {
      if (new_key) wipe(*new_key);
      throw Refusal("the textbase " + source +
                    " has an access key, and none was given; give it with --old-key-file FILE (its first "
                    "line), VUK_OLD_KEY or --old-key, or run vuk in a terminal to be asked for it (a damaged "
                    "stored key reads as a key: --old-key-unchecked lets a regeneration repair it)");
    } else {
      old_key = std::string();
    }
  }
  if (o.old_key_choice.unchecked) {
    const bool matches = !stored || scramble_of(*old_key) == *stored;
    std::fprintf(stderr,
                 "vuk %s: warning: --old-key-unchecked: the old key is not checked against the scrambled key "
                 "that %s holds%s; a key that is not the textbase's own would turn its texts into garbage\n",
                 o.append ? "append" : "regen", o.source.file(kRowText).c_str(),
                 matches ? " (it matches all the same)" : ", which does not match it (damaged, or another key)");
  } else if (stored && scramble_of(*old_key) != *stored) {
    wipe(*old_key);
    if (new_key) wipe(*new_key);
    throw Refusal("the old key does not match this textbase (" + source +
                  "); if its stored key is damaged, --old-key-unchecked lets a regeneration repair it");
  }

  std::optional<Scrambled> target_stored;
  if (o.append) target_stored = stored_scramble(o.target.file(kRowText));
  if (!new_key) {
    // Without a new key named, the run writes the empty key.
    bool changes = o.append ? keyed(target_stored) : !old_key->empty();
    if (changes && terminal) {
      new_key = prompt_key(o.append ? "Access key of " + textbase_name(o.target) + ": "
                                    : "New access key of " + textbase_name(o.target) +
                                          " (the old one keeps it, an empty line removes it): ");
      if (new_key->size() > kKeySize) {
        wipe(*new_key);
        wipe(*old_key);
        throw UsageError("the new key has more than 16 characters");
      }
      if (!o.append && *new_key != *old_key) {
        std::string again = prompt_key("The new access key again: ");
        bool same = again == *new_key;
        wipe(again);
        if (!same) {
          wipe(*new_key);
          wipe(*old_key);
          throw Refusal("the two new keys typed differ; nothing was changed");
        }
      }
    } else if (changes && !o.append) {
      wipe(*old_key);
      throw Refusal("the run would remove the access key of " + source +
                    "; name the new key (--new-key-file, VUK_NEW_KEY or --new-key; an empty one removes the key)");
    } else {
      new_key = std::string();
    }
  }
  if (o.append && target_stored && scramble_of(*new_key) != *target_stored) {
    wipe(*old_key);
    wipe(*new_key);
    throw Refusal("the new key does not match the target textbase (" + textbase_name(o.target) + ")");
  }
  o.old_key = std::move(*old_key);
  o.new_key = std::move(*new_key);
}

}  // namespace vuk::tool
