// Who holds a log's lock file, on every host: one process of one boot of one machine, named
// by the lock file's one line "PID START HOST BOOT", and when a lock file may be broken.
// The hosts give only their own process (this_process) and whether one of theirs still
// runs; the line and the judgement are the same for Linux and Windows nodes on one tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dos::log_lock {

struct Owner {
  int64_t pid = 0;
  uint64_t start = 0;  // when the process started, in the host's own units; 0: not known
  std::string host;    // "-" where the machine has no name: no identity
  std::string boot;    // "-" where the system gives no boot identity
};

// A host's name for its machine or its boot as the line holds it: "-" for none, or for
// one that a line cannot hold (empty, or with a blank in it).
std::string identity_or_none(std::string name);
std::string owner_line(const Owner& owner);
// The owner a lock file's first bytes name; nothing when they name none.
std::optional<Owner> owner_of(std::string_view line);

// No run holds the log for a minute: a lock file of another machine that old was left by
// one that died. One whose owner named itself in no line we can read (made by a writer
// that does not make it whole first) is left for this long.
constexpr int64_t stale_lock_file_seconds = 60;
constexpr int64_t unnamed_lock_file_seconds = 5;
// The guard a run makes beside a lock file while it breaks it, so that two waiters do not
// both break one; a guard older than stale_lock_file_seconds was left by a run that died
// breaking, and the next run that would break the lock file removes it first.
constexpr std::string_view breaking_guard_suffix = ".brk";

// What a lock file's owner is known to be, and so when it may be broken.
struct Verdict {
  enum class Kind : uint8_t {
    runs,    // a process of this boot of this machine that still runs: never broken
    dead,    // one of this boot of this machine that runs no more: broken at once
    by_age,  // any other (another machine, or one that cannot be told from it): its age
  };
  Kind kind = Kind::by_age;
  int64_t least_age = stale_lock_file_seconds;  // by_age: how old before it is broken

  bool breakable(int64_t age) const {
    return kind == Kind::dead || (kind == Kind::by_age && age >= least_age);
  }
};

// The verdict on a lock file whose line reads `said`, as seen by the process `me`, whose
// host answers `still_running` for an owner of its own boot. Only this machine's own
// processes of this boot can be proved dead: a machine of the same name and another boot
// is a clone as likely as this machine before a reboot, and is judged by age.
Verdict judge_owner(std::string_view said, const Owner& me,
                    bool (*still_running)(const Owner& owner));

// When this run first saw the lock file that says `said`: a stamp in the future is aged
// from then.
class FirstSight {
 public:
  int64_t seconds_since(const std::string& said);

 private:
  std::string said_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace dos::log_lock
