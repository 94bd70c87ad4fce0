// A thread of the file layer's own that moves bytes between buffers and
// files while the run goes on: the reads and writes posted to it run one at
// a time, in the order posted. It makes no decision: what a transfer is
// allowed to do (its count, its faults) and what its result means are the
// layer's, in the thread that posts and waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vuk {

// Calls step(done) for the rest of a transfer, from byte done on, until want
// bytes went, the end of the file, or an error (its errno kept in error);
// an interrupted call is made again. Returns the bytes transferred.
template <class Step>
size_t transfer(size_t want, int& error, Step step) {
  size_t done = 0;
  while (done < want) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

class TransferThread {
 public:
  struct Transfer {
    bool write = false;
    int fd = -1;
    uint8_t* buffer = nullptr;
    size_t count = 0;
    int64_t offset = 0;
    // Filled in by the thread: the bytes moved (fewer at the end of the file
    // or on an error) and the error, 0 for none.
    size_t done = 0;
    int error = 0;
    // A read's own work on the bytes it brought, made where the read was
    // made once it has ended: after(buffer, done, context).
    void (*after)(const uint8_t* bytes, size_t count, void* context) = nullptr;
    void* context = nullptr;
  };

  // Makes t at once, in the caller's thread: whole, or up to the end of the
  // file or an error (done and error filled in), and then a read's after.
  // The thread makes each transfer posted so.
  static void make(Transfer& t);

  // A thread that takes no signal (the stop signals go to the thread of
  // the run), or null when none can be started.
  static std::unique_ptr<TransferThread> start();
  // The processors this process may run on (1 when that cannot be told).
  static int processors();
  ~TransferThread();  // waits for what was posted, then ends the thread
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  // The number that wait takes for this transfer.
  uint64_t post(const Transfer& t);
  // The transfer posted under ticket once it has ended; each ticket is
  // waited for once.
  Transfer wait(uint64_t ticket);
  // Returns once every transfer posted has ended.
  void drain();

 private:
  TransferThread() = default;
  void work();

  struct Slot {
    Transfer t;
    bool ended = false;
    bool taken = false;
  };
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable ended_;
  std::deque<Slot> slots_;  // slots_[0] is ticket first_
  uint64_t first_ = 0;
  size_t next_ = 0;  // index in slots_ of the next transfer to make
  bool stopping_ = false;
  // Tickets below these have been posted and have ended (transfers end in
  // the order posted), read without the lock by the one who waits a little
  // before it sleeps.
  std::atomic<uint64_t> posted_count_{0};
  std::atomic<uint64_t> ended_count_{0};
  std::atomic<bool> stop_asked_{false};
  std::thread thread_;
};

}  // namespace vuk
