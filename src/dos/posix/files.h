// A file this back end holds for one DOS handle: a descriptor, and what its reads, writes
// and lock need (the position of a disk file, the bytes read ahead of small reads, the
// lock of a log, a terminal it holds in raw mode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dos/host.h"
#include "log_lock/protocol.h"
#include "lookup.h"

namespace dos::posix {

class PosixHost;

// The open(2) access of a DOS access code, and whether open(2) flags write.
int access_flags(uint8_t access);
bool writes(int flags);
// The host file that stands behind a DOS device; "" for CLOCK$, behind which none does.
std::string device_path(Device device, const std::string& lpt1);

// The entry a target names, opened: its descriptor, host path and status.
struct OpenEntry {
  int fd = -1;
  std::string path;
  struct stat status {};
};
// Opens the entry with `flags`, without waiting, so that a FIFO or a serial line cannot
// hold the open, and looks at what it is; or the fault an open for `writing` answers.
Result<OpenEntry> open_without_waiting(const Target& target, int flags, bool writing);

class File final : public HostFile {
 public:
  File(PosixHost& host, int fd) : host_(host), fd_(fd) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // How it was opened.
  bool owned = true;         // false for a standard handle this process inherited
  bool standard = false;     // a standard handle (0 to 2)
  bool device = false;       // opened under a DOS device name
  bool disk = false;         // a regular file this back end opened: read and written at a position
  bool nonblocking = false;  // a FIFO: a read that would wait answers EAGAIN
  // A disk file opened for writing in compatibility mode (the log): its lock.
  std::optional<LogLock> lock;
  std::string path;  // the host path of a disk file, told with a failure of its writes

  bool disk_file() const override { return disk; }
  bool is_character() override;
  std::optional<Fault> close() override;
  Result<uint16_t> read(std::span<uint8_t> into) override;
  Result<uint16_t> write(std::span<const uint8_t> bytes) override;
  std::optional<Fault> cut() override;
  Result<uint64_t> seek(int64_t offset, Origin origin) override;
  std::optional<Fault> acquire_lock_until(std::chrono::steady_clock::time_point deadline) override;
  bool names_same_file() override;
  std::optional<Fault> adopt_file_named_now(std::chrono::steady_clock::time_point deadline) override;
  Result<DeviceFacts> device_facts() override;
  bool set_raw(bool raw) override;
  void flush() override;

 private:
  // A disk file's bytes read ahead of small reads: from `at`, and whether they reached
  // the end of the file then. Dropped when the file is written.
  struct ReadAhead {
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
    bool to_end = false;
    void drop() {
      bytes.clear();
      to_end = false;
    }
  };

  std::optional<uint16_t> serve_ahead(std::span<uint8_t> into);
  // Another file took the descriptor's place (a rotated log): it is read and written from
  // its start.
  void from_the_start_if_renewed();
  // What every write and cut does first; a fault when nothing may be written.
  std::optional<Fault> before_write();
  // A disk file's position moved to `base` + `offset`; 19h before the start.
  Result<uint64_t> move_to(uint64_t base, int64_t offset);
  void release_raw();

  PosixHost& host_;
  int fd_;
  bool closed_ = false;
  uint64_t position_ = 0;  // a disk file's: read and written at, moved without a call
  ReadAhead ahead_;
  // A locked log's end as its lock found it on this machine's file systems. A line that goes
  // there goes at the file's real end at the moment of the write (O_APPEND), so that a
  // copy-and-truncate rotation in between leaves no hole; the positions from that end on are
  // then moved by where it really went.
  struct EndAtLock {
    std::optional<uint64_t> seen;
    bool appending = false;
    int64_t moved_by = 0;
  };
  EndAtLock end_;
  void stop_appending();
  std::optional<dev_t> terminal_;  // the terminal this handle switched to raw mode
};

}  // namespace dos::posix
