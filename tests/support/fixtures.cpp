#include "support/fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "run/run.h"

namespace vuk::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vuktest.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Result run_shell(const std::string& command_line, const std::string& input) {
  TempDir io;
  std::string in = "/dev/null";
  if (!input.empty()) {
    write_file(io / "in", std::vector<uint8_t>(input.begin(), input.end()));
    in = (io / "in").string();
  }
  // The redirections follow the caller's text, so in a pipeline or a list of commands they apply
  // to the last command only.
  const std::string cmd =
      command_line + " <" + in + " >" + (io / "out").string() + " 2>" + (io / "err").string();
  const int st = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_text(io / "out");
  r.err = read_text(io / "err");
  return r;
}

Snapshot snapshot(const std::filesystem::path& dir) {
  Snapshot s;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "VUK.RGD") s[e.path().filename().string()] = read_file(e.path());
  return s;
}

void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void set_location(Location& l, const std::string& directory) {
  l.drive = 0;
  // Clearing first pads a short path with zeros and removes what a longer one left; a path longer
  // than the field is cut at its size.
  l.directory.fill(0);
  for (size_t i = 0; i < directory.size() && i < l.directory.size(); ++i)
    l.directory[i] = static_cast<uint8_t>(directory[i]);
}

void set_base_name(LocationSet& s, const std::string& name) {
  s.base_name.fill(0);
  for (size_t i = 0; i < name.size() && i < s.base_name.size(); ++i)
    s.base_name[i] = static_cast<uint8_t>(name[i]);
}

ParamBlock make_params(const std::string& dir, const std::string& base, char mode) {
  ParamBlock p;
  p.mode = static_cast<uint8_t>(mode);
  p.repair_damaged = 1;
  for (LocationSet* s : {&p.source_locations, &p.target_locations}) {
    set_location(s->text_location, dir);
    set_location(s->index_location, dir);
    set_base_name(*s, base);
  }
  p.colours.fill(7);
  p.colours[5] = 0x1E;
  p.colours[6] = 0x70;
  p.colours[23] = 0x1F;
  return p;
}

void write_param_file(const std::filesystem::path& dir, const ParamBlock& p) {
  std::vector<uint8_t> bytes(kParamBlockSize);
  encode_param_block(p, bytes.data());
  write_file(dir / "VUK.RGD", bytes);
}

RunConfig make_config(const std::string& dir, const std::string& base, char mode,
                      const std::function<void(ParamBlock&)>& edit) {
  ParamBlock p = make_params(dir, base, mode);
  if (edit) edit(p);
  return build_run_config(p, dir);
}

std::vector<uint8_t> header_bytes(uint16_t type_word, const std::string& name, uint32_t stamp, uint8_t marker) {
  FileHeader h;
  h.type_word = type_word;
  h.name.fill(0);
  for (size_t i = 0; i < name.size() && i < 8; ++i) h.name[i] = static_cast<uint8_t>(name[i]);
  h.marker = marker;
  h.copy_stamp = stamp;
  std::vector<uint8_t> out(kFileHeaderSize);
  encode_file_header(h, out.data());
  return out;
}

TextBuilder::TextBuilder(const std::string& name, uint32_t stamp, int version) {
  bytes = header_bytes(static_cast<uint16_t>(version << 8), name, stamp);
  if (version >= 2) {
    bytes.resize(kRecordsOffsetV2, 0);
  } else {
    bytes.resize(kRecordsOffsetV1, 0);
  }
}

TextBuilder& TextBuilder::raw(std::initializer_list<int> b) {
  for (int v : b) bytes.push_back(static_cast<uint8_t>(v));
  return *this;
}

TextBuilder& TextBuilder::raw(const std::vector<uint8_t>& b) {
  bytes.insert(bytes.end(), b.begin(), b.end());
  return *this;
}

TextBuilder& TextBuilder::text(const std::string& s) {
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}

TextBuilder& TextBuilder::head(uint8_t code, uint16_t id) {
  // The id goes in low byte first: 0x0102 becomes 02 01. The head stays open for a date until
  // keywords or end_head closes it.
  return raw({0xFE, code, id & 0xFF, id >> 8});
}

// Each value is stored as one byte without conversion, so the year must be given in its stored
// form: 2020 itself would be cut to 228.
TextBuilder& TextBuilder::date(int day, int month, int year, int hour, int minute, int second) {
  return raw({0x06, day, month, year, hour, minute, second});
}

// The keywords ab and c give 1F 61 62 00 63 00 FF; the last byte closes the head, so end_head must
// not follow.
TextBuilder& TextBuilder::keywords(const std::vector<std::string>& kws) {
  bytes.push_back(0x1F);
  for (const auto& k : kws) {
    text(k);
    bytes.push_back(0);
  }
  bytes.push_back(0xFF);
  return *this;
}

TextBuilder& TextBuilder::end_head() { return raw({0xFF}); }

TextBuilder& TextBuilder::record(uint8_t code, uint16_t id, const std::string& body,
                                 const std::vector<std::string>& kws) {
  head(code, id);
  // An empty list writes no keyword element at all. With code 0x72, id 1 and body a, the record is
  // FE 72 01 00 FF 61 00.
  if (kws.empty()) {
    end_head();
  } else {
    keywords(kws);
  }
  text(body);
  return raw({0});
}

Interrupted run_interrupted_at(const std::vector<std::string>& argv, const std::string& line) {
  Interrupted r;
  int out[2];
  if (pipe(out) != 0) return r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  std::string current;
  char c;
  while (read(out[0], &c, 1) == 1) {
    r.out += c;
    if (c != '\n') {
      current += c;
      continue;
    }
    if (!r.sent && current.rfind(line, 0) == 0) {
      kill(-pid, SIGINT);
      r.sent = true;
    }
    current.clear();
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace vuk::test
