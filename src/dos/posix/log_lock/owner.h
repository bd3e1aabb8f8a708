// This machine's part in a lock file's owner (dos/log_lock/owner.h): its own process, and
// whether one of its processes still runs.
#pragma once

#include <string_view>

#include "dos/log_lock/owner.h"

namespace dos::posix {

using log_lock::FirstSight;
using log_lock::Owner;
using log_lock::owner_line;
using log_lock::owner_of;
using log_lock::stale_lock_file_seconds;
using log_lock::Verdict;

// This process, asked once: its start in clock ticks since the boot, the boot by its id.
const Owner& this_process();

// The verdict on a lock file whose line reads `said`, as this process sees it.
Verdict judge_owner(std::string_view said);

}  // namespace dos::posix
