/*
 * Turns a lock file's owner into one line and back, judges from that line when the lock may be
 * broken, and times how long the same line has been seen.
 */
#include "owner.h"

#include <cstdlib>
#include <vector>

#include "dos/dos_names.h"

namespace dos::log_lock {

namespace {

// What stands in the line for a name the system does not give.
constexpr std::string_view no_identity = "-";

}  // namespace

std::string identity_or_none(std::string name) {
  // A blank or newline inside a name would upset the four fields that owner_of counts.
  return name.empty() || name.find_first_of(" \n") != std::string::npos ? std::string(no_identity)
                                                                        : name;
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
  owner.pid = std::strtoll(pid.c_str(), &end, 10);
  // strtoll leaves end at the terminator for an empty string too, so emptiness is tested apart.
  if (pid.empty() || *end != '\0' || owner.pid <= 0) return std::nullopt;
  owner.start = std::strtoull(start.c_str(), &end, 10);
  if (start.empty() || *end != '\0') return std::nullopt;
  owner.host = fields[2];
  owner.boot = fields[3];
  return owner;
}

Verdict judge_owner(std::string_view said, const Owner& me,
                    bool (*still_running)(const Owner& owner)) {
  std::optional<Owner> owner = owner_of(said);
  if (!owner) return {Verdict::Kind::by_age, unnamed_lock_file_seconds};
  // Two "-" would compare equal yet prove nothing, so a missing identity on our side rules out a
  // match.
  bool this_boot_here = me.host != no_identity && me.boot != no_identity &&
                        owner->host == me.host && owner->boot == me.boot;
  if (!this_boot_here) return {};
  return {still_running(*owner) ? Verdict::Kind::runs : Verdict::Kind::dead, 0};
}

int64_t FirstSight::seconds_since(const std::string& said) {
  using Clock = std::chrono::steady_clock;
  // New text restarts the count at 0; an empty first text counts from construction, as said_
  // starts empty.
  if (said != said_) {
    said_ = said;
    since_ = Clock::now();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since_).count();
}

}  // namespace dos::log_lock
