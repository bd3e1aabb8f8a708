#include "owner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "../calls.h"

namespace dos::posix {

namespace {

// Whether the owner still runs: a process of that number that started when it did, and
// has not ended (one whose parent has not reaped it yet is there, but holds nothing).
bool still_running(const Owner& owner) {
  pid_t pid = static_cast<pid_t>(owner.pid);
  if ((kill(pid, 0) != 0 && errno == ESRCH) || process_ended(pid)) return false;
  std::optional<uint64_t> start = process_start(pid);
  return !start || owner.start == 0 || *start == owner.start;
}

}  // namespace

const Owner& this_process() {
  static const Owner me = [] {
    Owner owner;
    owner.pid = getpid();
    owner.start = process_start(getpid()).value_or(0);
    owner.host = log_lock::identity_or_none(host_name());
    owner.boot = log_lock::identity_or_none(boot_id());
    return owner;
  }();
  return me;
}

Verdict judge_owner(std::string_view said) {
  return log_lock::judge_owner(said, this_process(), still_running);
}

}  // namespace dos::posix
