#include "host/host.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <csignal>

namespace vuk {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void note_stop_signal(int) { g_stop = 1; }

// The nearest existing directory at or above dir.
std::string existing_dir(std::string dir) {
  if (dir.empty()) dir.assign(1, '.');
  struct stat st;
  while (stat(dir.c_str(), &st) != 0) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return ".";
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return dir;
}

}  // namespace

uint32_t host_free_space(const std::string& host_dir) {
  struct statvfs vfs;
  if (statvfs(existing_dir(host_dir).c_str(), &vfs) != 0) return 0;
  unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

uint32_t host_block_size(const std::string& host_dir) {
  struct statvfs vfs;
  if (statvfs(existing_dir(host_dir).c_str(), &vfs) != 0) return 0;
  return vfs.f_frsize > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(vfs.f_frsize);
}

bool host_same_drive(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(existing_dir(a).c_str(), &sa) != 0 || stat(existing_dir(b).c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting read returns so the wait can end
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  // A reader of the line-mode output that goes away must not kill the run
  // before it can clean up; the write simply fails.
  std::signal(SIGPIPE, SIG_IGN);
}

bool keep_out_of_core_files() {
  // Both: a core limit of 0 alone does not hold back a core_pattern that
  // pipes the core to a program, and the undumpable mark alone is lost on
  // exec (vuk's children set it for themselves).
  const struct rlimit none {0, 0};
  const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

bool stop_requested() { return g_stop != 0; }
void request_stop() { g_stop = 1; }

}  // namespace vuk
