#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/platform.h"
#include "terminal/terminal.h"
#include "context/state.h"
#include "host/host.h"
#include "messages/messages.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "vuk_version.h"

namespace {

constexpr const char* kHelp =
    "usage: vukregen DIRECTORY\n"
    "Regenerates a textbase, or appends texts to one, as the parameter file\n"
    "DIRECTORY/VUK.RGD says; the workfile VUK.rg$ is made in DIRECTORY and\n"
    "removed at the end. In a terminal of at least 80 x 25 the run is\n"
    "full-screen; otherwise every message is one line on standard output,\n"
    "and each question one line on standard error, answered by a line (y/n)\n"
    "on standard input. The exit status is 0 after every run; what happened\n"
    "is in the files (and, with VUKREGEN_REPORT=FILE, in the run's report).\n"
    "\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "See vukregen(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // The parameter block holds the access keys in the clear.
  (void)vuk::keep_out_of_core_files();
  // The file layer hands out descriptors; keep 0, 1 and 2 taken so that no
  // textbase file is ever opened as one of them.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) close(n);
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // The main application always passes a directory; these words alone are
  // taken for questions, and ./--help or ./-h still names a directory.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version")) {
    if (args[0] != "--version") std::fputs(kHelp, stdout);
    else std::puts("vukregen " VUK_VERSION);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (args.size() != 1) {
    auto line = vuk::make_line_platform();
    vuk::RunState usage(*line);
    return vuk::main_entry(usage, args);
  }
  // VUKREGEN_REPORT names the file of the run's report; without it the
  // run has no observer at all.
  std::unique_ptr<vuk::ReportWriter> report;
  if (const char* path = std::getenv("VUKREGEN_REPORT"); path && *path) {
    std::string error;
    report = vuk::ReportWriter::open(path, error);
    if (!report) {
      std::fprintf(stderr, vuk::msg::kNoReport, error.c_str());
      std::fputc('\n', stderr);
    }
  }
  auto platform = vuk::make_platform();
  int status;
  {
    vuk::RunState r(*platform);
    if (report) {
      r.observer = report.get();
      r.tally = &report->tally;
    }
    status = vuk::main_entry(r, args);
  }
  platform->shutdown();
  // Said once the screen is given back, so that it stays in sight.
  if (report && !report->finished()) {
    std::fprintf(stderr, vuk::msg::kReportNotWritten, report->failure().c_str());
    std::fputc('\n', stderr);
  }
  return status;
}
