/*
 * Checks the small building blocks that the larger steps rest on: temporary names, byte layouts,
 * DOS path spelling, id and date packing, character tables and the entry into a run. Most tests
 * hand a pure function a table of inputs and compare exact bytes or strings, so a changed layout
 * or rule shows up as a changed number. The path tests go from pure spelling, through lookup on a
 * real temporary directory, to paths built from a location set. The entry tests run main_entry on
 * a RunState over a MemoryPlatform and read the result from the state. Two tests change
 * process-wide state, the environment and the current directory, and must put it back for the
 * tests that follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <span>

#include "console/memory_platform.h"
#include "files/file_set.h"
#include "format/format.h"
#include "messages/messages.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "text/case_tables.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace vuk {
namespace {

using test::TempDir;

// The base name is changed in place. It holds at most eight characters, so a name of eight loses
// its last one to make room for the dollar sign, and ABCDEFGH becomes ABCDEFG$. Padding blanks are
// dropped before the sign is added, and an empty name still yields "$".
TEST(TemporaryBaseName, CutsToSevenAndAppendsDollar) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AB", "AB$"},         {"ABCDEF", "ABCDEF$"}, {"ABCDEFG", "ABCDEFG$"},
      {"ABCDEFGH", "ABCDEFG$"}, {"LAW     ", "LAW$"}, {"", "$"},
  };
  for (const auto& c : cases) {
    LocationSet s;
    test::set_base_name(s, c.in);
    make_temporary_base_name(s.base_name);
    EXPECT_EQ(base_name_of(s.base_name), c.out) << c.in;
  }
}

// The source is consulted only for a clash. ABCDEFGH gives ABCDEFG$, and if the source textbase
// already has that name the last character becomes '#', so that the temporary files do not
// overwrite the files being read.
TEST(TemporaryBaseName, HashWhenTheDollarNameIsTheSourcesOwn) {
  struct Case {
    std::string target, source, out;
  } cases[] = {
      {"LAW", "LAW", "LAW$"},
      {"LAW", "LAW$", "LAW#"},            // regenerating LAW$ into LAW
      {"ABCDEFGH", "ABCDEFG$", "ABCDEFG#"},
      {"ABCDEFGH", "OTHER", "ABCDEFG$"},
  };
  for (const auto& c : cases) {
    LocationSet target, source;
    test::set_base_name(target, c.target);
    test::set_base_name(source, c.source);
    EXPECT_EQ(base_name_of(temporary_base_name(target.base_name, source.base_name)), c.out) << c.target;
  }
}

TEST(TextFileStart, RecordsOffsetAndTheBytesBeforeTheRecords) {
  // The version is the high byte of the type word. Version 1 puts 16 bytes between the 18-byte
  // header and the records, 18 + 16 = 34; version 2 puts 273 there, 18 + 273 = 291. A later
  // version, such as 7, is treated like 2.
  EXPECT_EQ(records_offset(uint8_t{1}), 34u);
  EXPECT_EQ(records_offset(uint8_t{2}), 291u);
  EXPECT_EQ(records_offset(uint8_t{7}), 291u);
  std::vector<uint8_t> v1 = test::header_bytes(0x0100, "LAW", 1);
  EXPECT_EQ(records_offset(v1), 34u);
  EXPECT_EQ(records_offset(std::vector<uint8_t>{'V', 'U', 'K'}), 291u);  // too short for its version byte
  std::array<uint8_t, kKeySize> key{};
  key.fill(0xAB);
  std::array<uint8_t, kPrologueSize> prologue{};
  prologue[0] = 1;
  prologue[255] = 2;
  // The block is one 0 byte, the 16 key bytes and the 256 prologue bytes, 273 in all. Setting the
  // first and last prologue bytes shows both edges: prologue[0] lands at 17 and prologue[255] at
  // 272, the last index.
  const auto start = encode_text_start(key, prologue);
  EXPECT_EQ(start[0], 0);
  EXPECT_EQ(start[1], 0xAB);
  EXPECT_EQ(start[16], 0xAB);
  EXPECT_EQ(start[17], 1);
  EXPECT_EQ(start[kTextStartSize - 1], 2);
}

TEST(KeywordListRecord, EncodeAndDecode) {
  const std::vector<uint16_t> ids = {6, 0x1234};
  const std::vector<uint8_t> bytes = encode_keyword_list(7, ids);
  // Words are stored low byte first: the text id, the mark 0xFFFF, the keyword ids, then a 0 word
  // that ends the list. Two ids make 2 + 2 + 4 + 2 = 10 bytes, which keyword_list_size must
  // predict.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 0, 0xFF, 0xFF, 6, 0, 0x34, 0x12, 0, 0}));
  EXPECT_EQ(bytes.size(), keyword_list_size(ids.size()));
  KeywordListRecord l = decode_keyword_list(bytes);
  EXPECT_EQ(l.text_id, 7);
  EXPECT_EQ(l.mark, kKeywordListMark);
  EXPECT_EQ(l.ids, ids);
  EXPECT_EQ(l.end_word, 0);
  // Five bytes end in the middle of the first id; the decoder must give no ids rather than half of
  // one.
  EXPECT_TRUE(decode_keyword_list(std::span(bytes).first(5)).ids.empty());  // shorter than a record
}

TEST(KeyEntry, PaddedToFourByteUnits) {
  struct Case {
    std::string keyword;
    size_t size;
  } cases[] = {{"", 4}, {"abc", 4}, {"abcd", 8}, {"abcdefg", 8}};
  // An entry is filled up with zeros to a multiple of four and has at least one zero, because
  // key_entry_length finds the end of the keyword by it. So "abcd" takes 8 bytes, not 4, and an
  // empty keyword still takes 4.
  for (const auto& c : cases) {
    EXPECT_EQ(key_entry_size(c.keyword.size()), c.size) << c.keyword;
    // Filling with 0xEE first proves that the encoder writes the padding itself and does not rely
    // on a cleared buffer.
    std::vector<uint8_t> out(c.size, 0xEE);
    encode_key_entry(std::span(reinterpret_cast<const uint8_t*>(c.keyword.data()), c.keyword.size()), out.data());
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.keyword.size()), c.keyword);
    EXPECT_TRUE(std::all_of(out.begin() + c.keyword.size(), out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(key_entry_length(out), c.keyword.size());
  }
  // Without a zero byte the end of the keyword is unknown, so there is no length to return.
  const std::vector<uint8_t> cut = {'a', 'b'};
  EXPECT_FALSE(key_entry_length(cut));
}

TEST(LastTextId, FromTptLength) {
  // After 18 header bytes come 16-byte records numbered from id 0, so the last id is (length - 18)
  // / 16 - 1. A length of 194 holds 11 records and gives 10. A file with no record gives 0 as
  // well, not -1.
  EXPECT_EQ(last_id_from_tpt_length(18), 0);
  EXPECT_EQ(last_id_from_tpt_length(34), 0);
  EXPECT_EQ(last_id_from_tpt_length(18 + 16 * 11), 10);
}

TEST(ParamFilePath, BackslashRule) {
  // A backslash is added only between a non-empty directory and the name, and only if the
  // directory does not already end in one. An empty argument must not gain one, or the name would
  // point at the root.
  EXPECT_EQ(param_file_path("C:\\TMP"), "C:\\TMP\\VUK.RGD");
  EXPECT_EQ(param_file_path("C:\\TMP\\"), "C:\\TMP\\VUK.RGD");
  EXPECT_EQ(param_file_path(""), "VUK.RGD");
  EXPECT_EQ(lexical_host_path("C:\\TMP\\VUK.RGD"), "/TMP/VUK.RGD");
  EXPECT_EQ(lexical_host_path("/tmp/x\\VUK.RGD"), "/tmp/x/VUK.RGD");
}

// One directory however a location spells it: drives, ".", "..", doubled
// and trailing separators, all without a look at the disk.
TEST(HostPath, SpellingsOfOneNameFoldToOne) {
  // Both sides are plain text; nothing here needs to exist on the disk.
  struct Case {
    const char* dos;
    const char* host;
  };
  // A ".." removes the part before it. In a relative path with nothing left to remove it is kept,
  // so TB\..\..\LAW.VUK becomes ../LAW.VUK, while at the root it is dropped. "C:TB" without a
  // backslash stays relative, and question marks pass through unchanged.
  const Case cases[] = {
      {"TB\\LAW.VUK", "TB/LAW.VUK"},       {".\\TB\\LAW.VUK", "TB/LAW.VUK"},
      {"TB\\.\\LAW.VUK", "TB/LAW.VUK"},    {"TB\\..\\TB\\LAW.VUK", "TB/LAW.VUK"},
      {".\\.\\TB\\\\LAW.VUK", "TB/LAW.VUK"}, {"C:\\TB\\LAW.VUK", "/TB/LAW.VUK"},
      {"C:TB\\LAW.VUK", "TB/LAW.VUK"},      {"..\\TB\\LAW.VUK", "../TB/LAW.VUK"},
      {"TB\\..\\..\\LAW.VUK", "../LAW.VUK"}, {"\\..\\TB\\LAW.VUK", "/TB/LAW.VUK"},
      {"TB\\", "TB"},                      {".\\", ""},
      {"", ""},                             {"/", "/"},
      {"TB\\LAW.$??", "TB/LAW.$??"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_host_path(c.dos), c.host) << c.dos;
}

TEST(HostPath, DriveMapGivesEachDriveItsDirectory) {
  // The test needs an environment without a drive map. The checks after setenv are EXPECT, which
  // do not leave the function on failure, so unsetenv at the end is still reached; otherwise later
  // tests would see C: paths moved under /srv/dos/c.
  ASSERT_FALSE(drive_map_given());
  setenv("VUKREGEN_DRIVE_C", "/srv/dos/c", 1);
  EXPECT_TRUE(drive_map_given());
  // The drive's directory takes the place of the root. The drive letter matches in either case,
  // and a name relative to the drive, C:LAW.VUK, also goes below that directory.
  EXPECT_EQ(lexical_host_path("C:\\TB\\LAW.VUK"), "/srv/dos/c/TB/LAW.VUK");
  EXPECT_EQ(lexical_host_path("c:\\TB\\LAW.VUK"), "/srv/dos/c/TB/LAW.VUK");
  EXPECT_EQ(lexical_host_path("C:LAW.VUK"), "/srv/dos/c/LAW.VUK");
  EXPECT_EQ(lexical_host_path("C:\\..\\LAW.VUK"), "/srv/dos/c/LAW.VUK");  // ".." stops at the drive's root
  EXPECT_EQ(lexical_host_path("C:\\"), "/srv/dos/c");
  EXPECT_EQ(lexical_host_path("D:\\TB\\LAW.VUK"), "/TB/LAW.VUK");  // the map lacks D: (the run refuses it)
  EXPECT_EQ(drive_variable('d'), "VUKREGEN_DRIVE_D");
  unsetenv("VUKREGEN_DRIVE_C");
  EXPECT_FALSE(drive_map_given());
}

// Names copied from a DOS disk in any case are found as the run spells them.
TEST(HostPath, NamesAreFoundWithoutRegardToCase) {
  test::TempDir dir;
  fs::create_directories(dir / "tb");
  test::write_file(dir / "tb" / "law.vuk", {1});
  test::write_file(dir / "tb" / "Law.Tix", {2});
  const std::string d = dir.str();
  // Directory and file parts are both matched without regard to case, and the result carries the
  // spelling found on the disk.
  EXPECT_EQ(host_path(d + "\\TB\\LAW.VUK"), d + "/tb/law.vuk");
  EXPECT_EQ(host_path(d + "\\tb\\law.tix"), d + "/tb/Law.Tix");
  // A name that is not there keeps its spelling, in a directory found in any case.
  EXPECT_EQ(host_path(d + "\\Tb\\LAW$.VUK"), d + "/tb/LAW$.VUK");
  // The question marks are not used as a pattern here: nothing has that literal name, so it is
  // kept, in the directory that was found.
  EXPECT_EQ(host_path(d + "\\TB\\LAW.$??"), d + "/tb/LAW.$??");
  EXPECT_EQ(host_path(d + "\\NONE\\LAW.VUK"), d + "/NONE/LAW.VUK");
  EXPECT_FALSE(case_twins_on_path(d + "\\TB\\LAW.VUK"));

  // Two names of one directory that differ only in case: neither is chosen.
  test::write_file(dir / "tb" / "LAW.VUK", {3});
  // This needs a file system that tells case apart. Law.vuk now fits both files and equals
  // neither, so the name comes back as asked.
  EXPECT_EQ(host_path(d + "\\TB\\Law.vuk"), d + "/tb/Law.vuk");
  std::optional<std::pair<std::string, std::string>> twins = case_twins_on_path(d + "\\TB\\LAW.VUK");
  ASSERT_TRUE(twins);
  // Compared as sets, so the order in which the two names are reported does not matter.
  EXPECT_EQ(std::set<std::string>({twins->first, twins->second}),
            std::set<std::string>({d + "/tb/LAW.VUK", d + "/tb/law.vuk"}));
}

TEST(HostPath, OneDirectoryAndOneNameAreToldByTheFileSystem) {
  test::TempDir dir;
  fs::create_directories(dir / "tb");
  fs::create_directory_symlink(dir / "tb", dir / "alias");
  test::write_file(dir / "tb" / "LAW.VUK", {1});
  const std::string d = dir.str();
  FileLayer files;
  // The two spellings differ in dots and case only; the next check goes through a symbolic link,
  // which no comparison of spelling could settle.
  EXPECT_TRUE(files.same_directory(d + "\\tb\\", d + "\\.\\TB\\..\\tb\\."));
  EXPECT_TRUE(files.same_directory(d + "\\tb\\", d + "\\alias\\"));
  EXPECT_FALSE(files.same_directory(d + "\\tb\\", d + "\\"));
  EXPECT_TRUE(files.same_name(d + "\\tb\\LAW.VUK", d + "\\alias\\law.vuk"));
  // With no file to identify, the answer comes from the directory being the same and the names
  // differing only in case.
  EXPECT_TRUE(files.same_name(d + "\\tb\\LAW$.VUK", d + "\\.\\TB\\law$.vuk"));  // neither exists
  EXPECT_FALSE(files.same_name(d + "\\tb\\LAW.VUK", d + "\\tb\\LAW.BAK"));
  EXPECT_EQ(files.identity(d + "\\TB\\law.vuk"), files.identity(d + "/tb/LAW.VUK"));
  EXPECT_FALSE(files.identity(d + "\\tb\\none"));
}

struct PathCase {
  int row;
  int16_t number;
  std::string expected;
};

TEST(BuildPath, WorkedExamples) {
  LocationSet set;
  test::set_location(set.text_location, "\\TB");
  set.text_location.drive = 'C';
  test::set_location(set.index_location, "\\IDX");
  set.index_location.drive = 'D';
  test::set_base_name(set, "LAW");
  const PathCase cases[] = {
      {kRowText, 0, "C:\\TB\\LAW.VUK"},   {kRowTix, 0, "D:\\IDX\\LAW.TIX"},
      {kRowUnderscore, 37, "C:\\TB\\LAW._11"}, {kRowDollar, -1, "C:\\TB\\LAW.$??"},
      {kRowBackup, 0, "C:\\TB\\LAW.BAK"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_path(set, c.row, c.number), c.expected) << c.row;
  // The same separator rule as for the parameter file: one backslash, whether or not the directory
  // brings its own.
  EXPECT_EQ(argument_path("C:\\TMP", kRowWorkfile, 0), "C:\\TMP\\VUK.rg$");
  EXPECT_EQ(argument_path("C:\\TMP\\", kRowWorkfile, 0), "C:\\TMP\\VUK.rg$");
  test::set_location(set.text_location, "TB");
  set.text_location.drive = 'C';
  // No backslash may follow the drive when the directory is relative or empty, since C:\TB names
  // another directory than C:TB.
  EXPECT_EQ(build_path(set, kRowText, 0), "C:TB\\LAW.VUK");
  test::set_location(set.text_location, "");
  set.text_location.drive = 'C';
  EXPECT_EQ(build_path(set, kRowText, 0), "C:LAW.VUK");
  set.text_location.drive = 0;
  EXPECT_EQ(build_path(set, kRowText, 0), "LAW.VUK");
  test::set_location(set.text_location, "TB\\");
  EXPECT_EQ(build_path(set, kRowText, 0), "TB\\LAW.VUK");
}

TEST(BuildPath, DirectoryOfSixtyFourCharactersAndPaddedBase) {
  LocationSet set;
  std::string dir(64, 'd');
  // A directory that fills its field has no terminator, so the reader must stop at 64 characters
  // by itself.
  set.text_location.directory.fill('d');  // no NUL at all
  test::set_base_name(set, "LAW   ");
  EXPECT_EQ(build_path(set, kRowText, 0), dir + "\\LAW.VUK");
  test::set_base_name(set, "ABCDEFGHIJ");
  // A character placed behind the eighth must not reach the path; build_path reads the base name
  // only up to eight.
  set.base_name[8] = 'X';
  EXPECT_EQ(build_path(set, kRowText, 0), dir + "\\ABCDEFGH.VUK");
}

TEST(Base36, Pairs) {
  auto s = [](uint16_t n) {
    auto p = base36_pair(n);
    return std::string(p.begin(), p.end());
  };
  // Digits run 0 to 9, then lower-case a to z. The largest pair is 35 * 36 + 35 = 1295.
  EXPECT_EQ(s(0), "00");
  EXPECT_EQ(s(35), "0z");
  EXPECT_EQ(s(36), "10");
  EXPECT_EQ(s(1295), "zz");
  MemoryPlatform platform;
  RunState r(platform);
  // On a fresh run state the first number handed out is 01, not 00.
  auto first = next_tempsaved_number(r);
  EXPECT_EQ(std::string(first.begin(), first.end()), "01");
}

TEST(TextIds, Validity) {
  // Neither byte of an id may be 0xFE or 0xFF, the values that open and close an element group in
  // a text. From 0x00FD the next id therefore skips two and is 0x0100.
  for (uint16_t id : {0x00FE, 0x00FF, 0xFE00, 0xFF12, 0x7FFE, 0x7FFF}) EXPECT_FALSE(is_valid_id(id)) << id;
  for (uint16_t id : {0x0000, 0x00FD, 0x0100, 0x7FFD}) EXPECT_TRUE(is_valid_id(id)) << id;
  EXPECT_EQ(next_valid_id(0x00FD), 0x0100);
  EXPECT_EQ(next_valid_id(0x7FFD), 0x8000);
}

TEST(Stamp, PacksFields) {
  // The bytes are day, month, year, hour, minute and second. The date word is 15 << 9 | 12 << 5 |
  // 31 = 0x1F9F; the time word is 23 << 11 | 59 << 5 | 29 = 0xBF7D, the seconds being stored
  // halved.
  const uint8_t payload[] = {31, 12, 15, 23, 59, 59};
  uint32_t s = pack_date_time(payload);
  EXPECT_EQ(s >> 16, 0x1F9Fu);
  EXPECT_EQ(s & 0xFFFF, 0xBF7Du);
  const uint8_t wide[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(pack_date_time(wide), 0xFFFFFFFFu);  // masked, nothing spills
}

TEST(Elements, LengthRule) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t next;
    bool complete;
  } cases[] = {
      {{0x4F, 'a', 'b', 'c', 0x00}, 5, true},
      {{0x20}, 1, true},
      {{0x54, 1, 2, 3, 4}, 5, true},
      {{0x1F, 'a', 0x00, 'b', 0x00, 0xFF}, 5, true},
      {{0x54, 1, 2}, 3, false},
      {{0x4F, 'a', 'b'}, 3, false},
      {{0x1F, 'a', 0x00}, 3, false},
  };
  // The code byte fixes where an element ends: at once for 0x20, after four bytes for 0x54, at a 0
  // byte for 0x4F, and at 0xFF for the list 0x1F. When the data stops earlier, next is the end of
  // the data and complete is false.
  for (const auto& c : cases) {
    ElementEnd e = next_element(c.bytes.data(), 0, c.bytes.size());
    EXPECT_EQ(e.next, c.next);
    EXPECT_EQ(e.complete, c.complete);
  }
}

TEST(CharTables, Mappings) {
  EXPECT_EQ(char_to_lower(0x41), 0x61);
  EXPECT_EQ(char_to_lower(0x8E), 0x84);
  EXPECT_EQ(char_to_lower(0x8A), 0x8A);
  EXPECT_EQ(char_to_lower(0x31), 0x31);
  EXPECT_EQ(char_to_upper(0x8A), 0x45);
  EXPECT_EQ(char_to_upper(0x81), 0x9A);
  EXPECT_EQ(char_to_upper(0xA4), 0xA5);
  // The plain mapping sends 0x8A to 0x45, from where there is no way back to 0x8A. The reversible
  // one leaves such a character as it is and changes only those with a partner, such as 0x82 to
  // 0x90.
  const std::pair<uint16_t, uint16_t> reversible[] = {{0x82, 0x90}, {0x8A, 0x8A}, {0x65, 0x45},
                                                      {0x45, 0x45}, {0x5F, 0x5F}, {0x21, 0x21}};
  for (auto [in, out] : reversible) EXPECT_EQ(char_to_upper_reversible(in), out) << in;
  // A value above 0xFF lies outside the 256-entry tables and must come back unchanged.
  for (auto f : {char_to_lower, char_to_upper, char_to_upper_reversible}) EXPECT_EQ(f(0x141), 0x141);
  int letters = 0;
  for (int c = 0; c < 256; ++c) {
    // Entries 0 and 0xFF mark characters that are not letters; both tables must agree on which
    // those are.
    bool lower_letter = lower_table[c] != 0 && lower_table[c] != 0xFF;
    bool upper_letter = upper_table[c] != 0 && upper_table[c] != 0xFF;
    EXPECT_EQ(lower_letter, upper_letter) << c;
    letters += lower_letter;
  }
  EXPECT_EQ(letters, 87);
  for (int c = 0x9B; c <= 0x9F; ++c) EXPECT_EQ(char_to_lower(c), c);
}

TEST(ParamBlock, DecodeRoundTrip) {
  ParamBlock p = test::make_params("/tmp/x", "LAW", 'a');
  p.alt_cutoff_date = 0x1234;
  p.purged_cutoff_date = 0xBEEF;
  p.old_key[0] = 'k';
  uint8_t bytes[kParamBlockSize];
  encode_param_block(p, bytes);
  // The offsets are written out because the block's layout is fixed. Words are low byte first, so
  // 0x1234 puts 0x34 at 8. The location sets begin at 12 and 162, and a base name follows two
  // locations of 1 + 64 bytes, at 130.
  EXPECT_EQ(bytes[5], 'a');
  EXPECT_EQ(bytes[8], 0x34);
  EXPECT_EQ(bytes[11], 0xBE);
  EXPECT_EQ(bytes[12 + 1], '/');
  EXPECT_EQ(bytes[162 + 130], 'L');
  EXPECT_EQ(bytes[312], 'k');
  EXPECT_EQ(bytes[344 + 5], 0x1E);
  ParamBlock q = decode_param_block(bytes);
  EXPECT_EQ(q.mode, 'a');
  EXPECT_EQ(q.purged_cutoff_date, 0xBEEF);
  EXPECT_EQ(q.target_locations.base_name, p.target_locations.base_name);
}

TEST(Entry, MissingParameterFileEndsWithNoticeAndColoursReset) {
  TempDir dir;
  MemoryPlatform platform;
  RunState r(platform);
  // The return value is 0 even though the run failed; the failure is told only by the outcome and
  // the end message.
  EXPECT_EQ(main_entry(r, {dir.str()}), 0);
  EXPECT_EQ(r.outcome, RunOutcome::fatal);
  EXPECT_EQ(r.end_message, msg::kWorkfileNotFound);
  for (uint8_t c : r.config().params.colours) EXPECT_EQ(c, 7);
  EXPECT_TRUE(platform.cursor_hidden);
}

TEST(Entry, WrongArgumentCountIsUsage) {
  MemoryPlatform platform;
  RunState r(platform);
  // Exactly one argument is accepted. Otherwise 2 is returned before the run starts, so the
  // outcome stays none.
  EXPECT_EQ(main_entry(r, {}), 2);
  EXPECT_EQ(main_entry(r, {"a", "b"}), 2);
  EXPECT_EQ(r.outcome, RunOutcome::none);
}

TEST(Entry, ShortParameterFileResetsColoursAndKeepsWhatWasRead) {
  TempDir dir;
  ParamBlock p = test::make_params(dir.str(), "LAW", 'r');
  // The encoder writes the whole block, so it gets a full-sized buffer, which is cut to 100 bytes
  // afterwards.
  std::vector<uint8_t> bytes(kParamBlockSize);
  encode_param_block(p, bytes.data());
  bytes.resize(100);
  test::write_file(dir / "VUK.RGD", bytes);
  MemoryPlatform platform;
  RunState r(platform);
  // The target locations lie beyond byte 100, so the new files of the run
  // go to the current directory: make that the temporary one.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  main_entry(r, {dir.str()});
  // Restored before the checks and before the temporary directory goes away, as the current
  // directory belongs to the whole process.
  std::filesystem::current_path(previous);
  // The mode, at byte 5, was read and is kept; the new key lies beyond the cut and stays zero.
  EXPECT_EQ(r.config().params.mode, 'r');
  for (uint8_t c : r.config().params.colours) EXPECT_EQ(c, 7);
  EXPECT_EQ(r.config().params.new_key[0], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "VUK.rg$"));
}

}  // namespace
}  // namespace vuk
