// The files a regeneration writes, byte for byte, for synthetic textbases
// with damage, copies, previous versions, purged texts, tools and links.
// The digests were first taken before the passes were tuned for speed, and
// taken again when the generator stopped drawing invalid link ids (the input
// changed, not the passes): a change that is meant to alter no output byte
// must leave them as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "console/memory_platform.h"
#include "run/run.h"
#include "support/fixtures.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;

struct IdentityCase {
  const char* synth;  // options of vuk synth
  bool repair;
  char mode;
  uint64_t digest;  // of every file but VUK.RGD, in name order
};

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

uint64_t digest_of(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "VUK.RGD")
      files[e.path().filename().string()] = test::read_file(e.path());
  uint64_t h = 0xCBF29CE484222325ull;
  for (const auto& [name, bytes] : files) {
    h = fnv(h, reinterpret_cast<const uint8_t*>(name.data()), name.size() + 1);
    uint64_t n = bytes.size();
    h = fnv(h, reinterpret_cast<const uint8_t*>(&n), sizeof n);
    h = fnv(h, bytes.data(), bytes.size());
  }
  return h;
}

const IdentityCase kCases[] = {
    {"--texts 1500 --avg-bytes 4096 --damaged-fraction 0.05 --seed 1", true, 'r', 0x6246d8fb32655280ull},
    {"--texts 700 --avg-bytes 12000 --links-per-text 20 --damaged-fraction 0.2 --seed 2", true, 'r', 0x1fcdeea51c437311ull},
    {"--texts 2500 --avg-bytes 600 --keywords-per-text 8 --vocabulary 300 --links-per-text 5 "
     "--damaged-fraction 0.3 --seed 3",
     true, 'r', 0x362b484f031d54b5ull},
    {"--texts 1200 --avg-bytes 2000 --damaged-fraction 0.2 --seed 4", false, 'r', 0x96222dffa7b5794eull},
};

TEST(OutputIdentity, SynthTextbasesRegenerateToTheSameBytes) {
  for (const IdentityCase& c : kCases) {
    SCOPED_TRACE(c.synth);
    test::TempDir d;
    std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk synth " + (d / "LAW").string() + " " + c.synth + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ParamBlock p = test::make_params(d.str(), "LAW", c.mode);
    p.repair_damaged = c.repair ? 1 : 0;
    test::write_param_file(d.path(), p);
    MemoryPlatform platform;
    for (int i = 0; i < 8; ++i) platform.keys.push_back('y');
    RunState r(platform);
    r.copy_stamp_override = 0x11223344;
    main_entry(r, {d.str()});
    ASSERT_EQ(r.outcome, RunOutcome::completed) << r.end_message;
    uint64_t got = digest_of(d.path());
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(got));
    EXPECT_EQ(got, c.digest) << "digest " << hex;
  }
}

}  // namespace
}  // namespace vuk
