/*
 * Carries out file work through system calls: a typical operation maps its DOS-form name to a host
 * path, lets the injected faults refuse it, makes the call and notes a failure in failure_.
 * Descriptors from open and create_new pass through adopt, which fills the tables of positions and
 * paths, indexed by descriptor number, that reads, writes, seeks and failure notes use later. A
 * transfer begun with start_read_at or start_write_at goes to a transfer thread or is made at
 * once, and leaves a record in started_ until finish or abandon takes it out. Locks sit on
 * descriptors of their own, so closing the files leaves them held.
 */
#include "host/file_layer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstdio>

namespace vuk {

// The call name is kept as a bare pointer, so callers pass string literals, which outlive the
// record. An error of 0 means that no errno stands behind the failure, as with an injected fault.
void FileLayer::failed(const char* call, const std::string& host, int error) {
  failure_.call = call;
  failure_.path = host;
  failure_.error = error;
}

// The range test must come before the index: -1 turns into a huge size_t, and a handle never
// adopted may lie past the table. Such a handle is noted with an empty path.
void FileLayer::failed_on(const char* call, int handle, int error) {
  size_t i = static_cast<size_t>(handle);
  failed(call, handle >= 0 && i < handle_paths_.size() ? handle_paths_[i] : std::string(), error);
}

// The count rises before the test, and only an exact match fails: with fail_open_at 3 the third
// open fails and the fourth goes on. The callback is not asked about an open that the count has
// already failed.
bool FileLayer::open_faulted(const std::string& host, OpenMode mode, const char* call) {
  ++opens;
  if ((faults.fail_open_at != 0 && opens == faults.fail_open_at) || (faults.fail_open_if && faults.fail_open_if(host, mode))) {
    failed(call, host, 0);
    return true;
  }
  return false;
}

// The checks after the open look at the descriptor, not at the name, so they hold for the very
// file that will be used even if the name is moved meanwhile. A way out with -1 after a successful
// open closes the descriptor first, since only adopt makes it known to close_all.
int FileLayer::open(const std::string& dos_name, OpenMode mode) {
  std::string host = host_path(dos_name);
  const char* call = mode == OpenMode::create ? "create" : "open";
  if (open_faulted(host, mode, call)) return -1;
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes;
  // only regular files are kept open, and they ignore it.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case OpenMode::read_only: flags |= O_RDONLY; break;
    case OpenMode::write_only: flags |= O_WRONLY; break;
    case OpenMode::read_write: flags |= O_RDWR; break;
    case OpenMode::add_to: flags |= O_RDWR | O_NOFOLLOW; break;
    // A file the run creates is never reached through a symbolic link: one
    // planted at its name would have the run fill a file outside the
    // textbase. It is emptied only below, once it is known to be a file of
    // this name alone.
    case OpenMode::create: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
  }
  // The flags are a parameter because a create may have to open a second time with O_EXCL added.
  // An open broken off by a signal is simply made again.
  auto open_host = [&](int with) {
    int got;
    do {
      got = ::open(host.c_str(), with, 0666);
    } while (got < 0 && errno == EINTR);
    return got;
  };
  int fd = open_host(flags);
  if (fd < 0) {
    failed(call, host, errno);
    return -1;
  }
  // A directory, FIFO, device or socket is no textbase file.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // The failure is noted before the descriptor is closed, because close may overwrite errno.
    failed("fstat", host, errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // The open itself succeeded, so errno says nothing here and an error is chosen. A directory
    // gets this far only when opened for reading; open refuses one for writing.
    failed(call, host, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    return -1;
  }
  if (mode == OpenMode::add_to && st.st_nlink > 1) {
    // A hard link planted here: what the run adds would go into that file.
    failed(call, host, EMLINK);
    ::close(fd);
    return -1;
  }
  if (mode == OpenMode::create) {
    if (st.st_nlink > 1) {
      // A second name of another file (a hard link planted here, or the old
      // text file's name beside its backup): emptying it would empty that
      // file. The name is taken from it, and a new file made under it.
      ::close(fd);
      // ENOENT is accepted: the name is gone already, which is the state wanted.
      if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
        failed("unlink", host, errno);
        return -1;
      }
      // O_EXCL makes the open fail if something took the name after the unlink, instead of opening
      // it. The file made here is new and empty, so it needs no truncation.
      fd = open_host(flags | O_EXCL);
      if (fd < 0) {
        failed(call, host, errno);
        return -1;
      }
    } else if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
      failed("ftruncate", host, errno);
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return adopt(fd, host);
}

// Both tables grow to the descriptor number: descriptor 7 needs eight entries. The system reuses
// numbers, so the position and path left by an earlier file are overwritten here. A failure noted
// before is cleared.
int FileLayer::adopt(int fd, const std::string& host) {
  open_handles_.push_back(fd);
  // A fresh descriptor stands at offset 0, so the position is known without asking the system.
  position(fd) = 0;
  if (static_cast<size_t>(fd) >= handle_paths_.size()) handle_paths_.resize(static_cast<size_t>(fd) + 1);
  handle_paths_[static_cast<size_t>(fd)] = host;
  failure_.call = nullptr;
  return fd;
}

// O_CREAT with O_EXCL refuses a name that exists in whatever form, so the file behind the
// descriptor is one just made. The checks of kind, link count and size that open makes have
// nothing to find here.
int FileLayer::create_new(const std::string& dos_name, unsigned permissions) {
  const std::string host = host_path(dos_name);
  if (open_faulted(host, OpenMode::create, "create")) return -1;
  int fd;
  do {
    fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    failed("create", host, errno);
    return -1;
  }
  return adopt(fd, host);
}

// The handle must not be negative. Entries added by growth hold -1, position unknown. The
// reference is good only until a later call enlarges the vector.
int64_t& FileLayer::position(int handle) {
  if (static_cast<size_t>(handle) >= positions_.size()) positions_.resize(static_cast<size_t>(handle) + 1, -1);
  return positions_[static_cast<size_t>(handle)];
}

// A handle with no path in the table is put to the callback with an empty one; the static string
// gives the reference something lasting to bind to.
bool FileLayer::fails(FileOp op, int handle) {
  if (!faults.fail_if) return false;
  static const std::string none;
  const std::string& host =
      handle >= 0 && static_cast<size_t>(handle) < handle_paths_.size() ? handle_paths_[static_cast<size_t>(handle)] : none;
  return faults.fail_if(op, host);
}

bool FileLayer::fails(FileOp op, const std::string& host) { return faults.fail_if && faults.fail_if(op, host); }

size_t FileLayer::read(int handle, void* buffer, size_t count) {
  // Set first, so that the early returns below count as failures; only a transfer that ends
  // without an error resets it.
  last_read_failed = true;
  if (handle < 0) return 0;
  if (fails(FileOp::read, handle)) {
    failed_on("read", handle, 0);
    // An unknown position makes the next absolute seek go to the system instead of being answered
    // from the table.
    position(handle) = -1;
    return 0;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  int error = 0;
  // d is the number of bytes already moved. With 1000 of 4096 read, a further call asks for 3096
  // at p + 1000.
  const size_t done = transfer(count, error, [&](size_t d) { return ::read(handle, p + d, count - d); });
  last_read_failed = error != 0;
  if (last_read_failed) failed_on("read", handle, error);
  int64_t& at = position(handle);
  // An unknown position stays unknown; only a known one can be moved on by the bytes read.
  if (at >= 0) at += static_cast<int64_t>(done);
  return done;
}

size_t FileLayer::write(int handle, const void* buffer, size_t count) {
  ++writes;
  if (handle < 0) return 0;
  size_t want = count;
  // From the given write on, half is asked for: with short_write_at 2, a first write of 100 bytes
  // is whole, and the second and later ones ask for 50.
  if (faults.short_write_at != 0 && writes >= faults.short_write_at) want = count / 2;
  int error = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  const size_t done = transfer(want, error, [&](size_t d) { return ::write(handle, p + d, want - d); });
  // The result is held against count, not want, so a write halved by a fault is noted as a failure
  // with error 0, though the system call met no error.
  if (done < count) {
    failed_on("write", handle, error);
  } else {
    failure_.call = nullptr;
  }
  int64_t& at = position(handle);
  if (at >= 0) at += static_cast<int64_t>(done);
  return done;
}

// pread takes its own offset and leaves the descriptor's alone, so the position table is not
// touched, not even when a fault fails the read.
size_t FileLayer::read_at(int handle, void* buffer, size_t count, int64_t offset) {
  last_read_failed = true;
  if (handle < 0 || offset < 0) return 0;
  if (fails(FileOp::read, handle)) {
    failed_on("pread", handle, 0);
    return 0;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  int error = 0;
  const size_t done = transfer(count, error, [&](size_t d) {
    // The offset advances with the bytes moved: a read at 1000 that has brought 300 goes on at
    // 1300.
    return ::pread(handle, p + d, count - d, static_cast<off_t>(offset + static_cast<int64_t>(d)));
  });
  last_read_failed = error != 0;
  if (last_read_failed) failed_on("pread", handle, error);
  return done;
}

// Shares the write counter with write and start_write_at, so short_write_at counts the three
// together in the order they are called.
size_t FileLayer::write_at(int handle, const void* buffer, size_t count, int64_t offset) {
  ++writes;
  if (handle < 0 || offset < 0) return 0;
  size_t want = count;
  if (faults.short_write_at != 0 && writes >= faults.short_write_at) want = count / 2;
  int error = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  const size_t done = transfer(want, error, [&](size_t d) {
    return ::pwrite(handle, p + d, want - d, static_cast<off_t>(offset + static_cast<int64_t>(d)));
  });
  if (done < count) {
    failed_on("pwrite", handle, error);
  } else {
    failure_.call = nullptr;
  }
  return done;
}

// Index 0 is the first thread for reads, 1 the one for writes, 2 and up the further read lanes. A
// thread is started when first asked for, and null tells the caller to make the transfer itself.
TransferThread* FileLayer::transfer_thread(int index) {
  // The run's thread and the threads for reads and for writes each want a
  // processor: with fewer than three, they take turns, and waiting for each
  // other costs more than the transfers save (twice the time of a run
  // without them on two).
  if (faults.no_transfer_thread || too_few_processors_) return nullptr;
  if (!thread_tried_[index]) {
    // Marked before the attempt, so a thread that could not be started, or had too few processors,
    // is not tried again and its slot stays null.
    thread_tried_[index] = true;
    // With 3 processors indexes 0 and 1 may start; index 2 needs 3 + 2 - 1 = 4, index 3 needs 5
    // and index 4 needs 6.
    const int processors = TransferThread::processors();
    if (processors < kProcessorsForTransfers) {
      // Remembered for the layer as a whole, so later calls for whichever index return at the top.
      too_few_processors_ = true;
      return nullptr;
    }
    // A further lane for reads: one processor more each.
    if (index < 2 || processors >= kProcessorsForTransfers + index - 1) threads_[index] = TransferThread::start();
  }
  return threads_[index].get();
}

// Asking starts both threads if they are not running yet. With one of them missing the answer is
// false, although start still uses the other for its own kind of transfer.
bool FileLayer::overlaps() { return transfer_thread(0) != nullptr && transfer_thread(1) != nullptr; }

int FileLayer::read_lanes() {
  if (!overlaps()) return 0;
  // Lane 0 is known to exist once overlaps is true. Counting stops at the first lane without a
  // thread, so the usable lanes are numbered without gaps: with 5 processors lanes 1 and 2 can
  // start and lane 3 cannot, which gives 3.
  int lanes = 1;
  while (lanes < kReadLanes && transfer_thread(thread_of_lane(lanes)) != nullptr) ++lanes;
  return lanes;
}

// Walks the array itself rather than calling transfer_thread, which would start threads just to
// drain them. The records in started_ stay, to be finished or abandoned as before.
void FileLayer::drain_transfers() {
  for (auto& t : threads_)
    if (t) t->drain();
}

FileLayer::Ticket FileLayer::start(Started s, uint8_t* buffer, size_t count, int64_t offset, AfterRead after,
                                   int lane) {
  // A faulted read, an empty transfer or one with a bad handle or offset makes no system call and
  // never calls after. Its record keeps done 0 and error 0, from which finish works out the
  // result.
  if (s.handle >= 0 && offset >= 0 && !s.faulted && count > 0) {
    TransferThread::Transfer t{s.write, s.handle, buffer, count, offset};
    t.after = after.call;
    t.context = after.context;
    s.thread = s.write ? 1 : 0;
    // A lane out of range or without a thread falls back to the first read thread, so the lane
    // affects speed and not whether the read is made.
    if (!s.write && lane > 0 && lane < kReadLanes && transfer_thread(thread_of_lane(lane)) != nullptr) {
      s.thread = thread_of_lane(lane);
    }
    if (TransferThread* thread = transfer_thread(s.thread)) {
      s.on_thread = true;
      s.thread_ticket = thread->post(t);
    } else {
      // No thread: the transfer is complete before start returns, and its result waits in the
      // record for finish.
      TransferThread::make(t);
      s.done = t.done;
      s.error = t.error;
    }
  } else if (!s.write && (s.handle < 0 || offset < 0)) {
    s.nowhere = true;  // read_at fails these without a call to note
  }
  // The number is raised before use, so the first ticket is 1 and 0 can stand for no transfer. The
  // record is stored last, with its thread ticket or its result already in it.
  started_.emplace(++last_ticket_, s);
  return last_ticket_;
}

FileLayer::Ticket FileLayer::start_write_at(int handle, const void* buffer, size_t count, int64_t offset) {
  ++writes;
  size_t want = count;
  if (faults.short_write_at != 0 && writes >= faults.short_write_at) want = count / 2;
  Started s;
  s.write = true;
  s.handle = handle;
  // The full count is kept beside the possibly halved want, so finish can see the shortfall: of
  // 100 bytes asked, 50 are written and the failure is noted. A halved write of 1 byte asks for 0,
  // makes no call and still falls short.
  s.asked = count;
  // The buffer is only read: a write never changes it.
  return start(s, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), want, offset);
}

FileLayer::Ticket FileLayer::start_read_at(int handle, void* buffer, size_t count, int64_t offset, AfterRead after,
                                           int lane) {
  Started s;
  s.handle = handle;
  s.asked = count;
  // The handle and offset are tested first, so the callback is not asked about a read that goes
  // nowhere, just as in read_at.
  s.faulted = handle >= 0 && offset >= 0 && fails(FileOp::read, handle);
  return start(s, static_cast<uint8_t*>(buffer), count, offset, after, lane);
}

// An unknown ticket, or one finished already, gives 0 and changes no state.
size_t FileLayer::finish(Ticket ticket, bool note) {
  auto it = started_.find(ticket);
  if (it == started_.end()) return 0;
  // Copied out because the erase destroys the record, which is needed to the end of the function.
  Started s = it->second;
  started_.erase(it);
  // Only a transfer on a thread needs waiting for; one made at once has its result in the record
  // already.
  if (s.on_thread) {
    const TransferThread::Transfer t = threads_[s.thread]->wait(s.thread_ticket);
    s.done = t.done;
    s.error = t.error;
  }
  if (s.write) {
    if (!note) return s.done;
    if (s.done < s.asked) {
      failed_on("pwrite", s.handle, s.error);
    } else {
      failure_.call = nullptr;
    }
    return s.done;
  }
  // Set whatever note says, so a caller that passes false can still tell a failed read from the
  // end of the file.
  last_read_failed = s.faulted || s.nowhere || s.error != 0;
  if (s.nowhere) return 0;
  if (s.faulted) {
    if (note) failed_on("pread", s.handle, 0);
    return 0;
  }
  if (last_read_failed && note) failed_on("pread", s.handle, s.error);
  return s.done;
}

void FileLayer::abandon(Ticket ticket) {
  auto it = started_.find(ticket);
  if (it == started_.end()) return;
  // The wait is needed even though the result is dropped: until the transfer ends, the thread may
  // still be using the caller's buffer.
  if (it->second.on_thread) threads_[it->second.thread]->wait(it->second.thread_ticket);
  started_.erase(it);
}

int64_t FileLayer::seek(int handle, int64_t offset, int origin) {
  if (handle < 0) return -1;
  if (fails(FileOp::seek, handle)) {
    failed_on("lseek", handle, 0);
    return -1;
  }
  int64_t& at = position(handle);
  // An unknown position, -1, cannot equal an offset of 0 or more, so it goes on to lseek. After a
  // read of 100 bytes from the start, a seek to 100 returns here without a system call.
  if (origin == kSeekSet && offset >= 0 && at == offset) return offset;
  // An origin other than kSeekSet and kSeekCur is taken as the end of the file.
  int whence = origin == kSeekSet ? SEEK_SET : origin == kSeekCur ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(handle, static_cast<off_t>(offset), whence);
  if (r < 0) failed_on("lseek", handle, errno);
  // After a failed lseek the position counts as unknown, and the same -1 is the result to return.
  at = r < 0 ? -1 : static_cast<int64_t>(r);
  return at;
}

int64_t FileLayer::length(int handle) {
  struct stat st;
  if (handle < 0 || fstat(handle, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void FileLayer::close(int handle) {
  if (handle < 0) return;
  // No transfer may meet the handle closed, or another file given its number.
  drain_transfers();
  // Only a handle on the list is closed, so closing twice does nothing the second time unless the
  // number has been given out again. The last entry fills the gap, so the list keeps no order.
  for (size_t i = 0; i < open_handles_.size(); ++i) {
    if (open_handles_[i] == handle) {
      open_handles_[i] = open_handles_.back();
      open_handles_.pop_back();
      position(handle) = -1;
      ::close(handle);
      return;
    }
  }
}

// The drain must come first, as a transfer still running would meet a closed descriptor. The list
// ends up empty, so a further call, such as the destructor's, closes nothing twice.
void FileLayer::close_all() {
  drain_transfers();
  for (int fd : open_handles_) {
    position(fd) = -1;
    ::close(fd);
  }
  open_handles_.clear();
}

FileLayer::LockResult FileLayer::lock(const std::string& dos_name, bool shared) {
  std::string host = host_path(dos_name);
  // An empty path stands for the current directory, but open refuses an empty string, so it is
  // spelled out as a dot.
  if (host.empty()) host.assign(1, '.');
  // Never blocks, not even on a FIFO; a lock needs no access beyond reading.
  int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return LockResult::absent;
  // A file locked already through another name: a second lock of it here
  // would find this process in its way.
  struct stat st, held;
  // Device and inode together identify a file, whatever name led to it. If fstat fails, the
  // comparison is left out and flock decides.
  if (fstat(fd, &st) == 0) {
    for (int h : lock_handles_) {
      if (fstat(h, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
        ::close(fd);
        return LockResult::held;
      }
    }
  }
  int rc;
  do {
    rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Taken before the close, which may change errno. Only EWOULDBLOCK means that another holder
    // is in the way.
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? LockResult::busy : LockResult::absent;
  }
  // The descriptor stays open because the lock lives with it; closing it in release_locks is what
  // gives the lock up.
  lock_handles_.push_back(fd);
  return LockResult::held;
}

void FileLayer::release_locks() {
  for (int fd : lock_handles_) ::close(fd);
  lock_handles_.clear();
}

namespace {

// Gives 0 on success, -2 when the kernel or the file system does not take the flag, and -1 for
// other failures. The callers need -2 apart from -1 to know whether another way is worth trying.
int rename_with(const std::string& from, const std::string& to, unsigned flags) {
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
  if (rc == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? -2 : -1;
}

}  // namespace

// A file already at the new name is replaced, as rename does on POSIX systems; rename_new is the
// one that refuses. A failure is noted under the old path alone.
int FileLayer::rename(const std::string& old_dos, const std::string& new_dos) {
  const std::string from = host_path(old_dos), to = host_path(new_dos);
  if (fails(FileOp::rename, from)) {
    failed("rename", from, 0);
    return -1;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  failed("rename", from, errno);
  return -1;
}

int FileLayer::rename_new(const std::string& old_dos, const std::string& new_dos) {
  const std::string from = host_path(old_dos), to = host_path(new_dos);
  if (fails(FileOp::rename, from)) return -1;
  int rc = rename_with(from, to, RENAME_NOREPLACE);
  // Only -2 goes on to the link below; success and a true failure, such as a name already taken,
  // are final.
  if (rc != -2) return rc;
  // Without the flag: a link that fails when the name is taken, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

int FileLayer::exchange(const std::string& a_dos, const std::string& b_dos) {
  const std::string a = host_path(a_dos), b = host_path(b_dos);
  if (fails(FileOp::rename, a)) return -1;
  // The -2 for an unsupported swap is passed on, since there is no substitute here that swaps in
  // one step.
  return rename_with(a, b, RENAME_EXCHANGE);
}

int FileLayer::link(const std::string& old_dos, const std::string& new_dos) {
  const std::string from = host_path(old_dos), to = host_path(new_dos);
  if (fails(FileOp::link, from)) return -1;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int FileLayer::remove(const std::string& dos_name) {
  const std::string host = host_path(dos_name);
  if (fails(FileOp::remove, host)) {
    failed("unlink", host, 0);
    return -1;
  }
  if (::unlink(host.c_str()) == 0) return 0;
  // Removing what is not there is asked for on purpose, and is no failure.
  if (errno != ENOENT) failed("unlink", host, errno);
  return -1;
}

// Works by name, without a handle, and so leaves the known positions alone. A length beyond the
// end extends the file with zero bytes.
bool FileLayer::truncate(const std::string& dos_name, int64_t length) {
  const std::string host = host_path(dos_name);
  if (fails(FileOp::truncate, host)) {
    failed("truncate", host, 0);
    return false;
  }
  if (::truncate(host.c_str(), static_cast<off_t>(length)) == 0) return true;
  failed("truncate", host, errno);
  return false;
}

FileKind FileLayer::kind(const std::string& dos_name) {
  struct stat st;
  // A name that cannot be looked at for whatever reason counts as none, not only one that is
  // absent.
  if (::lstat(host_path(dos_name).c_str(), &st) != 0) return FileKind::none;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISLNK(st.st_mode)) return FileKind::link;
  return FileKind::other;
}

bool FileLayer::same_file(const std::string& a_dos, const std::string& b_dos) {
  struct stat a, b;
  if (::lstat(host_path(a_dos).c_str(), &a) != 0 || ::lstat(host_path(b_dos).c_str(), &b) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree. Two hard links of one
  // file therefore count as the same.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<FileLayer::FileId> FileLayer::identity(const std::string& dos_name) {
  struct stat st;
  if (::lstat(host_path(dos_name).c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

std::string directory_or_current(std::string host) {
  if (host.empty()) host.assign(1, '.');
  return host;
}

// A host path split at its last '/': the directory ("" for the current
// one) and the name in it.
std::pair<std::string, std::string> split_leaf(const std::string& host) {
  // A/B.TXT gives A and B.TXT, /X gives / and X, X gives an empty directory and X, and A/ gives A
  // and an empty name.
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return {std::string(), host};
  return {slash == 0 ? std::string("/") : host.substr(0, slash), host.substr(slash + 1)};
}

// Uses stat, which follows links, so a symbolic link to a directory is the same as the directory
// itself.
bool same_host_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(directory_or_current(a).c_str(), &sa) != 0 || ::stat(directory_or_current(b).c_str(), &sb) != 0)
    return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool FileLayer::same_directory(const std::string& a_dos_dir, const std::string& b_dos_dir) {
  return same_host_directory(host_path(a_dos_dir), host_path(b_dos_dir));
}

bool FileLayer::same_name(const std::string& a_dos, const std::string& b_dos) {
  const auto [a_dir, a_leaf] = split_leaf(host_path(a_dos));
  const auto [b_dir, b_leaf] = split_leaf(host_path(b_dos));
  // The names are compared first, so different names are told apart without looking at the disk.
  return same_name_ignoring_case(a_leaf, b_leaf) && same_host_directory(a_dir, b_dir);
}

int FileLayer::directory_write_error(const std::string& dos_dir) {
  const std::string host = directory_or_current(host_path(dos_dir));
  if (fails(FileOp::access, host)) return EROFS;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Making or removing a name needs both write and search permission on the directory.
  return ::access(host.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool FileLayer::list_directory(const std::string& host, std::vector<ListedName>& out) {
  out.clear();
  const std::string host_dir = directory_or_current(host);
  if (fails(FileOp::list, host_dir)) return false;
  DIR* dir = ::opendir(host_dir.c_str());
  if (!dir) {
    failed("opendir", host_dir, errno);
    return false;
  }
  // A listing cut short, or a name that cannot be looked at, is no answer:
  // the finish and the tempsaved scan decide from it what is kept.
  auto give_up = [&](const char* call, const std::string& path, int error) {
    failed(call, path, error);
    ::closedir(dir);
    out.clear();
    return false;
  };
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return give_up("readdir", host_dir, errno);
      break;
    }
    ListedName n;
    n.name = d->d_name;
    if (n.name == "." || n.name == "..") continue;
    const std::string path = host_dir + "/" + n.name;
    // An injected fault on a single name ends the whole listing, as a real lstat error other than
    // ENOENT does.
    if (fails(FileOp::list, path)) return give_up("lstat", path, 0);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      n.kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISLNK(st.st_mode) ? FileKind::link : FileKind::other;
      n.size = static_cast<int64_t>(st.st_size);
      n.mtime = static_cast<int64_t>(st.st_mtime);
      // This is the owner's permission bit, not a test of whether this process may write the file.
      n.writable = (st.st_mode & S_IWUSR) != 0;
    } else if (errno != ENOENT) {
      return give_up("lstat", path, errno);
    } else {
      continue;  // gone since the directory was read
    }
    out.push_back(std::move(n));
  }
  ::closedir(dir);
  return true;
}

bool FileLayer::find(const std::string& dos_pattern, std::vector<ListedName>& out) {
  out.clear();
  const auto [directory, name_pattern] = split_leaf(host_path(dos_pattern));
  // A path that ends in a slash leaves no name to search for: an empty result, not a failure.
  if (name_pattern.empty()) return true;
  std::vector<ListedName> listed;
  if (!list_directory(directory, listed)) return false;
  for (ListedName& n : listed)
    if (n.kind == FileKind::regular && dos_wildcard_match(name_pattern, n.name)) out.push_back(std::move(n));
  // readdir promises no order, so sorting by name makes the result repeatable. The comparison is
  // by bytes, so upper case comes before lower case.
  std::sort(out.begin(), out.end(), [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
  return true;
}

bool FileLayer::sync_file(const std::string& dos_name) {
  const std::string host = host_path(dos_name);
  if (faults.fail_sync_if && faults.fail_sync_if(host)) {
    failed("fsync", host, 0);
    return false;
  }
  // A fresh descriptor is enough, even one for reading: fsync flushes what the system holds for
  // the file, whichever handle wrote it.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failed("open", host, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) failed("fsync", host, errno);
  ::close(fd);
  return ok;
}

void FileLayer::start_writeback(int handle) {
#if defined(__linux__)
  // Offset 0 with length 0 covers the file to its end. The flag only starts the writing and the
  // result is ignored, so this promises nothing about what is on the disk; sync_file does that.
  if (handle >= 0) ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)handle;
#endif
}

// Flushing a file does not by itself flush its name, so a create, rename or removal is lasting
// only once its directory is flushed. O_DIRECTORY makes the open fail on anything else.
bool FileLayer::sync_directory(const std::string& dos_dir) {
  std::string host = host_path(dos_dir);
  if (host.empty()) host.assign(1, '.');
  if (faults.fail_sync_if && faults.fail_sync_if(host)) {
    failed("fsync", host, 0);
    return false;
  }
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failed("open", host, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) failed("fsync", host, errno);
  ::close(fd);
  return ok;
}

}  // namespace vuk
