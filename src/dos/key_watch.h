// The keyboard watch as DOS keeps it: Ctrl+Break, Pause and Ctrl+PrtSc recorded as they
// come, taken by the statement check between statements, and the pause held until a key.
// A host's key events reach it from outside the program's flow (a signal handler, a
// console's control thread): every member is lock-free and may be called from either.
#pragma once

#include <atomic>
#include <cstdint>

#include "dos/services.h"

namespace dos {

class KeyWatch {
 public:
  // Start-up takes the keys over: nothing recorded before is taken.
  void reset();
  // From the first statement check to the ending; a key pressed while it is off does
  // nothing.
  void watch(bool on) { watching_.store(on); }

  // The host's events, each recorded only while the watch is on; they answer whether it
  // was. Ctrl+Break ends a pause that is pending or held, and is no break request then.
  bool break_pressed();
  // Pause: pending until the next check holds it; none while one is held.
  bool pause_pressed();
  // Ctrl+PrtSc switches the printer copy; a key like any other, it ends a held pause.
  bool printer_pressed();
  // For a host that finds Pause only at the check (in a console's input) while a break
  // comes through at once: a pause pending then, with a break recorded since the last
  // check, was pressed before that break, which ended it.
  void break_came_after_the_pause();

  // The check's side: what was recorded since the last time, taken in one exchange.
  KeyRequests take_requests();
  // The pause is held from here until release: a break ends it (pause_ended).
  void hold();
  bool pause_ended() const { return pause_.load() == ended; }
  // The key that ends the pause has been read: a break from now on is a break request.
  void key_came();
  void release() { pause_.store(none); }

 private:
  enum Pause : uint8_t { none, pending, held, ended };
  // Moves the pause from `from` to `to` when it stands at `from`.
  bool move(uint8_t from, uint8_t to) { return pause_.compare_exchange_strong(from, to); }

  std::atomic<bool> watching_{false};
  std::atomic<bool> break_requested_{false};
  std::atomic<uint8_t> pause_{none};
  std::atomic<uint8_t> printer_switches_{0};  // bit 0: pressed an odd number of times
  static_assert(std::atomic<bool>::is_always_lock_free);
  static_assert(std::atomic<uint8_t>::is_always_lock_free);
};

}  // namespace dos
