// Who holds a lock file: one process of one boot of one machine, named by the lock file's
// one line "PID START HOST BOOT", and what this machine can prove of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace dos::posix {

struct Owner {
  pid_t pid = 0;
  uint64_t start = 0;  // the process's start, in clock ticks since the boot
  std::string host;    // "-" where the machine has no name: no identity
  std::string boot;    // "-" where the system gives no boot id
};

// This process, asked once.
const Owner& this_process();
std::string owner_line(const Owner& owner);
// The owner a lock file's first bytes name; nothing when they name none.
std::optional<Owner> owner_of(std::string_view line);

// No run holds the log for a minute: a lock file of another machine that old was left by
// one that died. One whose owner named itself in no line we can read (made by a writer
// that does not make it whole first) is left for this long.
constexpr time_t stale_lock_file_seconds = 60;
constexpr time_t unnamed_lock_file_seconds = 5;

// What a lock file's owner is known to be, and so when it may be broken.
struct Verdict {
  enum class Kind : uint8_t {
    runs,    // a process of this boot of this machine that still runs: never broken
    dead,    // one of this boot of this machine that runs no more: broken at once
    by_age,  // any other (another machine, or one that cannot be told from it): its age
  };
  Kind kind = Kind::by_age;
  time_t least_age = stale_lock_file_seconds;  // by_age: how old before it is broken
};

// The verdict on a lock file whose line reads `said`. Only this machine's own processes of
// this boot can be proved dead: a machine of the same name and another boot id is a clone
// as likely as this machine before a reboot, and is judged by age.
Verdict judge_owner(std::string_view said);

}  // namespace dos::posix
