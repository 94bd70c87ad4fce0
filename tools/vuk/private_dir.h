// The private directory that holds VUK.RGD, with its keys in the clear,
// while vukregen runs: on a memory file system when there is one
// ($XDG_RUNTIME_DIR, else /dev/shm, else $TMPDIR or /tmp), mode 0700, named
// after its owner's process so that a directory left by a vuk that was
// killed outright can be told from one in use.
#pragma once

#include <string>

namespace vuk::tool {

class PrivateDir {
 public:
  // Throws ToolError when no directory can be made.
  PrivateDir();
  // Overwrites VUK.RGD with zeros, then removes the directory and what it holds.
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::string& path() const { return path_; }
  // Makes the symbolic link name in the directory, pointing at target (an
  // absolute path); it goes with the directory. Throws ToolError when it
  // cannot be made.
  void add_link(const std::string& name, const std::string& target) const;

 private:
  std::string path_;
};

// Where the private directories are made.
std::string private_dir_parent();

// Wipes and removes the private directories of this user whose owning
// process is gone. Never fails; what it cannot remove it leaves.
void remove_stale_private_dirs();

}  // namespace vuk::tool
