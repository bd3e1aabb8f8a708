#include "wait.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../names.h"

namespace dos::posix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds first_backoff{500};
constexpr microseconds longest_backoff = milliseconds(100);
// Where removals are watched, a look all the same now and then: a removal may go unseen.
constexpr milliseconds longest_watch{100};

}  // namespace

LockFileWait::LockFileWait(const std::string& lock_file, bool shared)
    : random_(static_cast<unsigned>(getpid()) ^
              static_cast<unsigned>(Clock::now().time_since_epoch().count())),
      backoff_(first_backoff) {
  if (!shared) watch_.emplace(directory_of(lock_file));
}

void LockFileWait::wait(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
  if (left <= microseconds::zero()) return;
  if (watch_ && watch_->works()) {
    watch_->wait(std::chrono::ceil<milliseconds>(std::min<microseconds>(left, longest_watch)));
    return;
  }
  // Somewhere between half the step and the whole of it, so that waiters that began
  // together do not try together.
  std::uniform_int_distribution<int64_t> pick(backoff_.count() / 2, backoff_.count());
  std::this_thread::sleep_for(std::min<microseconds>(left, microseconds(pick(random_))));
  backoff_ = std::min(backoff_ * 2, longest_backoff);
}

}  // namespace dos::posix
