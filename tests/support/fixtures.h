// Helpers shared by the tests: temporary directories, parameter blocks and
// tiny byte fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "context/config.h"
#include "format/format.h"

namespace vuk::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> read_file(const std::filesystem::path& p);
// The whole file as a string; empty when it cannot be read.
std::string read_text(const std::filesystem::path& p);

// How a command line ran: its exit status (-1 when it did not exit) and what
// it wrote to standard output and standard error.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs command_line through the shell with standard input from `input`
// (empty: nothing), capturing both outputs.
Result run_shell(const std::string& command_line, const std::string& input = "");

// Runs argv (the program first) in a process group of its own, standard
// input from /dev/null, and sends SIGINT to the group once a line of its
// standard output begins with `line`: its exit status (-1 when it did not
// exit), whether the signal went, and what it printed.
struct Interrupted {
  int status = -1;
  bool sent = false;
  std::string out;
};
Interrupted run_interrupted_at(const std::vector<std::string>& argv, const std::string& line);

// Every regular file of a directory by name, but the parameter file (which
// names the directory).
using Snapshot = std::map<std::string, std::vector<uint8_t>>;
Snapshot snapshot(const std::filesystem::path& dir);
// Copies the files of from into to.
void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);

// Fills a Location with a directory (a host path is fine: the file layer
// maps backslashes) and no drive.
void set_location(Location& l, const std::string& directory);
void set_base_name(LocationSet& s, const std::string& name);
// A parameter block for a run over dir/base (text and index files in dir),
// regenerating into the same place, with the given mode, repair on and
// colours 0x1E, 0x70 for the boxes and 0x1F for the titles.
ParamBlock make_params(const std::string& dir, const std::string& base, char mode = 'r');
void write_param_file(const std::filesystem::path& dir, const ParamBlock& p);
// A run's config as the entry builds it: from make_params(dir, base, mode),
// changed by edit when given, with dir as the argument directory.
RunConfig make_config(const std::string& dir, const std::string& base, char mode = 'r',
                      const std::function<void(ParamBlock&)>& edit = {});

// A header as this system writes it.
std::vector<uint8_t> header_bytes(uint16_t type_word, const std::string& name, uint32_t stamp,
                                  uint8_t marker = kHeaderMarker);

// Builds text-file bytes: header, zero byte, key and prologue (version 2),
// then records appended with the helpers.
struct TextBuilder {
  std::vector<uint8_t> bytes;
  explicit TextBuilder(const std::string& name = "LAW", uint32_t stamp = 0x01020304, int version = 2);
  TextBuilder& raw(std::initializer_list<int> b);
  TextBuilder& raw(const std::vector<uint8_t>& b);
  TextBuilder& text(const std::string& s);
  // 0xFE, the id element (code, id), optional date element, 0xFF.
  TextBuilder& head(uint8_t code, uint16_t id);
  TextBuilder& date(int day, int month, int year, int hour = 0, int minute = 0, int second = 0);
  TextBuilder& keywords(const std::vector<std::string>& kws);  // ends the head
  TextBuilder& end_head();                                     // 0xFF
  // A whole sound record: head with id, optional keywords, body, 0x00.
  TextBuilder& record(uint8_t code, uint16_t id, const std::string& body,
                      const std::vector<std::string>& kws = {});
  size_t size() const { return bytes.size(); }
};

}  // namespace vuk::test
