// Nothing of a textbase is lost, through the binaries: runs at the same
// time, planted links, a finish that fails or is killed, odd input files,
// damaged append targets. After each case the textbase checks consistent or
// the input is byte for byte what it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs build/vuk with the arguments (shell words), standard input empty.
Result vuk(const std::string& args) {
  TempDir io;
  std::string cmd = kBin + "/vuk " + args + " </dev/null >" + (io / "out").string() + " 2>" + (io / "err").string();
  int st = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(io / "out");
  r.err = slurp(io / "err");
  return r;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void write_text(const fs::path& p, const std::string& s) { write_file(p, std::vector<uint8_t>(s.begin(), s.end())); }

// ---- a slot whose only copy is a previous version ----------------------------

TEST(PreviousOnly, ARegeneratedPreviousVersionIsIndexedAsTheCurrentTextItBecomes) {
  TempDir d;
  write_text(d / "s.json", R"({"name":"LAW","texts":[
      {"id":1,"date":"1995-01-01","keywords":["alpha"],"body":"one"},
      {"kind":"previous","id":2,"date":"1990-01-01","keywords":["beta"],"body":"orphan"}]})");
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("build " + (d / "s.json").string() + " " + tb).status, 0);
  Result r = vuk("regen " + tb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Result c = vuk("check " + tb);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(contains(vuk("dump --keyword Beta " + tb).out, "orphan"));
}

}  // namespace
}  // namespace vuk::test
