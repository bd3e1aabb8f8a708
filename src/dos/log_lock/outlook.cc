#include "outlook.h"

namespace dos::log_lock {

std::string lock_file_holder(const std::string& path, const std::optional<Sighting>& seen,
                             std::chrono::milliseconds wait, WriteOutlook& outlook) {
  if (!seen) return "";
  std::optional<Owner> owner = owner_of(seen->said);
  std::string named = "the lock file " + path;
  if (owner) named += ", of process " + std::to_string(owner->pid) + " on " + owner->host;
  if (seen->verdict.kind == Verdict::Kind::runs) return named + ", which still runs";
  if (seen->verdict.kind == Verdict::Kind::dead) {
    outlook.remark = named + ", would be removed: that process runs no more";
    return "";
  }
  std::string aged = ", " + std::to_string(seen->age) + " s old";
  std::string least = std::to_string(seen->verdict.least_age);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seen->age + waited >= seen->verdict.least_age) {
    outlook.remark = named + aged + ", would be broken once " + least + " s old";
    return "";
  }
  return named + aged + " (broken once " + least + " s old)";
}

}  // namespace dos::log_lock
