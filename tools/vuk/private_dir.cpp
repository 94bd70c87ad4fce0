#include "private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "format/format.h"
#include "textbase.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "vuk-";
constexpr const char* kParamFile = "VUK.RGD";

bool usable_dir(const char* d) {
  struct stat st;
  return d && *d == '/' && stat(d, &st) == 0 && S_ISDIR(st.st_mode) && access(d, W_OK | X_OK) == 0;
}

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat); 0 when the process does not exist.
unsigned long long start_time_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it do not.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// Overwrites the parameter file in dir with zeros, so that its keys do not
// outlive it in the blocks of a disk file system.
void wipe_param_file(const std::string& dir) {
  std::string rgd = dir + "/" + kParamFile;
  int fd = open(rgd.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  uint8_t zeros[kParamBlockSize] = {};
  ssize_t ignored = write(fd, zeros, sizeof zeros);
  (void)ignored;
  fsync(fd);
  close(fd);
}

void remove_private_dir(const std::string& dir) {
  wipe_param_file(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

std::string private_dir_parent() {
  for (const char* d : {static_cast<const char*>(std::getenv("XDG_RUNTIME_DIR")), "/dev/shm"})
    if (usable_dir(d)) return d;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

PrivateDir::PrivateDir() {
  long pid = static_cast<long>(getpid());
  std::string tmpl = private_dir_parent() + "/" + kPrefix + std::to_string(pid) + "-" +
                     std::to_string(start_time_of(pid)) + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) throw ToolError("cannot make a private directory " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

PrivateDir::~PrivateDir() { remove_private_dir(path_); }

void PrivateDir::add_link(const std::string& name, const std::string& target) const {
  const std::string link = path_ + "/" + name;
  if (symlink(target.c_str(), link.c_str()) != 0)
    throw ToolError("cannot make the link " + link + " to " + target + ": " + std::strerror(errno));
}

void remove_stale_private_dirs() {
  std::string parent = private_dir_parent();
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  const size_t prefix = std::strlen(kPrefix);
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix, kPrefix) != 0) continue;
    // vuk-PID-START.XXXXXX
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix, &end, 10);
    if (pid <= 0 || *end != '-') continue;
    unsigned long long start = std::strtoull(end + 1, &end, 10);
    if (*end != '.' || std::strlen(end + 1) != 6) continue;
    std::string path = parent + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    // A process of that id that started at another time is not the owner;
    // without /proc to tell, any process of that id counts as the owner.
    unsigned long long now = start_time_of(pid);
    bool owner_runs = now != 0 ? (start == 0 || now == start)
                               : (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (owner_runs) continue;
    remove_private_dir(path);
  }
  closedir(d);
}

}  // namespace vuk::tool
