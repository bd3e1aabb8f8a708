// The wait between tries at a lock file that another run holds: until its removal where
// this machine sees removals (inotify), else tries that grow further apart, so that
// waiters never crowd out the holder on a file system's connection.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "../calls.h"

namespace dos::posix {

class LockFileWait {
 public:
  // Made before the look at the lock file that it waits after, so that a removal in
  // between is seen.
  LockFileWait(const std::string& lock_file, bool shared);
  // Waits once, never past `deadline`.
  void wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::optional<RemovalWatch> watch_;
  std::minstd_rand random_;
  std::chrono::microseconds backoff_;
};

}  // namespace dos::posix
