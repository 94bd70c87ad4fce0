#include "host/transfer_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace vuk {

namespace {

// A thread that waits for the other one first looks for a while before it
// sleeps: a transfer takes tens to hundreds of microseconds, and a thread
// woken from sleep on a virtual machine can take about as long to run
// again (a regeneration whose threads slept at once took half as long again
// as one without them). The file layer starts the threads only where each
// has a processor to look on.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(200);

// Looks until done() or the while is over; whether done.
template <class Done>
bool look_a_while(Done done) {
  const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
  for (int k = 0;; ++k) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((k & 63) == 63 && std::chrono::steady_clock::now() >= until) return done();
  }
}

}  // namespace

void TransferThread::make(Transfer& t) {
  t.done = transfer(t.count, t.error, [&](size_t d) {
    const off_t at = static_cast<off_t>(t.offset + static_cast<int64_t>(d));
    return t.write ? ::pwrite(t.fd, t.buffer + d, t.count - d, at) : ::pread(t.fd, t.buffer + d, t.count - d, at);
  });
  if (!t.write && t.after) t.after(t.buffer, t.done, t.context);
}

int TransferThread::processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::unique_ptr<TransferThread> TransferThread::start() {
  std::unique_ptr<TransferThread> t(new TransferThread);
  // The thread is born with every signal blocked, so that Ctrl-C and the
  // other stop signals reach the thread that polls for them.
  sigset_t all, old;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return nullptr;
  try {
    t->thread_ = std::thread([p = t.get()] { p->work(); });
  } catch (const std::system_error&) {
    t.reset();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

TransferThread::~TransferThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_asked_.store(true, std::memory_order_release);
  }
  posted_.notify_all();
  if (thread_.joinable()) thread_.join();  // not, where it could not be started
}

uint64_t TransferThread::post(const Transfer& t) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(Slot{t});
    ticket = first_ + slots_.size() - 1;
    posted_count_.store(ticket + 1, std::memory_order_release);
  }
  posted_.notify_one();
  return ticket;
}

TransferThread::Transfer TransferThread::wait(uint64_t ticket) {
  look_a_while([&] { return ended_count_.load(std::memory_order_acquire) > ticket; });
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t i = static_cast<size_t>(ticket - first_);
  ended_.wait(lock, [&] { return slots_[i].ended; });
  Slot& s = slots_[i];
  s.taken = true;
  const Transfer t = s.t;
  while (!slots_.empty() && slots_.front().taken) {
    slots_.pop_front();
    ++first_;
    --next_;
  }
  return t;
}

void TransferThread::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return next_ == slots_.size(); });
}

void TransferThread::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_ && next_ == slots_.size()) {
      const uint64_t made = first_ + next_;
      lock.unlock();
      look_a_while([&] {
        return posted_count_.load(std::memory_order_acquire) > made || stop_asked_.load(std::memory_order_acquire);
      });
      lock.lock();
    }
    posted_.wait(lock, [&] { return stopping_ || next_ < slots_.size(); });
    if (next_ == slots_.size()) return;  // stopping, and nothing left to make
    Transfer t = slots_[next_].t;
    lock.unlock();
    make(t);
    lock.lock();
    // Slots before next_ are never removed while it is made: wait removes
    // only ended ones.
    slots_[next_].t = t;
    slots_[next_].ended = true;
    ++next_;
    ended_count_.store(first_ + next_, std::memory_order_release);
    ended_.notify_all();
  }
}

}  // namespace vuk
