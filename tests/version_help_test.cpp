// The version and the help of both executables, as a user asks for them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "vuk_version.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;


// Runs the named executable of the build directory with the arguments (shell
// words) in the directory cwd, standard input empty.
Result run(const std::string& program, const std::string& args, const fs::path& cwd = fs::temp_directory_path()) {
  // The path is quoted so that the shell takes it as one word, while args stays bare and is split
  // into words. The && keeps the program from running in another directory when cd fails.
  return run_shell("cd '" + cwd.string() + "' && " + std::string(VUK_BINARY_DIR) + "/" + program + " " + args);
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

const char* const kCommands[] = {"build", "dump", "sample", "check", "synth", "regen", "append"};

TEST(Version, BothExecutablesPrintTheProjectVersion) {
  struct Case {
    const char* program;
    const char* args;
    std::string want;
  } cases[] = {
      {"vuk", "--version", std::string("vuk ") + VUK_VERSION + "\n"},
      {"vukregen", "--version", std::string("vukregen ") + VUK_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Result r = run(c.program, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  Result help = run("vuk", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, std::string("vuk ") + VUK_VERSION)) << help.out;
}

TEST(Version, TheFormatVersionOfBuildIsStillItsOwnOption) {
  TempDir d;
  Result sample = run("vuk", "sample --print");
  ASSERT_EQ(sample.status, 0);
  // What sample prints is itself a description that build reads, so it goes to a file byte for
  // byte.
  write_file(d / "s.json", std::vector<uint8_t>(sample.out.begin(), sample.out.end()));
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Each version gets its own textbase name, V1 or V2, so the second build does not meet the
    // files of the first.
    const std::string tb = (d / ("V" + std::to_string(version))).string();
    Result r = run("vuk", "build --version " + std::to_string(version) + " " + (d / "s.json").string() + " " + tb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The first text opens right after the start of the text file of its version.
    std::vector<uint8_t> text = read_file(tb + ".VUK");
    const size_t first = version == 1 ? kRecordsOffsetV1 : kRecordsOffsetV2;
    // The assertion ends the test here when the file is too short, since text[first] checks no
    // bound.
    ASSERT_GT(text.size(), first);
    EXPECT_EQ(text[first], 0xFE);
  }
}

TEST(Help, VukHelpIsTheSameAsDashDashHelp) {
  Result top = run("vuk", "--help");
  ASSERT_EQ(top.status, 0);
  Result help = run("vuk", "help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, top.out);
  for (const char* c : kCommands) {
    SCOPED_TRACE(c);
    // The two spaces before and the one after match an entry of the list, such as "  check ", and
    // not the word inside a sentence.
    EXPECT_TRUE(contains(top.out, std::string("  ") + c + " ")) << "listed in vuk --help";
    Result want = run("vuk", std::string(c) + " --help");
    Result got = run("vuk", std::string("help ") + c);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, want.out);
    // Two empty or equally wrong outputs would pass the comparison above; the usage line shows
    // that the help is that of this command.
    EXPECT_TRUE(contains(got.out, std::string("Usage: vuk ") + c)) << got.out;
  }
  Result itself = run("vuk", "help help");
  EXPECT_EQ(itself.status, 0);
  EXPECT_TRUE(contains(itself.out, "Usage: vuk help")) << itself.out;
  Result unknown = run("vuk", "help frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "vuk: help: there is no command frobnicate (see vuk --help)\n");
}

TEST(Help, VukregenTakesHelpAndVersionAloneAsQuestionsNotDirectories) {
  TempDir d;
  // With such a directory in place, a program that read its argument as a directory name would
  // find one and go on to look for the workfile.
  fs::create_directory(d / "--help");
  Result help = run("vukregen", "--help", d.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vukregen DIRECTORY\n")) << help.out;
  EXPECT_FALSE(contains(help.out, "Temporary workfile")) << help.out;
  EXPECT_EQ(help.err, "");

  // A directory of that name is still reached through a path.
  Result dir = run("vukregen", "./--help", d.path());
  EXPECT_EQ(dir.status, 0);
  // The message about the workfile proves that the argument was taken as a directory; the run
  // before must not show it.
  EXPECT_TRUE(contains(dir.out, "Error: Temporary workfile not found.")) << dir.out;

  // With anything beside them they are no question: the usage line, status 2.
  Result two = run("vukregen", "--help --version", d.path());
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.out, "");
  EXPECT_TRUE(contains(two.err, "usage: vukregen DIRECTORY")) << two.err;
}

}  // namespace
}  // namespace vuk::test
