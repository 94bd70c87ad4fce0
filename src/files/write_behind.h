// Appends to a file through a buffer, so that many small records cost one
// write. The bytes and their order are those of writing each record at
// once; a short write of the buffer ends the run as any short write does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <deque>
#include <vector>

namespace vuk {

struct RunState;

class WriteBehind {
 public:
  // Appends at `position`, the file's current end.
  // overlapped: where the file layer can (FileLayer::overlaps) and the
  // other buffers can be had, a full buffer is written while the next fills;
  // the bytes, their places, the count of writes and where the handle
  // stands after flush are those of writing each buffer at once.
  WriteBehind(RunState& r, int handle, int64_t position, size_t capacity, bool overlapped = false);
  // A write still on its way is waited for, never taken for written: the
  // run is being left, or flush has settled it already.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // From now on, every `bytes` written start their way to the disk at once
  // (the finish flushes the new files and then waits for less).
  void start_writeback_every(int64_t bytes) { writeback_every_ = bytes; }

  // The file position at which the next appended byte will stand.
  int64_t position() const { return position_; }
  // Whether appends are gathered (false: each is a write of its own).
  bool buffered() const { return capacity_ != 0; }
  void append(const void* data, size_t count);
  // Writes what is held; the pass calls it before it closes the file or
  // ends the run on purpose, so that nothing appended is lost. Returns once
  // it is written; a short write ends the run.
  void flush();
  // Sends what is held on its way, as flush writes it, without waiting for
  // an overlapped write to end (flush waits); the same as flush otherwise.
  void send();

 private:
  void wrote(size_t count);
  // Waits for every overlapped write on its way; a short one ends the run.
  void settle();
  // Waits for the oldest write on its way; a short one ends the run.
  void settle_one();
  RunState& r_;
  int handle_;
  int64_t position_;
  std::vector<uint8_t> held_;
  size_t capacity_;
  int64_t writeback_every_ = 0;
  int64_t unsynced_ = 0;
  // Overlapped: the buffers being written with their writes, and those free.
  bool overlapped_ = false;
  int64_t held_at_ = 0;  // file position of held_[0]
  struct InFlight {
    std::vector<uint8_t> bytes;
    uint64_t ticket = 0;
  };
  std::deque<InFlight> in_flight_;  // in the order written
  std::vector<std::vector<uint8_t>> spare_;
};

// Starts what has been written to each of the open files on its way to the
// disk, without waiting: a pass calls it for the files it is done with, so
// that the finish's flush of the new set finds little left to wait for.
void start_writeback_of(RunState& r, std::initializer_list<int> handles);

}  // namespace vuk
