#include "outlook.h"

namespace dos::log_lock {

namespace {

// A run that would break the lock file at `path` first meets the breaking guard beside it,
// if one stands there: a stale one it removes (told in `remark`); a fresh one keeps it from
// breaking until the guard is stale, past its wait of `waited` seconds (what holds it then).
std::string guard_in_the_way(const std::string& path, const Sighting& seen, int64_t waited,
                             std::string& remark) {
  if (!seen.guard_age) return "";
  std::string guard = path + std::string(breaking_guard_suffix) + ", " +
                      std::to_string(*seen.guard_age) + " s old";
  if (*seen.guard_age + waited > stale_lock_file_seconds) {
    remark += "; first the breaking guard " + guard + ", would be removed";
    return "";
  }
  return "the breaking guard " + guard + " (removed once " +
         std::to_string(stale_lock_file_seconds) + " s old): a run breaks the lock file now, " +
         "or died doing so";
}

}  // namespace

std::string lock_file_holder(const std::string& path, const std::optional<Sighting>& seen,
                             std::chrono::milliseconds wait, WriteOutlook& outlook) {
  if (!seen) return "";
  std::optional<Owner> owner = owner_of(seen->said);
  std::string named = "the lock file " + path;
  if (owner) named += ", of process " + std::to_string(owner->pid) + " on " + owner->host;
  if (seen->verdict.kind == Verdict::Kind::runs) return named + ", which still runs";
  int64_t waited = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seen->verdict.kind == Verdict::Kind::dead) {
    outlook.remark = named + ", would be removed: that process runs no more";
    return guard_in_the_way(path, *seen, waited, outlook.remark);
  }
  std::string aged = ", " + std::to_string(seen->age) + " s old";
  std::string least = std::to_string(seen->verdict.least_age);
  if (seen->age + waited >= seen->verdict.least_age) {
    outlook.remark = named + aged + ", would be broken once " + least + " s old";
    return guard_in_the_way(path, *seen, waited, outlook.remark);
  }
  return named + aged + " (broken once " + least + " s old)";
}

}  // namespace dos::log_lock
