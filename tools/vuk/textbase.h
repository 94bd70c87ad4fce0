// A textbase named on the command line: the path of its text file without
// extension, and the directory of its index files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/format.h"

namespace vuk {
class FileLayer;
}

namespace vuk::tool {

// An error that ends a command with one line and a non-zero exit.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A command line that cannot be read or whose values are not valid: exit 2.
struct UsageError : ToolError {
  using ToolError::ToolError;
};
// A run that vuk declines to start, since it would lose something the user
// did not ask to lose (exit 4). Nothing has been changed.
struct Refusal : ToolError {
  using ToolError::ToolError;
};
// A command that the user stopped before it changed anything (a stop
// signal or the end of the input at a prompt): exit 3.
struct Stopped : ToolError {
  using ToolError::ToolError;
};

// The names of a textbase's files are matched without regard to ASCII case
// (law.vuk, LAW.TIX and Law._01 are all files of the textbase LAW), as the
// system that wrote them matched them.
struct Textbase {
  std::filesystem::path text_dir;
  std::filesystem::path index_dir;
  std::string base;  // the base name of the files, as given
  // A text file named with its extension (a backup, dir/LAW.BAK): it stands
  // for the text file, and the textbase has no index or tempsaved files.
  std::filesystem::path text_file;

  // BASE.EXT in the directory of the file set's row: the file there whose
  // name equals it without regard to case, else the name as built.
  std::filesystem::path file(int row) const;
  // BASE._nn or BASE.$nn in the text directory, found the same way.
  std::filesystem::path tempsaved(char kind, uint16_t number) const;
  // The base name as the text file spells it on the disk (law for
  // dir/LAW naming law.vuk); as given when there is no text file.
  std::string base_on_disk() const;
};

// TEXTBASE is dir/BASE or dir/BASE.VUK (the extension in any case), or the
// same in DOS form (C:\TB\LAW, TB\LAW) through the drive map; index_dir
// empty means beside the text file, else a directory in either form. The
// base name must be 1 to 8 characters without a space or a dot. Refusal
// when two files of the textbase differ only in the case of their names.
Textbase parse_textbase(const std::string& name, const std::string& index_dir = "");
// As parse_textbase, and a backup named with its extension (dir/LAW.BAK, in
// any case) is taken as the text file.
Textbase parse_textbase_or_backup(const std::string& name, const std::string& index_dir = "");
// A directory named on the command line: a host path as it is, or a
// DOS-form name through the drive map.
std::filesystem::path directory_argument(const std::string& dir);

// The file layer that vuk's own reads, writes and removals of files go
// through, one for the process. It takes the names it is given as the
// utility's, folding ".." in their text; vuk hands it each path as
// layer_path gives it, so that what it opens is what the file system means.
vuk::FileLayer& tool_files();
// The host path p as the file system resolves its directory (links and ".."
// followed, as a listing of it would), its last name as it stands: the
// name of p for the file layer.
std::string layer_path(const std::filesystem::path& p);

// The whole of the regular file p; ToolError, naming it, or nullopt when it
// is none or cannot be read.
std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
std::optional<std::vector<uint8_t>> read_bytes_if(const std::filesystem::path& p);
// The first n bytes of the regular file p into out; false when it is none,
// cannot be read or is shorter.
bool read_start(const std::filesystem::path& p, uint8_t* out, size_t n);
// Creates p (emptied when there) and writes bytes into it; ToolError naming it.
void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);


struct TempsavedFile {
  char kind;         // '_' or '$'
  std::string number;  // the two characters after the kind
  std::filesystem::path path;
};
// The tempsaved files of the textbase, their names in any case, "$" first,
// each kind in the order of its numbers.
std::vector<TempsavedFile> list_tempsaved(const Textbase& tb);

}  // namespace vuk::tool
