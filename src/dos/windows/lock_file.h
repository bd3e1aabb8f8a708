// The lock file beside a log on a network drive, as the POSIX back end takes it there
// (dos/posix/log_lock/): the same name, the same owner line (dos/log_lock/owner.h) and the
// same rules for breaking it, so that Windows and Linux nodes on one shared tree keep each
// other out, whatever the file server does with byte-range locks. It is made whole under a
// name of its own and linked into place (created in place where the server makes no hard
// links), and every read of it closes it at once: an SMB server deletes no file a client
// holds open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#include "dos/fault.h"
#include "dos/log_lock/outlook.h"

namespace dos::windows {

// Other machines may write a file on a network drive or a UNC path too.
bool on_network_drive(const std::string& path);
// "NAME.lck" beside the file at `path`, always in lower case, whatever case the name has.
std::string lock_file_of(const std::string& path);

// One look at the lock file at `path`: nothing when none stands there.
std::optional<log_lock::Sighting> look_at_lock_file(const std::string& path);

class LockFile {
 public:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // Taken, waiting for another run's until `deadline`: nothing once held.
  std::optional<Fault> take(std::chrono::steady_clock::time_point deadline);
  bool held() const { return held_; }
  // Whether it is still the one this run made, read back from the file server.
  bool still_ours() const;
  // Removed, where it is still this run's.
  void release();

 private:
  enum class Made : uint8_t { taken, held, failed };
  Made make(DWORD& error);
  Made create_in_place(DWORD& error);

  std::string path_;
  std::string owner_;
  bool held_ = false;
};

}  // namespace dos::windows
