// The run-time state: one instance per run, so that a test can start each
// case from a fresh one.
#pragma once

#include <array>
#include <iterator>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/platform.h"
#include "context/config.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "observer/observer.h"

namespace vuk {

// How a run ended.
enum class RunOutcome {
  none,
  completed,    // the run sequence went through to its end
  fatal,        // fatal_error: end_message holds the notice
  declined,     // the answer no to a question that asked whether to go on
  escaped,      // Esc during a pass, or a signal
};

// Allocations the system names; tests make any of them fail.
enum class AllocSite {
  record_buffer,
  id_table,
  id_map,
  pass1_chunk,
  keyword_node,
  key_load_chunk,
  key_write_buffer,
  workfile_chunk,
  staging,
  head_buffer,
  read_cache,
  tempsaved_table,
  write_behind,
  link_places,
  lost_found,
  read_ahead,
};

// Every named allocation, and whether a run goes on without it (more
// slowly, the same bytes written) or ends with the memory notice. The
// allocation sweeps of the tests walk this list.
struct AllocSiteRow {
  AllocSite site;
  const char* name;
  bool optional;
};
inline constexpr AllocSiteRow kAllocSites[] = {
    {AllocSite::record_buffer, "record_buffer", false}, {AllocSite::id_table, "id_table", false},
    {AllocSite::id_map, "id_map", true},                {AllocSite::pass1_chunk, "pass1_chunk", false},
    {AllocSite::keyword_node, "keyword_node", false},   {AllocSite::key_load_chunk, "key_load_chunk", false},
    {AllocSite::key_write_buffer, "key_write_buffer", false},
    {AllocSite::workfile_chunk, "workfile_chunk", false},
    {AllocSite::staging, "staging", false},             {AllocSite::head_buffer, "head_buffer", false},
    {AllocSite::read_cache, "read_cache", true},        {AllocSite::tempsaved_table, "tempsaved_table", false},
    {AllocSite::write_behind, "write_behind", true},    {AllocSite::link_places, "link_places", true},
    {AllocSite::lost_found, "lost_found", false},       {AllocSite::read_ahead, "read_ahead", true},
};
static_assert(std::size(kAllocSites) == static_cast<size_t>(AllocSite::read_ahead) + 1);

// Keyword bytes hashed as they are (FNV-1a), for lookups by std::string_view
// as well as by std::string.
struct KeywordHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Keyword bytes to keyword id.
using KeywordTable = std::unordered_map<std::string, uint16_t, KeywordHash, std::equal_to<>>;

// The keyword dictionary of one run, keyword text to keyword id, from entry
// to the end of Pass 2. Its operations are those of keywords/dictionary.h.
struct KeywordDictionary {
  KeywordTable table;
  // New keywords not yet in the file, in the order they were added. The
  // texts are the keys of the table's nodes, which stay put until release.
  std::vector<const std::string*> queue;
  // The id the next new keyword gets; while the dictionary agrees with the
  // file, next_keyword_id * 4 is the length of .KEY.
  uint16_t next_keyword_id = 6;
  // Keywords held.
  size_t size() const { return table.size(); }
  // Drops every keyword and the queue; next_keyword_id keeps its value.
  void clear() {
    queue.clear();
    table.clear();
  }
};

// Thrown by end_run to unwind to the entry point; nothing else catches it.
struct RunEnded {};

// The lost-and-found of a run: what it leaves out for what it is, noted
// where the decision is made and copied into NAME.LOF (in the target's text
// directory) before the finish, through files/lost_found.h. A few thousand
// notes are held at a time; more are added to the file as they come.
struct LostNote {
  int64_t at;       // in the file it comes from
  int64_t length;   // -1: up to the end of that file
  uint16_t old_id;  // 0: none
  uint16_t source;  // index in LostFound::sources
  LostWhy why;
};
struct LostFound {
  static constexpr size_t kNotesHeld = 4096;
  std::vector<LostNote> notes;
  std::vector<std::string> sources;  // DOS names of the files the notes come from
  std::string path;                  // DOS name of NAME.LOF once this run has opened it
  // NAME.LOM beside it, made by this run before its first byte is added: its
  // length before the run (see files/lost_found.h). Empty once removed.
  std::string marks_path;
  // Its length before this run added to it (0 for one this run made); -1 while nothing was added.
  int64_t start_length = -1;
  bool created = false;
  // Set where the run's result is committed: from then on nothing added is taken back.
  bool settled = false;
  uint32_t texts = 0;
  uint32_t stretches = 0;
  int64_t bytes = 0;
};

// What a run touches: the file layer, the screen (its Screen part, which
// the boxes and the progress box take) with the observer, and the ways out
// of context/end.h with what they undo or settle on the way: the workfile,
// an append's target files and marks, what the run added to the
// lost-and-found, and how the run ended. A function that takes an Io, not
// the RunState, touches nothing else of the run.
struct Io : Screen {
  Io(Platform& p, const std::array<uint8_t, kColourCount>& colours) : Screen(p, colours) {}
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  FileLayer files;
  // Tests: returns true to make that allocation fail.
  std::function<bool(AllocSite)> fail_alloc;

  // Set by the run sequence while its workfile stands: closes it and, when
  // this run made it, removes it. The way out calls it before the locks go.
  std::function<void()> drop_workfile;

  // Append: lengths of the target files at the start, for the roll-back
  // of a run that ends early. -1 where a file was not measured.
  struct AppendMark {
    std::string path;
    int64_t length = -1;
  };
  std::vector<AppendMark> append_marks;
  // The marks file this run made beside the target's text file, and that
  // directory (DOS form): the marks above on the disk, for the next run to
  // cut the files back to should this one die. Empty once it is removed,
  // and while this run has made none (a marks file another run left is
  // never removed through these).
  std::string append_marks_path;
  std::string append_marks_dir;

  LostFound lost;

  // How the run ended.
  RunOutcome outcome = RunOutcome::none;
  std::string end_message;
};

// True when the allocation may go ahead (no injected failure).
inline bool alloc_allowed(Io& r, AllocSite site) { return !r.fail_alloc || !r.fail_alloc(site); }

// Where the windows of Pass 1 are walked ahead as bodies (their stretches
// from stop to stop, which the scan then takes whole): automatic, on the
// file layer's lanes for reads as each is read, where it has two or more;
// on_thread wherever it reads ahead; at_once in the run's thread after
// each read; off. The texts found are the same every way.
enum class PreWalk { automatic, on_thread, at_once, off };

// The run: what it touches (its Io part), what it is told (its config), and
// what belongs to the whole of it (the record buffer, the header of the
// files it writes, the keyword dictionary until the end of Pass 2, the
// state of the finish).
struct RunState : Io {
  explicit RunState(Platform& p) : Io(p, config_.params.colours) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Tests: the copy stamp of mode 'r' instead of a drawn one, so that two
  // runs over the same input give the same bytes.
  std::optional<uint32_t> copy_stamp_override;
  // Tests: how Pass 1's windows are walked ahead.
  PreWalk prewalk = PreWalk::automatic;
  // Opens made before the finish began (the finish passes over failed opens).
  long opens_before_finish = -1;
  // The observer (in the Screen part) is told of every decision when set (a
  // report was asked for); tally is then the observer's, and the repairs and
  // links of the version being rebuilt are counted into it.
  RepairTally* tally = nullptr;
  // Bytes the parameter file held (-1: not read).
  long param_file_bytes = -1;

  // The directory the command line named, as given.
  std::string argument_directory;
  // What the run is told; set once, at entry (tests: once, before the run).
  const RunConfig& config() const { return config_; }
  void configure(RunConfig config) { config_ = std::move(config); }

  // Shared by the passes: kRecordBufferSize bytes plus kRecordBufferSlack.
  std::vector<uint8_t> record_buffer;

  // The header of every file the run writes (with each file's type word):
  // the target's base name and, in mode 'r', the copy stamp drawn at entry;
  // an append takes the target text file's header.
  FileHeader header_template;

  // Keyword dictionary (until the end of Pass 2).
  KeywordDictionary keywords;

  // Tempsaved numbers handed out by the restore.
  uint16_t tempsaved_number = 0;
  // Set when this run completes the finish of one stopped inside it.
  bool completing_finish = false;
  // Mode 'r' into another directory whose source text directory cannot be
  // written: the finish leaves the input textbase as it is, without a backup.
  bool source_dir_read_only = false;

  bool regenerating() const { return config_.regenerating(); }
  uint8_t* buffer() { return record_buffer.data(); }

 private:
  // The screen's colours are those of its parameter block, from the start.
  RunConfig config_;
};

}  // namespace vuk
