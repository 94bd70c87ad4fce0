// The run's report: JSON Lines, one object per line, written as the run goes
// into a file beside the one asked for and renamed into place when the run
// ends, however it ends. Memory stays flat: lines go out through one small
// buffer, and nothing of a text is kept once its line is written.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observer/observer.h"

namespace vuk {

// The name a damage kind has in the report.
const char* damage_name(DamageKind k);

// The bytes of the report on their way to its file: appended into one
// fixed buffer, written out whenever it fills.
class ReportBuffer {
 public:
  static constexpr size_t kSize = 1 << 16;
  ReportBuffer(int& fd, bool& failed, int& error) : fd_(fd), failed_(failed), error_(error) {}
  void append(const char* p, size_t n) {
    if (used_ + n > kSize) {
      flush();
      if (n > kSize) return write_out(p, n);
    }
    std::memcpy(bytes_ + used_, p, n);
    used_ += n;
  }
  ReportBuffer& operator+=(char c) {
    if (used_ == kSize) flush();
    bytes_[used_++] = c;
    return *this;
  }
  ReportBuffer& operator+=(const char* s) {
    append(s, std::char_traits<char>::length(s));
    return *this;
  }
  ReportBuffer& operator+=(const std::string& s) {
    append(s.data(), s.size());
    return *this;
  }
  void flush() {
    write_out(bytes_, used_);
    used_ = 0;
  }

 private:
  void write_out(const char* p, size_t n);
  int& fd_;
  bool& failed_;
  int& error_;
  size_t used_ = 0;
  char bytes_[kSize];
};

class ReportWriter final : public RunObserver {
 public:
  // Opens the partial report beside path; nullptr (and why in `error`) when
  // it cannot be created.
  static std::unique_ptr<ReportWriter> open(const std::string& path, std::string& error);
  ~ReportWriter() override;

  void run_started(const RunState& r) override;
  void notice(const char* message) override;
  void question(const char* message, bool answer) override;
  void summary_line(const char* line) override;
  void pass_started(int pass) override;
  void begin_file(const std::string& host, char tempsaved_kind) override;
  void tempsaved_not_scanned(const std::string& host, const char* why) override;
  void tempsaved_no_text(const std::string& host, int64_t bytes) override;
  void damage(DamageKind kind, int64_t at, bool in_text) override;
  void text_met(int64_t at, const TextDescriptor& d, uint16_t old_id, uint32_t measured, Placement p, uint16_t slot,
                const SlotRecord* held) override;
  void ids_numbered(std::span<const uint16_t> id_table, std::span<const uint16_t> renumber_map) override;
  void version_written(const TextDescriptor& d, int half, uint16_t new_id, int64_t out_offset, uint32_t out_length,
                       const RepairTally& t) override;
  void version_dropped(const TextDescriptor& d, int half, uint16_t new_id) override;
  void restore_file(const std::string& host) override;
  void tempsaved_restored(uint16_t id, uint32_t stamp, const std::string& written_as, uint32_t length,
                          const RepairTally& t) override;
  void tempsaved_missed(uint16_t id, RestoreMiss why) override;
  void tempsaved_kept(const std::string& host, const std::string& kept_as) override;
  void tempsaved_removed(const std::string& host, bool removed) override;
  void backup_made(const std::string& from, const std::string& to, bool done) override;
  void lost_added(const std::string& lof_host, int64_t lof_at, int64_t length, const std::string& from_host,
                  int64_t from_at, LostWhy why, uint16_t old_id, uint64_t digest) override;
  void lost_found_done(const std::string& lof_host, uint32_t texts, uint32_t stretches, int64_t bytes) override;
  void fatal(const Io& io, const char* message) override;
  void run_ended(const RunState& r) override;

  // True once the report is complete and in place.
  bool finished() const { return finished_; }
  // After run_ended, when the report could not be written in full or put
  // in place: the name and the system's error ("PATH: No space left on
  // device"). The partial file is removed then; no report is left.
  const std::string& failure() const { return failure_; }

 private:
  ReportWriter(int fd, std::string path, std::string partial);
  // A line begins with {"event":"NAME" and ends with }\n.
  void begin(const char* event);
  void end_line();
  void key(const char* k) {
    out_ += ',';
    first_key(k);
  }
  // The first key of an object, after its opening brace.
  void first_key(const char* k) {
    out_ += '"';
    out_.append(k, std::char_traits<char>::length(k));
    out_.append("\":", 2);
  }
  void field(const char* k, const std::string& v);
  void field(const char* k, const char* v);
  void field(const char* k, int64_t v);
  void field(const char* k, bool v);
  void date_field(const char* k, uint16_t dos_date);
  // "message", and "problem" when the message is one of the problem table's.
  void message_fields(const char* message);
  void repairs_field(const RepairTally& t);
  // A "digest" line for the left-out text of the input text file at `at`
  // (its `length` bytes read again from the file): what a rescue checks the
  // bytes it finds there against. Nothing when they cannot be read.
  void digest_line(int64_t at, uint32_t length);
  void string_value(std::string_view v);
  void append_number(int64_t v);
  void flush();

  int fd_;
  std::string path_;
  std::string partial_;
  bool write_failed_ = false;
  int write_error_ = 0;  // errno of the write that failed; 0 when it wrote nothing
  std::string failure_;
  ReportBuffer out_{fd_, write_failed_, write_error_};
  bool started_ = false;
  bool finished_ = false;
  bool fatal_seen_ = false;
  std::string file_;     // the file being scanned
  std::string input_;    // the input text file (host path), and a handle of it once a digest needs it
  int input_fd_ = -1;
  bool tempsaved_file_ = false;
  std::string restoring_;  // the tempsaved file being restored
  // Damage of the text now open, up to kDamageKept notes.
  static constexpr size_t kDamageKept = 16;
  std::vector<std::pair<DamageKind, int64_t>> open_damage_;
  size_t open_damage_more_ = 0;
};

}  // namespace vuk
