// The run's report: what it says of each text and of the run, and that
// asking for one changes nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/memory_platform.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "support/fixtures.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;

std::vector<json> read_report(const fs::path& p) {
  std::vector<json> lines;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

// One regeneration in-process; with report set, the report goes there.
struct InProcessRun {
  MemoryPlatform platform;
  RunState r{platform};
  std::unique_ptr<ReportWriter> writer;

  InProcessRun(const fs::path& dir, const fs::path& report, std::initializer_list<uint16_t> keys = {}) {
    for (uint16_t k : keys) platform.keys.push_back(k);
    r.copy_stamp_override = 0x11223344;
    if (!report.empty()) {
      std::string error;
      writer = ReportWriter::open(report.string(), error);
      EXPECT_TRUE(writer) << error;
      r.observer = writer.get();
      r.tally = &writer->tally;
    }
    main_entry(r, {dir.string()});
  }
};

void synth(const fs::path& base, const std::string& options) {
  std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk synth " + base.string() + " " + options + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Files, screen and messages of a run are the same with and without a report.
TEST(Report, RunWithAReportWritesTheSameBytesAndScreen) {
  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair);
    TempDir plain, reported, out;
    synth(plain / "LAW", "--texts 600 --avg-bytes 1500 --damaged-fraction 0.2 --seed 5");
    test::copy_dir(plain.path(), reported.path());
    for (const TempDir* d : {&plain, &reported}) {
      ParamBlock p = test::make_params(d->str(), "LAW", 'r');
      p.repair_damaged = repair ? 1 : 0;
      p.purged_cutoff_date = static_cast<uint16_t>((1995 - 1980) << 9 | 1 << 5 | 1);
      test::write_param_file(d->path(), p);
    }
    InProcessRun a(plain.path(), {});
    InProcessRun b(reported.path(), out / "r.jsonl");
    ASSERT_EQ(a.r.outcome, RunOutcome::completed) << a.r.end_message;
    EXPECT_EQ(b.r.outcome, RunOutcome::completed);
    EXPECT_EQ(test::snapshot(plain.path()), test::snapshot(reported.path()));
    EXPECT_EQ(a.r.shown, b.r.shown);
    for (int row = 0; row < kScreenRows; ++row) EXPECT_EQ(a.platform.row_text(row), b.platform.row_text(row));
    EXPECT_EQ(a.platform.cell_writes, b.platform.cell_writes);
    ASSERT_TRUE(fs::exists(out / "r.jsonl"));
    EXPECT_FALSE(fs::exists(out / "r.jsonl.part"));
    std::vector<json> lines = read_report(out / "r.jsonl");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["event"], "run");
    EXPECT_EQ(lines.back()["event"], "end");
    EXPECT_EQ(lines.back()["outcome"], "completed");
  }
}

}  // namespace
}  // namespace vuk
