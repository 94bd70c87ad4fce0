// The files a regeneration writes, byte for byte, for synthetic textbases
// with damage, copies, previous versions, purged texts, tools and links.
// The digests were first taken before the passes were tuned for speed, and
// taken again when the generator stopped drawing invalid link ids (the input
// changed, not the passes): a change that is meant to alter no output byte
// must leave them as they are. Each file has its own digest, so that a
// mismatch names the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;

struct FileDigest {
  const char* name;
  uint64_t digest;  // of the file's bytes
};

struct IdentityCase {
  const char* synth;  // options of vuk synth
  bool repair;
  char mode;
  std::vector<FileDigest> files;  // every file but VUK.RGD, in name order
};

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// The digest of every file of dir but VUK.RGD, by name.
std::map<std::string, uint64_t> digests_of(const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "VUK.RGD") continue;
    std::vector<uint8_t> bytes = test::read_file(e.path());
    uint64_t n = bytes.size();
    uint64_t h = fnv(0xCBF29CE484222325ull, reinterpret_cast<const uint8_t*>(&n), sizeof n);
    out[e.path().filename().string()] = fnv(h, bytes.data(), bytes.size());
  }
  return out;
}

std::string hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%016llxull", static_cast<unsigned long long>(v));
  return s;
}

const IdentityCase kCases[] = {
    {"--texts 1500 --avg-bytes 4096 --damaged-fraction 0.05 --seed 1", true, 'r',
     {
         {"LAW.BAK", 0xbc5f06f85538edbeull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0x1e977d3ce1aeca02ull},
         {"LAW.LOF", 0x638d72d60d22627cull},
         {"LAW.TIX", 0x60926c21a7ed215cull},
         {"LAW.TKY", 0xdbf180bff0ffb384ull},
         {"LAW.TPT", 0xde5d4ec4ac06fe75ull},
         {"LAW.VUK", 0x0eef5130cc51ef0aull},
     }},
    {"--texts 700 --avg-bytes 12000 --links-per-text 20 --damaged-fraction 0.2 --seed 2", true, 'r',
     {
         {"LAW.BAK", 0x50a9ff15d74a0440ull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0x2762f0a9133fd320ull},
         {"LAW.LOF", 0xf6dd5e8836b203cfull},
         {"LAW.TIX", 0x7753d29bc896f9e0ull},
         {"LAW.TKY", 0xbf7f62b8d068f331ull},
         {"LAW.TPT", 0x63a0af164669d711ull},
         {"LAW.VUK", 0xb4e37b0bd4a6b02cull},
     }},
    {"--texts 2500 --avg-bytes 600 --keywords-per-text 8 --vocabulary 300 --links-per-text 5 "
     "--damaged-fraction 0.3 --seed 3",
     true, 'r',
     {
         {"LAW.BAK", 0x8392078748b1c738ull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0x3922dbf8ac3e64ebull},
         {"LAW.LOF", 0x339e61d102d66b09ull},
         {"LAW.TIX", 0x65551b25312aab27ull},
         {"LAW.TKY", 0x7c39655f4da29a33ull},
         {"LAW.TPT", 0x9100da5f09b2b8caull},
         {"LAW.VUK", 0x879986411439efa7ull},
     }},
    // No links: most texts are written in one copy from the read cache; a
    // few long ones are cut.
    {"--texts 1500 --avg-bytes 6000 --links-per-text 0 --damaged-fraction 0.05 --seed 5", true, 'r',
     {
         {"LAW.BAK", 0xca9451811769ccafull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0x206113b176a615f3ull},
         {"LAW.LOF", 0xfac85e96a18fb520ull},
         {"LAW.TIX", 0xbdfbe354e73007adull},
         {"LAW.TKY", 0x00a16991b268d271ull},
         {"LAW.TPT", 0xe71887e50d877255ull},
         {"LAW.VUK", 0x56d48d58bd94ddd7ull},
     }},
    {"--texts 200 --avg-bytes 24000 --links-per-text 0 --seed 6", true, 'r',
     {
         {"LAW.BAK", 0x0104b178ca6afd3bull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0x258e5e8582794a9bull},
         {"LAW.TIX", 0xde478284091ed0f6ull},
         {"LAW.TKY", 0xc799f2ee1ebfcda3ull},
         {"LAW.TPT", 0xf789f4c12391515aull},
         {"LAW.VUK", 0x9e24eb0b1b2a1d33ull},
     }},
    {"--texts 1200 --avg-bytes 2000 --damaged-fraction 0.2 --seed 4", false, 'r',
     {
         {"LAW.BAK", 0x1b7df940e88714f5ull},
         {"LAW.FKY", 0xae11f9e8967f9965ull},
         {"LAW.FTX", 0xae11f9e8967f9965ull},
         {"LAW.KEY", 0xa17fdc48d4856b1full},
         {"LAW.LOF", 0x154b388ffc663262ull},
         {"LAW.TIX", 0x15d702694ce7a664ull},
         {"LAW.TKY", 0x62d8c3446aae822dull},
         {"LAW.TPT", 0x48bd0da7b28727ffull},
         {"LAW.VUK", 0x322a981d604a8219ull},
     }},
};

// Regenerates the textbase of c and compares each file written with its
// digest. noted: with the link places Pass 1 notes for Pass 3; without
// them, Pass 3 finds every link by its own walk. cached: with the read cache
// of Passes 2 and 3; without it every text is read by itself and Pass 3
// rebuilds each whole, the unchanged ones too. overlapped: with the file
// layer's thread writing the new text file beside Pass 3; without it each
// write is made in the run's own thread and waited for. prewalk: how Pass
// 1's windows are walked ahead.
void expect_digests(const IdentityCase& c, bool noted, bool cached = true, bool overlapped = true,
                    PreWalk prewalk = PreWalk::automatic) {
  SCOPED_TRACE(std::string(c.synth) + (noted ? "" : ", links not noted") + (cached ? "" : ", no read cache") +
               (overlapped ? "" : ", no transfer thread") + ", walked ahead " +
               std::to_string(static_cast<int>(prewalk)));
  test::TempDir d;
  std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk synth " + (d / "LAW").string() + " " + c.synth + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ParamBlock p = test::make_params(d.str(), "LAW", c.mode);
  p.repair_damaged = c.repair ? 1 : 0;
  const test::WholeRun run = test::run_whole(d.path(), p, [=](MemoryPlatform& platform, RunState& r) {
    test::answer_yes(platform, 8);
    r.copy_stamp_override = 0x11223344;
    r.files.faults.no_transfer_thread = !overlapped;
    r.prewalk = prewalk;
    if (!noted || !cached)
      r.fail_alloc = [noted, cached](AllocSite s) {
        return (!noted && s == AllocSite::link_places) || (!cached && s == AllocSite::read_cache);
      };
  });
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  std::map<std::string, uint64_t> got = digests_of(d.path());
  std::map<std::string, uint64_t> want;
  for (const FileDigest& f : c.files) want[f.name] = f.digest;
  for (const auto& [name, digest] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << name << " was not written";
    } else {
      EXPECT_EQ(hex(it->second), hex(digest)) << name << " differs";
    }
  }
  for (const auto& [name, digest] : got) {
    if (!want.count(name)) ADD_FAILURE() << name << " was written, digest " << hex(digest);
  }
}

TEST(OutputIdentity, SynthTextbasesRegenerateToTheSameBytes) {
  for (const IdentityCase& c : kCases) expect_digests(c, true);
}

TEST(OutputIdentity, TheSameBytesWithoutTheNotedLinkPlaces) {
  for (const IdentityCase& c : kCases) expect_digests(c, false);
}

// Without the read cache Pass 3 writes no text in one copy from it.
TEST(OutputIdentity, TheSameBytesWithoutTheOneCopyOfUnchangedTexts) {
  for (const IdentityCase& c : kCases) expect_digests(c, true, false);
}

TEST(OutputIdentity, TheSameBytesWithEveryTransferInTheRunsOwnThread) {
  for (const IdentityCase& c : kCases) expect_digests(c, true, true, false);
}

// Pass 1's windows walked as they come, walked ahead in the run's thread,
// and walked ahead on the threads for reads wherever there is one.
TEST(OutputIdentity, TheSameBytesWhetherPassOnesWindowsAreWalkedAheadOrNot) {
  for (PreWalk mode : {PreWalk::off, PreWalk::at_once, PreWalk::on_thread})
    for (const IdentityCase& c : kCases) expect_digests(c, true, true, true, mode);
}

// More textbases, smaller, with many links and much damage: the files
// written with the link places and without them are the same bytes.
TEST(OutputIdentity, LinkPlacesChangeNoByteOfManyTextbases) {
  for (int seed = 1; seed <= 12; ++seed) {
    const std::string synth = "--texts 300 --avg-bytes 1500 --links-per-text " + std::to_string(seed % 4 * 6) +
                              " --damaged-fraction 0." + std::to_string(seed % 5) + " --seed " + std::to_string(seed);
    SCOPED_TRACE(synth);
    std::map<std::string, uint64_t> written[2];
    for (const bool noted : {true, false}) {
      test::TempDir d;
      std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk synth " + (d / "LAW").string() + " " + synth + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ParamBlock p = test::make_params(d.str(), "LAW", 'r');
      p.repair_damaged = 1;
      const test::WholeRun run = test::run_whole(d.path(), p, [noted](MemoryPlatform& platform, RunState& r) {
        test::answer_yes(platform, 8);
        r.copy_stamp_override = 0x11223344;
        if (!noted) r.fail_alloc = [](AllocSite s) { return s == AllocSite::link_places; };
      });
      ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
      written[noted ? 0 : 1] = digests_of(d.path());
    }
    EXPECT_EQ(written[0], written[1]);
  }
}

}  // namespace
}  // namespace vuk
