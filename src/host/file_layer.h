// The one file layer: every open, create, read, write, seek, rename, link,
// removal, truncation, flush, directory listing and directory search of the
// program goes through it. It maps the DOS-form names the
// program builds to host paths, and it is where tests inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_names.h"
#include "host/transfer_thread.h"

namespace vuk {

// add_to: an existing file to read and add to, taken only as a regular file
// under this one name: never through a symbolic link, never a second name of
// another file.
enum class OpenMode { read_only, write_only, read_write, add_to, create };

enum class FileOp { read, seek, rename, link, remove, truncate, list, access };

// What stands at a name, the name itself not followed when it is a link.
enum class FileKind { none, regular, link, other };

// One name of a directory listing and what stands there.
struct ListedName {
  std::string name;
  FileKind kind = FileKind::none;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  bool writable = false;
};

struct FileFaults {
  // The N-th write (counting from 1) writes only half of what it was asked,
  // and every later write too; 0 for none.
  long short_write_at = 0;
  // The N-th open or create (counting from 1) fails; 0 for none.
  long fail_open_at = 0;
  // Called with the host path of every open and create; returning true fails it.
  std::function<bool(const std::string& host, OpenMode mode)> fail_open_if;
  // Called with the host path of every file or directory flushed to the
  // disk; returning true makes that flush fail.
  std::function<bool(const std::string& host)> fail_sync_if;
  // Called before every read, seek, rename, link, removal, truncation,
  // directory listing (then again with the path of each name listed, before
  // it is looked at) and look at whether a directory can be written, with
  // the host path it works on (for a read or seek, the path the handle was
  // opened with); returning true makes it fail as the platform would: a
  // read gives nothing, a seek -1, a directory not writable (EROFS), the
  // rest failure.
  std::function<bool(FileOp op, const std::string& host)> fail_if;
  // Every transfer started to go on beside the caller is made at once, in
  // the caller's thread, as when no thread of the layer's own can be started.
  bool no_transfer_thread = false;
};

// The last system call of the layer that failed, kept so that a run that
// ends on a failure can say which call, on which file, and the system's error.
struct FileFailure {
  const char* call = nullptr;  // "open", "create", "read", "write", "lseek", "rename", ...; null: none
  std::string path;            // host path
  int error = 0;               // errno; 0 when the call fell short without one (or a fault was injected)
};

// Processors the transfer threads need beside the run's own.
inline constexpr int kProcessorsForTransfers = 3;
// The threads for reads at most (lanes): a caller that works on the bytes
// each read brings (AfterRead) may share its reads among them. The lane
// after the first wants one processor more than the transfers, the next
// one more again.
inline constexpr int kReadLanes = 4;

// Work on the bytes a started read brought, made where the read is made
// (beside the caller too): call(bytes, count read, context).
struct AfterRead {
  void (*call)(const uint8_t* bytes, size_t count, void* context) = nullptr;
  void* context = nullptr;
};

class FileLayer {
 public:
  // A handle, or -1 when the file cannot be opened or created. Create
  // truncates an existing file and leaves it readable and writable.
  int open(const std::string& dos_name, OpenMode mode);
  // Creates a file only where nothing bears the name, a link included,
  // with the permissions given (before the umask); readable and writable
  // through the handle, or -1 (last_failure's error is EEXIST when the name
  // is taken). It counts as an open, and its faults apply as to a create.
  int create_new(const std::string& dos_name, unsigned permissions = 0666);
  // Bytes read; fewer than asked at the end of the file; 0 on failure.
  size_t read(int handle, void* buffer, size_t count);
  // Bytes written; fewer than asked means the disk is full.
  size_t write(int handle, const void* buffer, size_t count);
  // As read and write, at the file position `offset`, leaving the handle's
  // own position where it was; a write is counted and cut short as write is.
  size_t read_at(int handle, void* buffer, size_t count, int64_t offset);
  size_t write_at(int handle, const void* buffer, size_t count, int64_t offset);
  // Transfers that go on while the caller works, on a thread of the
  // layer's own (made in the caller's thread, at once, where none can be
  // started). Each is counted, faulted and cut short when it is started,
  // as read_at and write_at are, so the faults of the tests meet the same
  // transfer either way; its buffer is the layer's until it is finished.
  using Ticket = uint64_t;
  // Whether started transfers go on beside the caller (the reads' thread
  // and the writes' are started when first needed, and either may fail to
  // start: the transfers then go at once, the same bytes more slowly).
  bool overlaps();
  Ticket start_write_at(int handle, const void* buffer, size_t count, int64_t offset);
  // after, when given, is called with the bytes read where the read is
  // made, once it has ended (not for a read failed before it is made).
  // lane (below read_lanes(), else the first) is the thread for reads it
  // goes on on: reads on different lanes go on side by side.
  Ticket start_read_at(int handle, void* buffer, size_t count, int64_t offset, AfterRead after = {}, int lane = 0);
  // The threads for reads that started reads go on on: 0 where they are
  // made at once, else 1 to kReadLanes, as the processors allow.
  int read_lanes();
  // Waits for the transfer and returns what write_at or read_at would have
  // returned for it, its failure noted as they note it (last_read_failed
  // for a read). Each started transfer is finished or abandoned once.
  // note false: nothing is noted, for a transfer whose result the caller
  // may put aside (a read ahead that failed, made again at once).
  size_t finish(Ticket ticket, bool note = true);
  // Waits for the transfer and forgets it, noting nothing: for a caller that
  // is being left on the way out of the run.
  void abandon(Ticket ticket);
  // The new position from the start of the file, or -1.
  int64_t seek(int handle, int64_t offset, int origin);
  int64_t length(int handle);
  void close(int handle);
  // 0 on success, -1 on failure, as the platform's rename and remove.
  int rename(const std::string& old_dos, const std::string& new_dos);
  // Renames only when nothing bears the new name: 0, or -1.
  int rename_new(const std::string& old_dos, const std::string& new_dos);
  // Swaps the two names at once, both of which must exist: 0, -1 on
  // failure, or -2 when the file system cannot swap names.
  int exchange(const std::string& a_dos, const std::string& b_dos);
  // A second name for an existing file: 0, or -1.
  int link(const std::string& old_dos, const std::string& new_dos);
  int remove(const std::string& dos_name);
  bool truncate(const std::string& dos_name, int64_t length);
  FileKind kind(const std::string& dos_name);
  // True when both names lead to one file (neither followed if a link).
  bool same_file(const std::string& a_dos, const std::string& b_dos);
  // What a name leads to on the disk (the name not followed if a link);
  // nullopt when nothing stands there.
  struct FileId {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
  };
  std::optional<FileId> identity(const std::string& dos_name);
  // True when both DOS-form directories ("TB\", ".\TB", "" for the current
  // one) are one directory: the same device and inode, or where either
  // cannot be looked at, the same host path.
  bool same_directory(const std::string& a_dos_dir, const std::string& b_dos_dir);
  // True when both names are one name: one directory and, without regard
  // to case, one file name, whether or not a file bears it.
  bool same_name(const std::string& a_dos, const std::string& b_dos);
  // 0 when files can be made and removed in the directory, else the
  // system's error (EROFS, EACCES, ENOENT, ...).
  int directory_write_error(const std::string& dos_dir);
  // The names of a host directory ("" for the current one) and what each
  // is; false when it cannot be read.
  bool list_directory(const std::string& host_dir, std::vector<ListedName>& out);
  // The directory search: the ordinary files of the directory a DOS-form
  // pattern names whose names match its last component (which may hold ?
  // and *, as dos_wildcard_match takes them), in name order. A symbolic
  // link is no ordinary file: the finish never renames or removes one and
  // no tempsaved text is read through one. The directory is listed once,
  // with list_directory and its faults; false when it cannot be, and out
  // then empty. A pattern that names no file (the current directory, the
  // root) finds nothing and lists nothing.
  bool find(const std::string& dos_pattern, std::vector<ListedName>& out);
  // Flushes a file, or a directory's entries, to the disk.
  bool sync_file(const std::string& dos_name);
  bool sync_directory(const std::string& dos_dir);
  // Starts writing the file's changed bytes to the disk without waiting for
  // them, so that a later sync_file has less to wait for. Changes nothing
  // that a reader sees; where the platform cannot, it does nothing.
  void start_writeback(int handle);
  // Closes every handle still open (the end of a run), once every transfer
  // started has ended; the locks stay.
  void close_all();
  ~FileLayer() {
    close_all();
    release_locks();
  }

  enum class LockResult { held, busy, absent };
  // Takes an exclusive advisory lock on a file or directory, held until
  // release_locks or the end of the process (the kernel drops it when the
  // process dies). busy: another process holds it; absent: there is nothing
  // of that name to lock.
  // shared: a lock others may share, which an exclusive one keeps out (and
  // the other way round).
  LockResult lock(const std::string& dos_name, bool shared = false);
  void release_locks();

  // The last failure since the last open or write that went through; call
  // null when there is none.
  const FileFailure& last_failure() const { return failure_; }

  FileFaults faults;
  // Whether the last read or read_at failed (rather than met the end of the file).
  bool last_read_failed = false;
  long opens = 0;   // opens and creates so far
  long writes = 0;  // writes so far

 private:
  // Counts an open of host and tells whether a fault of the tests fails it
  // (the failure then noted under call).
  bool open_faulted(const std::string& host, OpenMode mode, const char* call);
  // Takes a handle just opened at host as one of this layer's: its position
  // at the start, its path for the failure detail. Returns it.
  int adopt(int fd, const std::string& host);
  // The file position of each handle opened here, or -1 when not known, so
  // that a seek to where the handle already stands costs no system call.
  int64_t& position(int handle);
  bool fails(FileOp op, int handle);
  bool fails(FileOp op, const std::string& host);
  void failed(const char* call, const std::string& host, int error);
  void failed_on(const char* call, int handle, int error);
  FileFailure failure_;
  std::vector<int> open_handles_;
  std::vector<std::string> handle_paths_;  // host path per handle, for fail_if
  std::vector<int> lock_handles_;
  std::vector<int64_t> positions_;
  // The transfers started and not yet finished.
  struct Started {
    bool write = false;
    int handle = -1;
    size_t asked = 0;
    bool faulted = false;    // a read the tests fail
    bool nowhere = false;    // a read of no handle, or before the start
    bool on_thread = false;  // else made at once, its result below
    int thread = 0;          // of threads_
    uint64_t thread_ticket = 0;
    size_t done = 0;
    int error = 0;
  };
  Ticket start(Started s, uint8_t* buffer, size_t count, int64_t offset, AfterRead after = {}, int lane = 0);
  // Reads and writes have a thread each (threads_[0] and [1]), so that a
  // read ahead of one file never waits behind the writes of another; the
  // further lanes for reads follow. Null where the transfers go at once.
  TransferThread* transfer_thread(int index);
  static int thread_of_lane(int lane) { return lane == 0 ? 0 : lane + 1; }
  void drain_transfers();
  std::map<Ticket, Started> started_;
  Ticket last_ticket_ = 0;
  static constexpr int kThreads = kReadLanes + 1;
  std::unique_ptr<TransferThread> threads_[kThreads];  // reads, writes, the further reads
  bool thread_tried_[kThreads] = {};
  bool too_few_processors_ = false;
};

inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

}  // namespace vuk
