#include "owner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "../calls.h"
#include "dos/dos_names.h"

namespace dos::posix {

namespace {

// What stands in the line for a name the system does not give.
constexpr std::string_view no_identity = "-";

std::string or_no_identity(std::string name) {
  return name.empty() || name.find_first_of(" \n") != std::string::npos ? std::string(no_identity)
                                                                        : name;
}

// Whether the owner still runs: a process of that number that started when it did.
bool still_running(const Owner& owner) {
  if (kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  std::optional<uint64_t> start = process_start(owner.pid);
  return !start || owner.start == 0 || *start == owner.start;
}

}  // namespace

const Owner& this_process() {
  static const Owner me = [] {
    Owner owner;
    owner.pid = getpid();
    owner.start = process_start(owner.pid).value_or(0);
    owner.host = or_no_identity(host_name());
    owner.boot = or_no_identity(boot_id());
    return owner;
  }();
  return me;
}

std::string owner_line(const Owner& owner) {
  return std::to_string(owner.pid) + ' ' + std::to_string(owner.start) + ' ' + owner.host + ' ' +
         owner.boot + '\n';
}

std::optional<Owner> owner_of(std::string_view line) {
  std::vector<std::string_view> fields = split(line.substr(0, line.find('\n')), " ");
  if (fields.size() != 4 || fields[2].empty()) return std::nullopt;
  Owner owner;
  char* end = nullptr;
  std::string pid(fields[0]), start(fields[1]);
  owner.pid = static_cast<pid_t>(std::strtol(pid.c_str(), &end, 10));
  if (pid.empty() || *end != '\0' || owner.pid <= 0) return std::nullopt;
  owner.start = std::strtoull(start.c_str(), &end, 10);
  if (start.empty() || *end != '\0') return std::nullopt;
  owner.host = fields[2];
  owner.boot = fields[3];
  return owner;
}

Verdict judge_owner(std::string_view said) {
  std::optional<Owner> owner = owner_of(said);
  if (!owner) return {Verdict::Kind::by_age, unnamed_lock_file_seconds};
  const Owner& me = this_process();
  bool this_boot_here = me.host != no_identity && me.boot != no_identity &&
                        owner->host == me.host && owner->boot == me.boot;
  if (!this_boot_here) return {};
  return {still_running(*owner) ? Verdict::Kind::runs : Verdict::Kind::dead, 0};
}

}  // namespace dos::posix
