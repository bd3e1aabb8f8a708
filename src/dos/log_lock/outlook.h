// A dry run's words for the lock file a run would meet, on every host: who holds it, or
// when a run would break it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dos/host.h"
#include "owner.h"

namespace dos::log_lock {

// A lock file as one look saw it: its line, the verdict on its owner and its age in
// seconds (since this run first saw it where that is more).
struct Sighting {
  std::string said;
  Verdict verdict;
  int64_t age = 0;
  std::optional<int64_t> guard_age;  // the breaking guard's beside it, where one stands
};

// Who holds the lock file at `path` ("" when none does, or when a run would break it: the
// breaking is then told in `outlook`'s remark), as a run that waits for `wait` judges it.
std::string lock_file_holder(const std::string& path, const std::optional<Sighting>& seen,
                             std::chrono::milliseconds wait, WriteOutlook& outlook);

}  // namespace dos::log_lock
