// The lock file beside a log: made whole under a name of its own and linked into place,
// looked at, broken once its owner is proved gone or it is old enough, and removed.
//
// Every open of a lock file reads its one line and closes it at once: a file server that
// will not delete a file another client has open (SMB) must find none open for longer
// than a read.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "owner.h"

namespace dos::posix {

// The lock file of the log at `path`: beside the file the name stands for, so that two
// names linked to one log share it, and always "NAME.lck" of the log's own name there,
// whatever case the name was asked in.
std::string lock_file_of(const std::string& path);

// A lock file this run holds: its path, its line, and the file it was made as.
struct HeldLockFile {
  std::string path;
  std::string owner;
  struct stat made {};
  bool shared = false;  // on a file system other machines write too
};

enum class Made : uint8_t { taken, held, failed };

// One try at the lock file at `path` with the line `owner`: taken (`held` filled), held by
// another, or failed (`error` saying why).
Made make_lock_file(const std::string& path, const std::string& owner, bool shared,
                    HeldLockFile& held, int& error);

// A lock file as one look saw it: the file (lstat: a link or a directory of that name holds
// the lock too), its line, and the verdict on its owner.
struct SeenLockFile {
  struct stat file {};
  std::string said;
  Verdict verdict;
  // Seconds old by this machine's clock, or since this run first saw it where that is more
  // (a stamp in the future).
  time_t age = 0;
  bool breakable() const { return verdict.breakable(age); }
};

// One look at the lock file at `path`; nothing, errno saying why, when none can be seen.
std::optional<SeenLockFile> look_at_lock_file(const std::string& path, bool shared);

// Removes the lock file that `seen` showed breakable, as long as it is still that one and,
// where its age decides, old enough by the file server's clock, or since this run first
// saw it (`seen_for` seconds) where the server's stamp lies ahead.
bool break_lock_file(const std::string& path, const SeenLockFile& seen, time_t seen_for,
                     bool shared);

// The age of the breaking guard beside the lock file at `path`, where one stands.
std::optional<time_t> breaking_guard_age(const std::string& path);

// Whether the lock file is still the one this run made, asked of the file system itself,
// not of what this machine cached of it.
bool still_ours(const HeldLockFile& held);

// Removes it, trying again a few times where the file system refuses for a moment (a
// reader's open on SMB, a server's hiccup): false when it is still there.
bool remove_lock_file(const HeldLockFile& held);

}  // namespace dos::posix
