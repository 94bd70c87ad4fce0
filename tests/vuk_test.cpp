// The vuk tool, driven as a person or a script would: build, dump, check,
// sample, regen and append on textbases in temporary directories.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "format/format.h"
#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The directory with the built tool comes in as a macro at compile time, so the tests drive the
// binary of their own build tree and not one found through PATH.
const std::string kBin = VUK_BINARY_DIR;


// Runs build/vuk with the arguments (shell words), standard input from
// `input`, and the environment additions in `env`.
Result vuk(const std::string& args, const std::string& input = "", const std::string& env = "") {
  // `env` stands before the program name, where the shell reads NAME=value words as settings for
  // this one command. Nothing is quoted here: a path with a space must arrive already quoted in
  // `args`, or the shell splits it into two arguments.
  return run_shell(env + " " + kBin + "/vuk " + args, input);
}

// ordered_json keeps keys in the order they were added, so a dump parsed by a test and written
// back through here reaches vuk build with its fields in the order dump printed them.
void write_json(const fs::path& p, const json& j) {
  std::string s = j.dump(1);
  write_file(p, std::vector<uint8_t>(s.begin(), s.end()));
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// ---- build and dump ----------------------------------------------------------

struct RoundTripCase {
  // Shown through SCOPED_TRACE, so a failed expectation inside the loop tells which row it belongs
  // to.
  const char* name;
  const char* text;             // one text, as vuk build reads it
  const char* indexed;          // the indexed keywords dump shows, as JSON, or nullptr for none
};

// The rows with keywords set the spelling as written against the indexed form: a leading "!" goes
// and case is folded to one capital, so "!dog" becomes "Dog" and "ÉCOLE" becomes "École". Of a
// repeated keyword the last place counts: Cat, dog, Cat is indexed as Dog, Cat.
const RoundTripCase kRoundTrip[] = {
    {"plain", R"({"id": 1, "body": "A short text."})", nullptr},
    {"keywords_case_and_bang", R"({"id": 2, "keywords": ["cat", "!dog", "ÉCOLE"], "body": "x"})",
     R"(["Cat", "Dog", "École"])"},
    {"repeated_keyword_indexed_once", R"({"id": 3, "keywords": ["Cat", "dog", "Cat"], "body": "x"})",
     R"(["Dog", "Cat"])"},
    {"date_tool_and_head_elements",
     R"({"id": 4, "date": "1999-12-31", "time": "23:59:58", "tool": true,
         "head": [{"code": "4f", "string": "title"}, {"code": "10", "hex": ""}], "body": "tool"})",
     nullptr},
    {"brackets_and_links",
     R"({"id": 5, "body": ["a ", {"bracket": [{"group": [{"link": 1}, {"link": 2, "code": "54", "extra": "0102"}]}, "b"], "type": "01"}, " c"]})",
     nullptr},
    {"cp437_and_control_bytes", R"({"id": 6, "body": ["Müller ½ ≡ ", {"hex": "01 07"}, "\u0009tab"]})", nullptr},
    {"large_id", R"({"id": 32765, "keywords": ["last"], "body": "the highest id"})", R"(["Last"])"},
};

// Each row goes from JSON to a textbase with index files, to a JSON dump, and from that dump to a
// second text file. The comparison with the source catches a field that is lost or changed, and
// the comparison of the two text files catches bytes that the dump does not describe.
TEST(VukBuildDump, RoundTripThroughTheIndexFiles) {
  for (const auto& c : kRoundTrip) {
    SCOPED_TRACE(c.name);
    TempDir d;
    json text = json::parse(c.text);
    // A source is an object with a "texts" array, even for one text. dump --json prints the same
    // shape, which is why its output can serve as a source further down.
    json src = {{"texts", json::array({text})}};
    write_json(d / "src.json", src);
    Result b = vuk("build --index " + (d / "src.json").string() + " " + (d / "LAW").string());
    ASSERT_EQ(b.status, 0) << b.err;
    Result ch = vuk("check " + (d / "LAW").string());
    // The row with links points at ids 1 and 2 while its textbase holds only id 5. check reports a
    // link to an absent id, so a status of 0 is expected only of the rows without links.
    if (!contains(c.text, "link")) {
      EXPECT_EQ(ch.status, 0) << ch.out;
    }

    Result dj = vuk("dump --json " + (d / "LAW").string());
    ASSERT_EQ(dj.status, 0) << dj.err;
    json dump = json::parse(dj.out);
    ASSERT_EQ(dump["texts"].size(), 1u);
    json got = dump["texts"][0];
    EXPECT_EQ(got["id"], text["id"]);
    EXPECT_EQ(got["kind"], "current");
    // "keywords" must come back as the source spelled them, "!" and capitals included; only
    // "indexed_keywords" shows the folded form.
    if (text.contains("keywords")) {
      EXPECT_EQ(got["keywords"], text["keywords"]);
    }
    // A null `indexed` asks that the field be absent from the dump, not that it be an empty list.
    if (c.indexed) {
      EXPECT_EQ(got["indexed_keywords"], json::parse(c.indexed));
    } else {
      EXPECT_FALSE(got.contains("indexed_keywords"));
    }

    // What dump describes builds the same text file again.
    write_json(d / "again.json", dump);
    // The second build gets a directory of its own so that it can use the base name LAW again. The
    // name is written into the file's header, so another base name would make the byte comparison
    // fail.
    fs::create_directory(d / "again");
    ASSERT_EQ(vuk("build " + (d / "again.json").string() + " " + (d / "again" / "LAW").string()).status, 0);
    EXPECT_EQ(read_file(d / "again" / "LAW.VUK"), read_file(d / "LAW.VUK"));
  }
}

// The sample holds damaged texts and tempsaved files, so this asks more than the round trip above:
// the raw dump has to carry broken bytes as they stand, and the build has to write them back
// unmended.
TEST(VukBuildDump, RawDumpOfTheSampleRebuildsEveryFileByteForByte) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  Result r = vuk("dump --raw --json " + (d / "LAW").string());
  ASSERT_EQ(r.status, 0) << r.err;
  write_json(d / "raw.json", json::parse(r.out));
  fs::create_directory(d / "b");
  Result b = vuk("build " + (d / "raw.json").string() + " " + (d / "b" / "LAW").string());
  ASSERT_EQ(b.status, 0) << b.err;
  int files = 0;
  for (const auto& e : fs::directory_iterator(d.path())) {
    // The iterator does not go down into "b", and the name test passes over raw.json, so what
    // remains are the sample's own files. Each is compared with the file of the same name that the
    // rebuild wrote.
    if (!e.is_regular_file() || e.path().filename().string().rfind("LAW.", 0) != 0) continue;
    ++files;
    EXPECT_EQ(read_file(e.path()), read_file(d / "b" / e.path().filename())) << e.path();
  }
  EXPECT_EQ(files, 4);  // the text file and three tempsaved files
}

// The source is built with --index because the "indexed:" line comes from the index files. The
// link goes to id 3, which this textbase lacks; dump still shows it and ends with status 0.
TEST(VukBuildDump, ReadableDumpShowsKeywordsLinksAndEscapes) {
  TempDir d;
  json src = {{"texts", json::array({json::parse(
                            R"({"id": 7, "keywords": ["café"], "body": ["a\\b ", {"hex": "01"}, {"link": 3}, "ü"]})")})}};
  write_json(d / "s.json", src);
  ASSERT_EQ(vuk("build --index " + (d / "s.json").string() + " " + (d / "LAW").string()).status, 0);
  Result r = vuk("dump " + (d / "LAW").string());
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "keywords: \"café\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "indexed:  \"Café\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "links: 3")) << r.out;
  // Without the C++ escapes the expected line is a\\b \x01\<link 3\>ü. The single backslash of the
  // body is doubled, since a lone one opens an escape such as \x01 or \<, and the ü is printed as
  // a character.
  EXPECT_TRUE(contains(r.out, "body: a\\\\b \\x01\\<link 3\\>ü")) << r.out;
}

// Errors inside a text are expected to name the place in the source by its path, as in
// texts[0].body[0].hex. Each case also asks for a nonzero status, exactly one line on standard
// error and no text file left behind.
TEST(VukBuildDump, BadSourcesEndWithOneLine) {
  struct Case {
    const char* source;
    const char* says;
  } cases[] = {
      {"{", "SOURCE"},
      {R"({"texts": [{"body": "no id"}]})", "texts[0]: a text needs an id"},
      {R"({"texts": [{"id": 1, "body": [{"hex": "zz"}]}]})", "texts[0].body[0].hex"},
      {R"({"texts": [{"id": 1, "body": "日本"}]})", "no code page 437 form"},
      {R"({"texts": [{"id": 70000}]})", "above 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir d;
    // The first case is not JSON at all, and its message is recognised by the file name alone,
    // hence the name SOURCE. The bytes go in without the closing zero of the C string.
    write_file(d / "SOURCE", std::vector<uint8_t>(c.source, c.source + std::strlen(c.source)));
    Result r = vuk("build " + (d / "SOURCE").string() + " " + (d / "LAW").string());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(d / "LAW.VUK"));
  }
}

// A text file cut at various lengths, down to nothing, stands beside index files full of junk.
// dump has to end with status 0 whatever it meets, and check with 1, its status for a textbase
// with problems; a crash would give neither.
TEST(VukBuildDump, DamagedFilesNeverCrashDumpOrCheck) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  std::vector<uint8_t> whole = read_file(d / "LAW.VUK");
  // The cuts fall inside the file header (0 and 5), right at its end (18), and then at points
  // further on, up to one byte short of the whole file.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{18}, size_t{200}, size_t{292}, size_t{295}, size_t{300},
                     whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    TempDir t;
    write_file(t / "LAW.VUK", std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    std::vector<uint8_t> junk(40, 0xFE);
    write_file(t / "LAW.TPT", junk);
    write_file(t / "LAW.TIX", junk);
    // Thirty letters "A" without a zero byte: a reader that looks for the end of a keyword finds
    // none before the file ends.
    write_file(t / "LAW.KEY", std::vector<uint8_t>(30, 0x41));
    write_file(t / "LAW.TKY", junk);
    EXPECT_EQ(vuk("dump --raw " + (t / "LAW").string()).status, 0);
    EXPECT_EQ(vuk("dump --raw --json " + (t / "LAW").string()).status, 0);
    EXPECT_EQ(vuk("dump " + (t / "LAW").string()).status, 0);
    EXPECT_EQ(vuk("check " + (t / "LAW").string()).status, 1);
  }
}

// ---- check ---------------------------------------------------------------------

// A consistent textbase built from texts that exercise every index file.
void build_consistent(const TempDir& d) {
  // The positions in the cases below depend on these texts and their order. Text 1 comes first, so
  // its record starts at 291, and its "alpha" is the first keyword stored. Texts 1 and 2 link to
  // each other, so no link leads nowhere, and "rgn_damaged" gives text 2 a marker that a later
  // test takes out of its list.
  json src = json::parse(R"({"name": "LAW", "stamp": "0x01020304", "texts": [
    {"id": 1, "date": "1995-01-02", "keywords": ["alpha", "beta"], "body": ["one ", {"link": 2}]},
    {"id": 2, "date": "1995-01-03", "keywords": ["gamma", "rgn_damaged"], "body": ["two ", {"link": 1}]},
    {"id": 2, "kind": "previous", "date": "1994-01-03", "keywords": ["gamma"], "body": "two, older"},
    {"id": 3, "keywords": ["delta"], "body": "three"}
  ]})");
  write_json(d / "src.json", src);
  // ASSERT_EQ returns from the function it stands in, which is why this helper returns void. It
  // ends only the helper: after a failed build the calling test goes on.
  ASSERT_EQ(vuk("build --index " + (d / "src.json").string() + " " + (d / "LAW").string()).status, 0);
}

using Mutation = std::function<void(std::vector<uint8_t>&)>;
// One change to one file of the textbase: `ext` picks the file, `change` edits its bytes in
// memory, and `says` is a part of the message that check must print for it.
struct BrokenCase {
  const char* name;
  const char* ext;
  Mutation change;
  const char* says;
};

// This is the ground for the broken cases: they start from the same textbase, so a message they
// find can be put down to their change only while check prints nothing here.
TEST(VukCheck, AConsistentTextbaseHasNoProblem) {
  TempDir d;
  build_consistent(d);
  Result r = vuk("check " + (d / "LAW").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(VukCheck, AHandAssembledTextbaseIsConsistent) {
  // Assembled here with the format encoders, not by vuk: one text with the
  // keyword "!law", indexed as "Law" at keyword id 6.
  TempDir d;
  TextBuilder tb("LAW", 0x01020304);
  // The pointer entry needs where the text starts and how long it is, so the size is taken before
  // the head is added and again after the body. The four zero bytes that follow are added after
  // the second reading and so do not count in the length.
  size_t offset = tb.size();
  tb.head(0x72, 1).keywords({"!law"}).text("body");
  uint16_t length = static_cast<uint16_t>(tb.size() - offset);
  tb.raw({0, 0, 0, 0});
  write_file(d / "LAW.VUK", tb.bytes);

  auto file = [](uint16_t type, std::vector<uint8_t> after) {
    auto h = header_bytes(type, "LAW", 0x01020304);
    h.insert(h.end(), after.begin(), after.end());
    return h;
  };
  // Entries are 16 bytes and found by id, so two are needed for one text: id 0's stays zero and id
  // 1's starts at byte 16, which is 18 + 16 = 34 in the file.
  std::vector<uint8_t> tpt(32, 0);
  TextPointerEntry pe{1, static_cast<uint32_t>(offset), length, 0, 0, 0};
  encode_text_pointer_entry(pe, tpt.data() + 16);
  write_file(d / "LAW.TPT", file(kIndexFileType, tpt));
  std::vector<uint8_t> tix(12, 0);
  // Entries here are 6 bytes, so id 1's begins at 6. It says that the text's keyword list stands
  // at offset 20 of LAW.TKY, counted from the start of the file (the 18-byte header and two more
  // bytes), and is 8 bytes long.
  encode_text_index_entry({20, 8}, tix.data() + 6);
  write_file(d / "LAW.TIX", file(kIndexFileType, tix));
  // The list at offset 20 begins with the text id 1, low byte first. After the next word comes
  // keyword id 6, and a zero word closes the list, which makes the 8 bytes given in LAW.TIX.
  write_file(d / "LAW.TKY", file(kIndexFileType, {0, 0, 1, 0, 0xFF, 0xFF, 6, 0, 0, 0}));
  // Keyword ids are positions counted from the end of the header: six zero bytes come first, so
  // "Law" has id 6 and stands at byte 24 of the file.
  write_file(d / "LAW.KEY", file(kIndexFileType, {0, 0, 0, 0, 0, 0, 'L', 'a', 'w', 0}));
  Result r = vuk("check " + (d / "LAW").string());
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(VukCheck, FindsEachKindOfInconsistency) {
  // The returned function runs after `at` has ended, so it captures position and value by copy.
  // vector::at throws on a position outside the file, so a changed layout shows as a failure and
  // not as a stray write.
  auto at = [](size_t pos, uint8_t value) { return [=](std::vector<uint8_t>& b) { b.at(pos) = value; }; };
  auto tpt_entry = [](std::vector<uint8_t>& b, size_t id) { return b.data() + 18 + 16 * id; };
  // Positions count from the start of the file, header included: text 1's record at 291, its
  // LAW.TIX entry at 18 + 6, its keyword list at 20 in LAW.TKY and "Alpha" at 24 in LAW.KEY. A
  // change to the texts of build_consistent or to a file's layout means working these out again.
  const BrokenCase cases[] = {
      {"text_file_name", "VUK", at(5, 'X'), "names another textbase"},
      {"text_record_id", "VUK", [](auto& b) { b.at(291 + 2) = 9; }, "text 1: the record at 291 carries current id 9"},
      {"text_body_byte_to_terminator", "VUK", [](auto& b) { b.at(291 + 25) = 0; }, "does not end where its length"},
      {"tpt_stamp", "TPT", at(14, 0x55), "LAW.TPT: copy stamp"},
      {"tpt_length", "TPT", [&](auto& b) { put_u16(tpt_entry(b, 1) + 6, get_u16(tpt_entry(b, 1) + 6) + 1); },
       "does not end where its length"},
      {"tpt_date", "TPT", [&](auto& b) { tpt_entry(b, 1)[8] ^= 1; }, "gives the date"},
      {"tix_type_word", "TIX", at(3, 0x02), "LAW.TIX: type word 0x0102"},
      {"tix_offset", "TIX", [](auto& b) { b.at(18 + 6 + 0) += 2; }, "LAW.TKY"},
      {"tix_truncated", "TIX", [](auto& b) { b.resize(b.size() - 3); }, "is not 18 + 6 bytes per id"},
      {"tky_magic", "TKY", at(0, 'X'), "LAW.TKY: the header does not begin with VUK"},
      {"tky_keyword_id", "TKY", [](auto& b) { b.at(20 + 4) += 1; }, "text 1: keyword id 7 is not the position"},
      {"tky_text_id", "TKY", [](auto& b) { b.at(20) = 3; }, "is of id 3"},
      {"key_byte", "KEY", [](auto& b) { b.at(24) = 'Z'; }, "keyword \"Alpha\" is not in its keyword list"},
      {"key_duplicate", "KEY", [](auto& b) { std::copy(b.begin() + 24, b.begin() + 32, b.begin() + 32); },
       "stands twice"},
      {"key_entry_moved",
       "KEY",
       [](auto& b) {  // "Alpha" and "Gamma" (8 bytes each) change places
         // Both entries are copied out before either is overwritten. As they are equally long, the
         // other keywords keep their positions; only id 6, which text 1 uses for "Alpha", now
         // leads to "Gamma".
         std::vector<uint8_t> alpha(b.begin() + 24, b.begin() + 32);
         std::vector<uint8_t> gamma(b.begin() + 40, b.begin() + 48);
         std::copy(gamma.begin(), gamma.end(), b.begin() + 24);
         std::copy(alpha.begin(), alpha.end(), b.begin() + 40);
       },
       "text 1: keyword \"Alpha\" is not in its keyword list"},
      {"key_truncated", "KEY", [](auto& b) { b.resize(b.size() - 2); }, "LAW.KEY: the file ends inside the entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Each case builds its textbase anew, so a change never meets the damage of the case before
    // it.
    build_consistent(d);
    fs::path p = d / (std::string("LAW.") + c.ext);
    auto bytes = read_file(p);
    c.change(bytes);
    write_file(p, bytes);
    Result r = vuk("check " + (d / "LAW").string());
    EXPECT_EQ(r.status, 1);
    // Only a part of the message is asked for, since one wrong byte can give rise to several
    // findings, for example in two files that no longer agree.
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
  }
}

TEST(VukCheck, FindsAMissingMarkerAndALinkToNowhere) {
  TempDir d;
  build_consistent(d);
  // Text 2's list holds Gamma and Rgn_damaged; point its second word at Gamma too.
  auto tky = read_file(d / "LAW.TKY");
  auto tix = read_file(d / "LAW.TIX");
  // Text 2's entry is at 18 + 2 * 6 = 30, hence 18 + 12. Its first four bytes are the offset of
  // the list, where the keyword ids start at +4: Gamma there and Rgn_damaged at +6. Copying the
  // first over the second keeps the list's length, so LAW.TIX still fits and the marker is what
  // goes missing.
  uint32_t off = get_u32(tix.data() + 18 + 12);
  put_u16(tky.data() + off + 6, get_u16(tky.data() + off + 4));
  write_file(d / "LAW.TKY", tky);
  Result r = vuk("check " + (d / "LAW").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "text 2: carries \"rgn_damaged\" but its keyword list lacks \"Rgn_damaged\"")) << r.out;

  // A second textbase, so that the link to id 9 is judged without the list damaged above.
  TempDir e;
  write_json(e / "s.json", json::parse(R"({"texts": [{"id": 1, "body": ["to ", {"link": 9}]}]})"));
  ASSERT_EQ(vuk("build --index " + (e / "s.json").string() + " " + (e / "LAW").string()).status, 0);
  r = vuk("check " + (e / "LAW").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "text 1 links to id 9, which the textbase does not have")) << r.out;
}

// ---- command line --------------------------------------------------------------

TEST(VukCommandLine, EveryCommandHasHelpAndErrorsAreOneLine) {
  for (const char* c : {"build", "dump", "sample", "check", "regen", "append"}) {
    SCOPED_TRACE(c);
    Result r = vuk(std::string(c) + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, c)) << r.out;
  }
  // A missing argument must give one line on standard error and not the whole help text.
  Result r = vuk("dump");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = vuk("check /nonexistent/LAW");
  EXPECT_NE(r.status, 0);
  // The name has 11 letters where 8 is the limit. The message expected is the one about the name,
  // whether or not such a file exists.
  r = vuk("dump /tmp/NAMETOOLONG");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "1 to 8 characters")) << r.err;
}

TEST(VukRegen, ADirectoryWithASpaceIsReachedThroughALinkThatGoesWithThePrivateDirectory) {
  TempDir d;
  fs::create_directory(d / "a b");
  // The single quotes keep the path one shell word; the helper passes the arguments to the shell
  // as they are.
  ASSERT_EQ(vuk("sample '" + (d / "a b" / "LAW").string() + "'").status, 0);
  fs::create_directory(d / "tmp");
  // XDG_RUNTIME_DIR points the run's private directory into the empty "tmp" of this test, so that
  // a look into it afterwards shows whether anything was left behind.
  Result r = vuk("regen '" + (d / "a b" / "LAW").string() + "'", "", "XDG_RUNTIME_DIR=" + (d / "tmp").string());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(d / "a b" / "LAW.BAK"));
  EXPECT_EQ(vuk("check '" + (d / "a b" / "LAW").string() + "'").status, 0);
  EXPECT_TRUE(fs::is_empty(d / "tmp"));
}

// ---- regeneration through vukregen ------------------------------------------------

TEST(VukRegen, SampleRegeneratesToAConsistentTextbaseWithItsMarkers) {
  TempDir d;
  fs::create_directory(d / "tmp");
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("sample " + tb).status, 0);
  // The two dates decide what the dump below may hold: the text purged in 1996 lies after the
  // first and comes back, the one of 1992 is dropped. The previous version of 1995 lies after the
  // second and stays, the one of 1990 goes.
  Result r = vuk("regen " + tb + " --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01", "",
                 "XDG_RUNTIME_DIR=" + (d / "tmp").string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(d / "tmp"));
  Result c = vuk("check " + tb);
  EXPECT_EQ(c.status, 0) << c.out;

  Result all = vuk("dump " + tb);
  ASSERT_EQ(all.status, 0);
  // Of the two copies of text 4 the newer is current, the older its previous version.
  EXPECT_TRUE(contains(all.out, "current  id 4")) << all.out;
  // The dump prints a heading and then the text, so the order of the positions shows which copy
  // stands under which heading: the newer one before "previous  id 4", the older one after it.
  EXPECT_LT(all.out.find("Text 4, the newer copy"), all.out.find("previous  id 4"));
  EXPECT_LT(all.out.find("previous  id 4"), all.out.find("Text 4, the older copy"));
  EXPECT_TRUE(contains(all.out, "stood in 1995"));
  EXPECT_FALSE(contains(all.out, "stood in 1990"));
  EXPECT_FALSE(contains(all.out, "Purged in 1992"));
  EXPECT_FALSE(contains(all.out, "cannot be read"));
  EXPECT_TRUE(contains(all.out, "tempsaved in 1999"));
  EXPECT_FALSE(contains(all.out, "An older tempsaved version"));

  Result purged = vuk("dump --keyword Rgn_purged " + tb);
  EXPECT_TRUE(contains(purged.out, "Purged in 1996")) << purged.out;
  EXPECT_TRUE(contains(purged.out, "\"rgn_purged\"")) << purged.out;
  EXPECT_FALSE(contains(purged.out, "purged filter"));  // a tool gets no marker
  Result damaged = vuk("dump --keyword Rgn_damaged " + tb);
  // These phrases are parts of sample texts. Finding them in a dump limited to Rgn_damaged shows
  // that the repaired texts carry the marker and are also indexed under it.
  for (const char* s : {"A bracket closed", "A stray byte", "lost its terminator", "An opened bracket"})
    EXPECT_TRUE(contains(damaged.out, s)) << s << "\n" << damaged.out;
  EXPECT_TRUE(contains(damaged.out, "\"rgn_damaged\""));
}

TEST(VukRegen, TextsWithDamagedKeywordListsCheckConsistentAfterTheirRepair) {
  TempDir d;
  // Text 1 has a keyword that is a lone zero byte, text 2 one with a space in it and a stray 0xFD
  // in its body. They are built without --index, so the first regeneration has only the text file
  // to work from.
  json src = {{"name", "LAW"},
              {"texts", json::array({json::parse(R"({"id": 1, "keywords": ["good", {"hex": "00"}, "x"], "body": "empty keyword"})"),
                                     json::parse(R"({"id": 2, "keywords": ["a b", "ok"], "body": ["stray ", {"hex": "fd"}, " closer"]})")})}};
  write_json(d / "src.json", src);
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("build " + (d / "src.json").string() + " " + tb).status, 0);
  Result r = vuk("regen " + tb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Result c = vuk("check " + tb);
  EXPECT_EQ(c.status, 0) << c.out;
  // The next regeneration indexes the cleaned keywords, and still checks.
  ASSERT_EQ(vuk("regen " + tb).status, 0);
  Result again = vuk("dump " + tb);
  EXPECT_TRUE(contains(again.out, "\"Good\"")) << again.out;
  // The space in "a b" was replaced by an underscore, and indexing then gave the word its capital.
  EXPECT_TRUE(contains(again.out, "\"A_b\"")) << again.out;
  EXPECT_EQ(vuk("check " + tb).status, 0);
}

TEST(VukRegen, AStoppedRunIsReportedAsNotCompleted) {
  TempDir d;
  std::string tb = (d / "LAW").string();
  write_json(d / "s.json", json::parse(R"({"version": 1, "texts": [{"id": 1, "body": "old format"}]})"));
  ASSERT_EQ(vuk("build " + (d / "s.json").string() + " " + tb).status, 0);
  auto before = read_file(d / "LAW.VUK");
  // A version 1 file makes the run ask whether to convert it, and the "n" on standard input
  // declines. The words after "vuk regen: " are the reason that account_status gives for a
  // declined question.
  Result r = vuk("regen " + tb, "n\n");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "vuk regen: stopped: the answer was no to \"The input file must be converted")) << r.err;
  // The question on standard error, then vuk's one line.
  EXPECT_EQ(r.err.rfind("The input file must be converted", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  // Declining must leave the text file as it was, byte for byte, which is also what lets the same
  // run be started again with "y".
  EXPECT_EQ(read_file(d / "LAW.VUK"), before);
  // Answered yes, the same run completes.
  EXPECT_EQ(vuk("regen " + tb, "y\n").status, 0);
}

TEST(VukRegen, ARefusedRunIsReportedAsNotCompleted) {
  TempDir d;
  std::string tb = (d / "LAW").string();
  write_json(d / "s.json", json::parse(R"({"texts": [{"id": 1, "body": "from the future"}]})"));
  ASSERT_EQ(vuk("build --version 2 " + (d / "s.json").string() + " " + tb).status, 0);
  auto bytes = read_file(d / "LAW.VUK");
  // Byte 4 of the header is the format version. The build wrote 2 there, and 3 is one more than
  // that.
  bytes[4] = 3;  // a newer format
  write_file(d / "LAW.VUK", bytes);
  Result r = vuk("regen " + tb);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "refused: Input file is incompatible")) << r.err;

  // Appending to a textbase that was never regenerated is refused too.
  TempDir e;
  write_file(e / "T.VUK", {'N', 'O', 'T', 0, 2});
  // The first argument of append is the text file to read and the second the textbase that takes
  // the texts in. T is therefore the one refused here.
  r = vuk("append " + tb + " " + (e / "T").string());
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "refused: Regenerate this textbase before using it.")) << r.err;
}

TEST(VukRegen, AppendAddsTheTextsOfATextFile) {
  TempDir d;
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("sample " + tb).status, 0);
  // The sample has to be regenerated first, since append refuses a textbase that never was.
  ASSERT_EQ(vuk("regen " + tb + " --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01").status, 0);
  fs::create_directory(d / "in");
  write_json(d / "s.json", json::parse(R"({"texts": [{"id": 1, "keywords": ["appended"], "body": "An appended text."}]})"));
  ASSERT_EQ(vuk("build " + (d / "s.json").string() + " " + (d / "in" / "NEW").string()).status, 0);
  Result r = vuk("append " + (d / "in" / "NEW.VUK").string() + " " + tb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(vuk("check " + tb).status, 0);
  // The lookup uses "Appended", the indexed form of "appended", so it succeeds only if the new
  // text went into the index files as well as into the text file.
  EXPECT_TRUE(contains(vuk("dump --keyword Appended " + tb).out, "An appended text."));
}

TEST(VukRegen, LongDirectoriesAreReachedThroughAWorkingDirectory) {
  TempDir d;
  fs::path deep = d.path() / std::string(70, 'x');
  fs::create_directories(deep);
  std::string tb = (deep / "LAW").string();
  ASSERT_EQ(vuk("sample " + tb).status, 0);
  Result r = vuk("regen " + tb);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The backup must stand beside the textbase in the deep directory: the run's results have to
  // come back from the working directory.
  EXPECT_TRUE(fs::exists(deep / "LAW.BAK"));
}

// ---- synth ------------------------------------------------------------------

// The starts of the records of a synthetic text file: an opener followed by
// an id code. Its bodies hold letters, and its groups links, never that pair.
std::vector<size_t> record_starts(const std::vector<uint8_t>& f) {
  std::vector<size_t> out;
  // The scan starts at 291, where the first record begins, because the block before it could hold
  // the same pair of bytes by chance. The bound leaves room for the second byte of the pair.
  for (size_t i = 291; i + 1 < f.size(); ++i)
    if (f[i] == 0xFE && (f[i + 1] == 0x72 || f[i + 1] == 0x82 || f[i + 1] == 0x92)) out.push_back(i);
  return out;
}

TEST(VukSynth, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
  TempDir d;
  const std::string opts = " --texts 300 --avg-bytes 1500 --links-per-text 3 --damaged-fraction 0.1";
  Result a = vuk("synth " + (d / "A").string() + opts + " --seed 7");
  Result b = vuk("synth " + (d / "B").string() + opts + " --seed 7");
  Result c = vuk("synth " + (d / "C").string() + opts + " --seed 8");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0);
  ASSERT_EQ(c.status, 0);
  // The two runs write under different names, so equal output also means that what synth prints
  // does not contain the name of the textbase.
  EXPECT_EQ(a.out, b.out);
  auto fa = read_file(d / "A.VUK");
  // The header names the textbase; past it the two files are the same.
  auto fb = read_file(d / "B.VUK");
  ASSERT_EQ(fa.size(), fb.size());
  EXPECT_TRUE(std::equal(fa.begin() + 18, fa.end(), fb.begin() + 18));
  EXPECT_NE(fa, read_file(d / "C.VUK"));
}

TEST(VukSynth, WritesTheTextsItCountsSpreadAroundTheAverage) {
  TempDir d;
  Result r = vuk("synth " + (d / "LAW").string() + " --texts 2000 --avg-bytes 4096 --seed 3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "2000 texts")) << r.out;
  auto f = read_file(d / "LAW.VUK");
  EXPECT_TRUE(contains(r.out, std::to_string(f.size()) + " bytes")) << r.out;
  ASSERT_GE(f.size(), 291u);
  EXPECT_EQ(f[4], 2);  // version 2: header, zero byte, key, 256-byte block
  std::vector<size_t> starts = record_starts(f);
  ASSERT_EQ(starts.size(), 2000u);
  // The end of the file serves as one more start, so the last record is measured like the others.
  // The loop then stops one short of the list's end.
  starts.push_back(f.size());
  size_t smallest = SIZE_MAX, largest = 0;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    size_t n = starts[k + 1] - starts[k];
    smallest = std::min(smallest, n);
    largest = std::max(largest, n);
    // A text's length is at most 32767, and the four closing bytes after it, which its length does
    // not count, still belong to the distance between two starts.
    ASSERT_LE(n, 32767u + 4);
  }
  EXPECT_LT(smallest, 600u);
  EXPECT_GT(largest, 20000u);
  // The 291 bytes before the first record are left out. The mean may lie between about 3686 and
  // 4915 bytes for the 4096 asked for; the two checks above make sure that it does not come from
  // texts all of one size.
  double mean = static_cast<double>(f.size() - 291) / 2000;
  EXPECT_GT(mean, 4096 * 0.9);
  EXPECT_LT(mean, 4096 * 1.2);
}

TEST(VukSynth, NoDamageAskedMeansNoTextIsDamaged) {
  TempDir d;
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("synth " + tb + " --texts 14000 --avg-bytes 300 --links-per-text 6 --damaged-fraction 0 --seed 1").status, 0);
  // The raw dump reads the text file as synth wrote it, before a regeneration could mend anything.
  Result raw = vuk("dump --raw " + tb);
  ASSERT_EQ(raw.status, 0);
  EXPECT_FALSE(contains(raw.out, "damaged:")) << raw.out.substr(0, 2000);
}

TEST(VukSynth, ARegenerationOfASynthTextbaseIsConsistent) {
  TempDir d;
  std::string tb = (d / "LAW").string();
  Result s = vuk("synth " + tb +
                 " --texts 1500 --avg-bytes 1200 --keywords-per-text 3 --vocabulary 40 --links-per-text 4 "
                 "--damaged-fraction 0.15 --seed 11");
  ASSERT_EQ(s.status, 0) << s.err;
  Result r = vuk("regen " + tb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Result c = vuk("check " + tb);
  EXPECT_EQ(c.status, 0) << c.out.substr(0, 2000);
  // A small vocabulary: the texts are indexed under its words and the markers.
  std::set<std::string> indexed;
  std::istringstream all(vuk("dump " + tb).out);
  for (std::string line; std::getline(all, line);) {
    if (line.rfind("  indexed:", 0) != 0) continue;
    // `q` stands on an opening quote. The word runs to the next quote, and the search goes on
    // behind that one, so a line with "Good", "A_b" gives Good and then A_b. The set drops the
    // repeats between texts.
    for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', line.find('"', q + 1) + 1))
      indexed.insert(line.substr(q + 1, line.find('"', q + 1) - q - 1));
  }
  EXPECT_GE(indexed.size(), 30u);
  // At most the 40 words of the vocabulary and the two markers, Rgn_damaged and Rgn_purged.
  EXPECT_LE(indexed.size(), 42u);
  EXPECT_TRUE(indexed.count("Rgn_damaged"));
  EXPECT_TRUE(indexed.count("Rgn_purged"));
  EXPECT_TRUE(contains(vuk("dump --keyword Rgn_damaged " + tb).out, "\"rgn_damaged\""));
  EXPECT_TRUE(contains(vuk("dump --keyword Rgn_purged " + tb).out, "\"rgn_purged\""));
  EXPECT_TRUE(contains(vuk("dump " + tb).out, "previous  id"));
}

TEST(VukSynth, BadOptionsEndWithOneLine) {
  TempDir d;
  // One value out of range in each of the first four; the last leaves out --texts, which has no
  // default. A refusal must come before LAW.VUK is created.
  for (const char* opts : {"--texts 0", "--texts 40000", "--texts 10 --avg-bytes 50", "--texts 10 --damaged-fraction 2",
                           "--avg-bytes 1000"}) {
    SCOPED_TRACE(opts);
    Result r = vuk("synth " + (d / "LAW").string() + " " + opts);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(d / "LAW.VUK"));
  }
}

}  // namespace
}  // namespace vuk::test
