#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/platform.h"
#include "context/state.h"
#include "run/run.h"

int main(int argc, char** argv) {
  // The file layer hands out descriptors; keep 0, 1 and 2 taken so that no
  // textbase file is ever opened as one of them.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) close(n);
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 1) {
    auto line = vuk::make_line_platform();
    vuk::RunState usage(*line);
    return vuk::main_entry(usage, args);
  }
  auto platform = vuk::make_platform();
  int status;
  {
    vuk::RunState r(*platform);
    status = vuk::main_entry(r, args);
  }
  platform->shutdown();
  return status;
}
