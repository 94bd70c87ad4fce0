/*
 * Turns the observer's calls into a report of one JSON object per line, and holds the functions
 * that turn the enums into the report's words. Text goes through a buffer into PATH.part, which
 * run_ended renames to PATH only once all of it is written and closed. Most calls write a line at
 * once; damage inside a text is held until text_met, and begin_file and restore_file store the
 * path that later lines need. So the order of calls matters: begin_file before its damage and
 * texts, restore_file before the outcome of its text. Texts lost to the output also get a digest
 * line, read back from the input text file whose path run_started stores.
 */
#include "report/report_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "text/codes.h"
#include "files/access_key.h"
#include "files/file_set.h"
#include "context/state.h"
#include "messages/messages.h"
#include "observer/report_schema.h"

namespace vuk {

namespace events = report::events;
namespace fields = report::fields;

// There is no default label, so a compiler can warn when a new kind lacks its word; the return
// after the switch serves only values outside the enum.
const char* damage_name(DamageKind k) {
  switch (k) {
    case DamageKind::stray_closer: return "stray_closer";
    case DamageKind::bracket_close: return "bracket_close";
    case DamageKind::brackets_open: return "brackets_open";
    case DamageKind::keywords: return "keywords";
    case DamageKind::bad_head_byte: return "bad_head_byte";
    case DamageKind::second_id: return "second_id";
    case DamageKind::head_cut_off: return "head_cut_off";
    case DamageKind::too_long: return "too_long";
    case DamageKind::ended_by_head: return "ended_by_head";
  }
  return "unknown";
}

// The words match the enumerators except new_slot, which is written as "new".
const char* placement_name(Placement p) {
  switch (p) {
    case Placement::new_slot: return "new";
    case Placement::became_current: return "became_current";
    case Placement::became_previous: return "became_previous";
    case Placement::older_copy: return "older_copy";
    case Placement::tempsaved: return "tempsaved";
    case Placement::damaged_repair_off: return "damaged_repair_off";
    case Placement::damaged_tool: return "damaged_tool";
    case Placement::no_id: return "no_id";
    case Placement::previous_cutoff: return "previous_cutoff";
    case Placement::purged_cutoff: return "purged_cutoff";
    case Placement::no_slot: return "no_slot";
    case Placement::head_unreadable: return "head_unreadable";
    case Placement::head_cut_off: return "head_cut_off";
  }
  return "unknown";
}

// Decides the "left_out" field and, in text_met, whether a digest line follows. An older copy
// counts as not left out, because better versions of the same id are held.
bool placement_leaves_out(Placement p) {
  switch (p) {
    case Placement::new_slot:
    case Placement::became_current:
    case Placement::became_previous:
    case Placement::older_copy:
    case Placement::tempsaved:
      return false;
    // A placement added later counts as left out until it is listed above, and because of this
    // default the compiler gives no warning.
    default:
      return true;
  }
}

const char* lost_why_name(LostWhy w) {
  switch (w) {
    case LostWhy::older_copy: return "older_copy";
    case LostWhy::set_aside: return "set_aside";
    case LostWhy::damaged_repair_off: return "damaged_repair_off";
    case LostWhy::damaged_tool: return "damaged_tool";
    case LostWhy::no_id: return "no_id";
    case LostWhy::no_slot: return "no_slot";
    case LostWhy::head_unreadable: return "head_unreadable";
    case LostWhy::head_cut_off: return "head_cut_off";
    case LostWhy::too_long: return "too_long";
    case LostWhy::head_beyond_repair: return "head_beyond_repair";
    case LostWhy::unreadable_head: return "unreadable_head";
    case LostWhy::newer_seen: return "newer_seen";
    case LostWhy::no_number: return "no_number";
    case LostWhy::head_too_long: return "head_too_long";
    case LostWhy::outside: return "outside";
  }
  return "unknown";
}

// These words are also among those of lost_why_name, so a reader can match a "not_restored" line
// with a "lost" line by the same reason.
const char* restore_miss_name(RestoreMiss m) {
  switch (m) {
    case RestoreMiss::unreadable_head: return "unreadable_head";
    case RestoreMiss::newer_seen: return "newer_seen";
    case RestoreMiss::no_number: return "no_number";
    case RestoreMiss::damaged_repair_off: return "damaged_repair_off";
    case RestoreMiss::damaged_tool: return "damaged_tool";
    case RestoreMiss::head_beyond_repair: return "head_beyond_repair";
    case RestoreMiss::head_too_long: return "head_too_long";
  }
  return "unknown";
}

namespace {

// Keeps the lines of a large textbase's id map to a bounded length.
constexpr size_t kIdPairsPerLine = 256;

const char* outcome_name(RunOutcome o) {
  switch (o) {
    case RunOutcome::none: return report::outcomes::none;
    case RunOutcome::completed: return report::outcomes::completed;
    case RunOutcome::fatal: return report::outcomes::fatal;
    case RunOutcome::declined: return report::outcomes::declined;
    case RunOutcome::escaped: return report::outcomes::escaped;
  }
  // Falls back to a word of the outcome vocabulary, not to "unknown" as the functions above do.
  return report::outcomes::none;
}

// The order of the tests decides: a text with both the purged and the previous flag is reported as
// "purged".
const char* kind_name(uint16_t flags) {
  if (flags & kFlagPurged) return "purged";
  if (flags & kFlagPreviousVersion) return "previous";
  return "current";
}

// Reads a fixed-size field that is padded with 0x00. A field filled to its last byte has no
// terminator, so the size also ends the loop.
std::string field_text(const uint8_t* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// Creates the partial file and hands its descriptor to the new writer. On failure it returns null
// with the reason in error. The partial name lies in the same directory as path, so the rename at
// the end stays within one directory.
std::unique_ptr<ReportWriter> ReportWriter::open(const std::string& path, std::string& error) {
  // A directory at the name would refuse the rename at the end (a link to
  // one would not: the rename replaces the link); better said before the
  // run than after it.
  struct stat st;
  // lstat looks at the name itself, so a link to a directory passes here. A name that does not
  // exist yet makes lstat fail and passes too.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = path + ": " + std::strerror(EISDIR);
    return nullptr;
  }
  std::string partial = path + ".part";
  // The report's own name for the time of the run: whatever stands there
  // (a leftover, a planted hard link, a FIFO) loses the name, and the
  // report is a new file, never one written through another name.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
    error = partial + ": " + std::strerror(errno);
    return nullptr;
  }
  int fd;
  do {
    // With O_EXCL, a name that reappears after the unlink above makes the open fail instead of
    // being written into.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = partial + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ReportWriter>(new ReportWriter(fd, path, partial));
}

// Takes over fd. The space reserved here covers all that damage() stores, as it stops adding at
// kDamageKept and clear() keeps the capacity.
ReportWriter::ReportWriter(int fd, std::string path, std::string partial)
    : fd_(fd), path_(std::move(path)), partial_(std::move(partial)) {
  open_damage_.reserve(kDamageKept);
}

// Only closes descriptors. Without a call to run_ended nothing is renamed, and the partial file
// stays under its own name. After run_ended fd_ is -1, so it is not closed twice.
ReportWriter::~ReportWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (input_fd_ >= 0) ::close(input_fd_);
}

// Writes an FNV-1a 64 digest of a stretch of the input text file as a line of its own, tied to the
// line before it by "at". It must be called between lines, not between begin and end_line. A
// digest that can't be had is left out without an error, since the report is still usable without
// it.
void ReportWriter::digest_line(int64_t at, uint32_t length) {
  // input_ is empty until run_started has stored the path.
  if (at < 0 || input_.empty()) return;
  // Opened at the first digest and then kept open for the later ones, until the destructor.
  if (input_fd_ < 0) input_fd_ = ::open(input_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (input_fd_ < 0) return;
  uint8_t chunk[4096];
  uint64_t h = kFnv64Start;
  uint32_t done = 0;
  while (done < length) {
    const size_t want = std::min<size_t>(sizeof chunk, length - done);
    // pread takes its own position, so the order in which stretches are asked for doesn't matter.
    // A length of 10,000 is read as 4,096, 4,096 and 1,808 bytes when no read falls short.
    const ssize_t got = ::pread(input_fd_, chunk, want, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    // At an error or an early end of the file no line is written, as a digest of fewer bytes than
    // "length" says would mislead.
    if (got <= 0) return;
    // The digest so far is passed back in as the start value, so the chunk borders don't affect
    // the result.
    h = fnv1a64(chunk, static_cast<size_t>(got), h);
    done += static_cast<uint32_t>(got);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  begin(events::digest);
  field(fields::at, at);
  field(fields::length, static_cast<int64_t>(length));
  field(fields::fnv1a64, hex);
  end_line();
}

// Goes on after short writes and interrupted calls until all n bytes are out. The first failure is
// kept in failed_, and from then on nothing more is written, so the file has no gap with later
// text behind it.
void ReportBuffer::write_out(const char* p, size_t n) {
  size_t done = 0;
  while (done < n && !failed_) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      // 0 stands for a write that returned 0 without an error, for which errno would have nothing
      // to say.
      error_ = w < 0 ? errno : 0;
      break;
    }
    done += static_cast<size_t>(w);
  }
}

void ReportWriter::flush() { out_.flush(); }

// Opens a line's object with its event name and leaves it open: the caller adds fields and must
// close it with end_line. first_key serves the first member after a brace, key the later ones.
void ReportWriter::begin(const char* event) {
  out_ += '{';
  first_key(fields::event);
  string_value(event);
}

// The newline marks the end of a record. string_value escapes newlines inside values, so a reader
// can split the report at them.
void ReportWriter::end_line() {
  out_.append("}\n", 2);
}


void ReportWriter::string_value(std::string_view v) {
  out_ += '"';
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\t': out_ += "\\t"; break;
      default:
        // Bytes of 0x80 and above stand for the characters U+0080 to
        // U+00FF, so that any path or message is valid JSON and maps back.
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out_ += hex;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

void ReportWriter::field(const char* k, const std::string& v) {
  key(k);
  string_value(v);
}

// A null pointer becomes a JSON null. This overload is also needed for string literals: without it
// they would convert to bool ahead of std::string.
void ReportWriter::field(const char* k, const char* v) {
  key(k);
  if (v) {
    string_value(v);
  } else {
    out_ += "null";
  }
}

// Callers cast their counters to int64_t to choose this overload over the one for bool.
void ReportWriter::field(const char* k, int64_t v) {
  key(k);
  append_number(v);
}

// Writes a bare number, also used for array elements that have no key. The longest int64_t takes
// 20 characters, and to_chars adds no terminator, hence the explicit length.
void ReportWriter::append_number(int64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, static_cast<size_t>(end - digits));
}

void ReportWriter::field(const char* k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
}

// Writes a packed date as year, month and day, with 0 as null for no date.
void ReportWriter::date_field(const char* k, uint16_t d) {
  key(k);
  if (d == 0) {
    out_ += "null";
    return;
  }
  // Seven bits of years since 1980, four of month, five of day: 0x5A2F gives 45, 1 and 15. Month
  // and day are not checked, but they can't pass 15 and 31, and the year can't pass 2107, so the
  // text is always 12 characters with its quotes.
  const unsigned year = 1980u + (d >> 9), month = (d >> 5) & 15u, day = d & 31u;
  const char text[12] = {'"',
                         static_cast<char>('0' + year / 1000),
                         static_cast<char>('0' + year / 100 % 10),
                         static_cast<char>('0' + year / 10 % 10),
                         static_cast<char>('0' + year % 10),
                         '-',
                         static_cast<char>('0' + month / 10),
                         static_cast<char>('0' + month % 10),
                         '-',
                         static_cast<char>('0' + day / 10),
                         static_cast<char>('0' + day % 10),
                         '"'};
  out_.append(text, sizeof text);
}

// Writes only the counters that are not 0. The link counters are fields of the line itself, since
// renumbering links is not a repair.
void ReportWriter::repairs_field(const RepairTally& t) {
  // Must name the same counters as the calls of one() below. One missing here would be lost when
  // it is the only repair; one missing below could leave an empty object.
  const bool any = t.bytes_replaced || t.groups_removed || t.groups_mended || t.brackets_mended || t.body_cut ||
                   t.keywords_cleaned || t.keywords_removed || t.head_cut || t.markers_added;
  if (t.links) field(fields::links, static_cast<int64_t>(t.links));
  if (t.links_zeroed) field(fields::links_zeroed, static_cast<int64_t>(t.links_zeroed));
  if (!any) return;
  key(fields::repairs);
  out_ += '{';
  bool first = true;
  // Places its own commas, because any of the counters may turn out to be the first one written.
  auto one = [&](const char* name, uint32_t v) {
    if (v == 0) return;
    if (!first) out_ += ',';
    first = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    append_number(v);
  };
  one(fields::bytes_replaced, t.bytes_replaced);
  one(fields::groups_removed, t.groups_removed);
  one(fields::groups_mended, t.groups_mended);
  one(fields::brackets_mended, t.brackets_mended);
  one(fields::body_cut, t.body_cut);
  one(fields::keywords_cleaned, t.keywords_cleaned);
  one(fields::keywords_removed, t.keywords_removed);
  one(fields::head_cut, t.head_cut);
  one(fields::markers_added, t.markers_added);
  out_ += '}';
}

void ReportWriter::run_started(const RunState& r) {
  // Tells run_ended that the run line exists.
  started_ = true;
  begin(events::run);
  field(fields::format, static_cast<int64_t>(report::kFormat));
  field(fields::argument, r.argument_directory);
  char cwd[4096];
  field(fields::cwd, getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string());
  field(fields::param_bytes, static_cast<int64_t>(r.param_file_bytes));
  const uint8_t given = r.config().params.mode;
  char mode[2] = {static_cast<char>(given), 0};
  // A mode other than the two known ones is shown as it is if printable, otherwise as "?".
  field(fields::mode, given == 'r' ? "r" : given == 'a' ? "a" : mode[0] >= 0x20 && mode[0] < 0x7F ? mode : "?");
  field(fields::regenerate, r.config().params.mode == 'r');
  const LocationSet* sets[2] = {&r.config().params.source_locations, &r.config().params.target_locations};
  const char* names[2] = {fields::input, fields::target};
  for (int i = 0; i < 2; ++i) {
    key(names[i]);
    out_ += '{';
    first_key(fields::text_dir);
    string_value(field_text(sets[i]->text_location.directory.data(), kLocationDirectorySize));
    field(fields::index_dir, field_text(sets[i]->index_location.directory.data(), kLocationDirectorySize));
    field(fields::base, base_name_of(sets[i]->base_name));
    out_ += '}';
  }
  // From here on digest_line can work. It has to be the same file that Pass 1 gives its positions
  // in.
  input_ = host_path(r.config().input_text_path);
  field(fields::input_text, input_);
  field(fields::backup, host_path(r.config().backup_path));
  date_field(fields::alt_cutoff, r.config().params.alt_cutoff_date);
  date_field(fields::purged_cutoff, r.config().params.purged_cutoff_date);
  field(fields::repair, r.config().params.repair_damaged != 0);
  // Says only whether the keys differ; the keys themselves stay out of the report.
  field(fields::keys_change, keys_differ(r.config().params.old_key, r.config().params.new_key));
  end_line();
}

void ReportWriter::message_fields(const char* message) {
  // A null message is written as null and not looked up. A message that is not in the table simply
  // gets no "problem" field.
  field(fields::message, message);
  // Every text the run shows is a row of the problem table; its name is what
  // a reader goes by.
  if (const ProblemRow* row = message ? find_problem(message) : nullptr) field(fields::problem, row->name);
}

void ReportWriter::notice(const char* message) {
  begin(events::notice);
  message_fields(message);
  end_line();
}

void ReportWriter::question(const char* message, bool answer) {
  begin(events::question);
  message_fields(message);
  // A stop signal ends the wait for an answer: the run stops there, and
  // whatever was read is no answer of the user's.
  field(fields::answer, stop_requested() ? report::answers::signal : answer ? report::answers::yes : report::answers::no);
  end_line();
}

void ReportWriter::summary_line(const char* line) {
  begin(events::summary_line);
  field(fields::line, line);
  end_line();
}

void ReportWriter::pass_started(int pass) {
  begin(events::pass);
  field(fields::pass, static_cast<int64_t>(pass));
  end_line();
}

void ReportWriter::begin_file(const std::string& host, char kind) {
  // Kept for damage lines outside a text, which name the file.
  file_ = host;
  tempsaved_file_ = kind != 0;
  // Damage of a text that got no text_met in the file before must not be counted against the first
  // text of this one.
  open_damage_.clear();
  open_damage_more_ = 0;
  begin(events::scan);
  field(fields::path, host);
  char k[2] = {kind, 0};
  field(fields::kind, kind != 0 ? k : "text");
  end_line();
}

void ReportWriter::tempsaved_not_scanned(const std::string& host, const char* why) {
  begin(events::tempsaved_not_scanned);
  field(fields::path, host);
  field(fields::why, why);
  end_line();
}

void ReportWriter::tempsaved_no_text(const std::string& host, int64_t bytes) {
  begin(events::tempsaved_no_text);
  field(fields::path, host);
  field(fields::bytes, bytes);
  end_line();
}

// Damage inside a text is collected for the "damage" list of its text line; damage outside gets a
// line at once. Past kDamageKept entries only the number grows, so a badly damaged text can't make
// its line endless.
void ReportWriter::damage(DamageKind kind, int64_t at, bool in_text) {
  if (in_text) {
    if (open_damage_.size() < kDamageKept) {
      open_damage_.emplace_back(kind, at);
    } else {
      ++open_damage_more_;
    }
    return;
  }
  begin(events::damage);
  field(fields::path, file_);
  field(fields::at, at);
  field(fields::kind, damage_name(kind));
  end_line();
}

void ReportWriter::text_met(int64_t at, const TextDescriptor& d, uint16_t old_id, uint32_t measured, Placement p,
                            uint16_t slot, const SlotRecord* held) {
  // A text line names no file: it is the one of the last "scan" line. Flags
  // that are false and empty lists are left out, which keeps the report of
  // a large textbase small.
  begin(events::text);
  if (tempsaved_file_) field(fields::tempsaved, true);
  field(fields::at, at);
  field(fields::length, static_cast<int64_t>(measured));
  field(fields::old_id, static_cast<int64_t>(old_id));
  field(fields::kind, kind_name(d.flags));
  if (d.flags & kFlagTool) field(fields::tool, true);
  date_field(fields::date, d.date());
  if (d.flags & kFlagDamaged) field(fields::damaged, true);
  if (!open_damage_.empty()) {
    key(fields::damage);
    out_ += '[';
    for (size_t i = 0; i < open_damage_.size(); ++i) {
      if (i) out_ += ',';
      out_ += '{';
      first_key(fields::kind);
      string_value(damage_name(open_damage_[i].first));
      field(fields::at, open_damage_[i].second);
      out_ += '}';
    }
    out_ += ']';
  }
  if (open_damage_more_) field(fields::damage_more, static_cast<int64_t>(open_damage_more_));
  // The list belongs to this text alone; the next one starts empty.
  open_damage_.clear();
  open_damage_more_ = 0;
  field(fields::fate, placement_name(p));
  field(fields::left_out, placement_leaves_out(p));
  // For the other placements the slot argument means nothing to a reader, so it is left out.
  if (p == Placement::new_slot || p == Placement::became_current || p == Placement::became_previous ||
      p == Placement::older_copy) {
    field(fields::slot, static_cast<int64_t>(slot));
  }
  end_line();
  // Positions in a tempsaved file don't apply to the input text file that digest_line reads, so
  // those texts get no digest here.
  if (placement_leaves_out(p) && !tempsaved_file_) digest_line(at, measured);
  // The lines below tell what the newcomer did to the slot. If it held current A and previous B
  // and the new text became current, the report gets "demoted" for A, then "set_aside" for B with
  // its digest. If the new text became previous, only B is reported, as A stays where it is.
  if (!held) return;
  // What the merge moved: a held current version demoted, a held previous one set aside.
  if (p == Placement::became_current) {
    if (!held->current.empty()) {
      begin(events::demoted);
      field(fields::at, static_cast<int64_t>(held->current.offset));
      field(fields::slot, static_cast<int64_t>(slot));
      end_line();
    }
  }
  if ((p == Placement::became_current || p == Placement::became_previous) && !held->previous.empty()) {
    begin(events::set_aside);
    field(fields::at, static_cast<int64_t>(held->previous.offset));
    field(fields::slot, static_cast<int64_t>(slot));
    end_line();
    digest_line(held->previous.offset, held->previous.length);
  }
}

// Writes the map as lists of [old, new] pairs, split over several lines: 600 ids give lines of
// 256, 256 and 88 pairs. An empty table gives no line at all.
void ReportWriter::ids_numbered(std::span<const uint16_t> id_table, std::span<const uint16_t> renumber_map) {
  // Old id to new id in slot order, as the renumbering will use them.
  size_t in_line = 0;
  for (uint16_t old_id : id_table) {
    if (old_id == 0) break;
    if (in_line == 0) {
      begin(events::ids);
      key(fields::map);
      out_ += '[';
    } else {
      out_ += ',';
    }
    out_ += '[';
    append_number(old_id);
    out_ += ',';
    // An old id beyond the end of the map is shown with new id 0, not read out of bounds.
    append_number(renumber_map.size() > old_id ? renumber_map[old_id] : 0);
    out_ += ']';
    if (++in_line == kIdPairsPerLine) {
      out_ += ']';
      end_line();
      in_line = 0;
    }
  }
  // Closes the last, partly filled line. After an exact multiple of 256 pairs the loop has already
  // closed it.
  if (in_line != 0) {
    out_ += ']';
    end_line();
  }
}

void ReportWriter::version_written(const TextDescriptor& d, int half, uint16_t new_id, int64_t out_offset,
                                   uint32_t out_length, const RepairTally& t) {
  begin(events::written);
  // The offset of the version in the input, the same value as "at" on its text line, so that a
  // reader can join the two.
  field(fields::at, static_cast<int64_t>(d.offset));
  field(fields::half, half == 0 ? "current" : "previous");
  field(fields::new_id, static_cast<int64_t>(new_id));
  field(fields::out_at, out_offset);
  field(fields::out_length, static_cast<int64_t>(out_length));
  if (d.flags & kFlagDamaged) field(fields::damaged, true);
  // A purged text that is written out is one brought back, hence "restored".
  if (d.flags & kFlagPurged) field(fields::restored, true);
  repairs_field(t);
  end_line();
}

void ReportWriter::version_dropped(const TextDescriptor& d, int half, uint16_t new_id) {
  begin(events::dropped);
  field(fields::at, static_cast<int64_t>(d.offset));
  field(fields::half, half == 0 ? "current" : "previous");
  field(fields::new_id, static_cast<int64_t>(new_id));
  field(fields::reason, "head_beyond_repair");
  end_line();
  // The version won't be in the output, so its input bytes are identified by a digest.
  digest_line(d.offset, d.length);
}

// Writes no line; the path goes into the "restored" or "not_restored" line that follows.
void ReportWriter::restore_file(const std::string& host) { restoring_ = host; }

void ReportWriter::tempsaved_restored(uint16_t id, uint32_t stamp, const std::string& written_as, uint32_t length,
                                      const RepairTally& t) {
  begin(events::restored);
  field(fields::path, restoring_);
  field(fields::old_id, static_cast<int64_t>(id));
  // The date is the upper half of the stamp: 0x5A2F1234 gives 0x5A2F.
  date_field(fields::date, static_cast<uint16_t>(stamp >> 16));
  field(fields::as, written_as);
  field(fields::length, static_cast<int64_t>(length));
  repairs_field(t);
  end_line();
}

void ReportWriter::tempsaved_missed(uint16_t id, RestoreMiss why) {
  begin(events::not_restored);
  field(fields::path, restoring_);
  field(fields::old_id, static_cast<int64_t>(id));
  field(fields::reason, restore_miss_name(why));
  // A text passed over for one as new or newer is not counted as left out, since that version of
  // its id was met.
  field(fields::left_out, why != RestoreMiss::newer_seen);
  end_line();
}

void ReportWriter::tempsaved_kept(const std::string& host, const std::string& kept_as) {
  begin(events::kept);
  field(fields::path, host);
  // When the file was not copied, "as" repeats its own path.
  field(fields::as, kept_as.empty() ? host : kept_as);
  end_line();
}

void ReportWriter::tempsaved_removed(const std::string& host, bool removed) {
  begin(events::removed);
  field(fields::path, host);
  field(fields::done, removed);
  end_line();
}

void ReportWriter::backup_made(const std::string& from, const std::string& to, bool done) {
  begin(events::backup);
  field(fields::from, from);
  field(fields::to, to);
  field(fields::done, done);
  end_line();
}

// Writes a "lost" line for whatever was added; a stretch outside every text first gets an
// "outside" line giving its place in the source file.
void ReportWriter::lost_added(const std::string& lof_host, int64_t lof_at, int64_t length,
                              const std::string& from_host, int64_t from_at, LostWhy why, uint16_t old_id,
                              uint64_t digest) {
  if (why == LostWhy::outside) {
    begin(events::outside);
    field(fields::path, from_host);
    field(fields::at, from_at);
    field(fields::length, length);
    end_line();
  }
  char hex[17];
  // The same 16 digits with leading zeros as in digest_line, so the two kinds of line can be
  // compared as text.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  begin(events::lost);
  field(fields::file, lof_host);
  field(fields::at, lof_at);
  field(fields::length, length);
  field(fields::from, from_host);
  field(fields::from_at, from_at);
  field(fields::why, lost_why_name(why));
  field(fields::old_id, static_cast<int64_t>(old_id));
  field(fields::fnv1a64, hex);
  end_line();
}

void ReportWriter::lost_found_done(const std::string& lof_host, uint32_t texts, uint32_t stretches, int64_t bytes) {
  begin(events::lost_found);
  field(fields::file, lof_host);
  field(fields::texts, static_cast<int64_t>(texts));
  field(fields::stretches, static_cast<int64_t>(stretches));
  field(fields::bytes, bytes);
  end_line();
}

void ReportWriter::fatal(const Io& io, const char* message) {
  // Only the first fatal error is reported; a later one may just be a consequence of it.
  if (fatal_seen_) return;
  fatal_seen_ = true;
  begin(events::fatal);
  message_fields(message);
  const FileFailure& f = io.files.last_failure();
  // Without a failed call on record the error did not come from the file layer, and the line has
  // no "failure" object.
  if (f.call) {
    key(fields::failure);
    out_ += '{';
    first_key(fields::call);
    string_value(f.call);
    field(fields::path, f.path);
    field(fields::error_number, static_cast<int64_t>(f.error));
    // An error number of 0 means that the call moved fewer bytes than asked without setting errno.
    field(fields::error, f.error != 0 ? std::strerror(f.error) : "fell short");
    out_ += '}';
  }
  end_line();
}

// Writes the end line, then completes the file in a fixed order: flush, close, rename. Each step
// runs its checks before the next can make a broken report look whole.
void ReportWriter::run_ended(const RunState& r) {
  if (finished_) return;
  // A run that stopped before run_started still gets a run line, holding only what is known
  // without the parameter block. It then stands after any lines already written.
  if (!started_) {
    begin(events::run);
    field(fields::format, static_cast<int64_t>(report::kFormat));
    field(fields::argument, r.argument_directory);
    field(fields::param_bytes, static_cast<int64_t>(r.param_file_bytes));
    end_line();
  }
  begin(events::end);
  field(fields::outcome, outcome_name(r.outcome));
  message_fields(r.end_message.c_str());
  // True only for a run that was escaped while a stop signal was pending, which tells it from a
  // user's own escape.
  field(fields::signal, r.outcome == RunOutcome::escaped && stop_requested());
  key(fields::counts);
  out_ += '{';
  first_key(fields::texts);
  // The scan's count of texts includes the tools, so they are taken off here: 10 texts of which 3
  // are tools are reported as 7 and 3.
  append_number(r.scan_shown.texts - r.scan_shown.tools);
  field(fields::tools, static_cast<int64_t>(r.scan_shown.tools));
  field(fields::damaged, static_cast<int64_t>(r.scan_shown.damaged));
  field(fields::purged_restored, static_cast<int64_t>(r.index_shown.purged_restored));
  field(fields::tools_restored, static_cast<int64_t>(r.index_shown.tools_restored));
  field(fields::damaged_repaired, static_cast<int64_t>(r.index_shown.damaged_repaired));
  out_ += '}';
  end_line();
  // Has to come before the close, and before the test for failed writes, because the last lines
  // may still be in the buffer.
  flush();
  // Not flushed to the disk: the report is an account of the run, and the
  // run's own files are flushed where it matters.
  // close can tell of a write the file system could not keep after all.
  const bool closed = ::close(fd_) == 0 || errno == EINTR;
  // Saved at once, as later calls may change errno.
  const int close_error = errno;
  fd_ = -1;
  // The earliest failure is the one reported, and the rename is tried only when writing and
  // closing both succeeded. Until then an older report at path_ stays untouched.
  if (write_failed_) {
    failure_ = partial_ + ": " + (write_error_ != 0 ? std::strerror(write_error_) : "a write fell short");
  } else if (!closed) {
    failure_ = partial_ + ": " + std::strerror(close_error);
  } else if (::rename(partial_.c_str(), path_.c_str()) != 0) {
    failure_ = path_ + ": " + std::strerror(errno);
  }
  // A report cut short is no account of the run: none is left.
  if (!failure_.empty()) ::unlink(partial_.c_str());
  finished_ = failure_.empty();
}

}  // namespace vuk
