/*
 * Keeps the pause as one atomic state that key events and the statement check both move by
 * compare-and-exchange, with break and printer requests in flags that the check empties.
 */
#include "dos/key_watch.h"

namespace dos {

void KeyWatch::reset() {
  break_requested_.store(false);
  pause_.store(none);
  printer_switches_.store(0);
}

bool KeyWatch::break_pressed() {
  if (!watching_.load()) return false;
  if (!move(pending, none) && !move(held, ended)) break_requested_.store(true);
  return true;
}

bool KeyWatch::pause_pressed() {
  if (!watching_.load()) return false;
  move(none, pending);
  return true;
}

bool KeyWatch::printer_pressed() {
  if (!watching_.load()) return false;
  printer_switches_.fetch_xor(1);
  move(held, ended);
  return true;
}

void KeyWatch::break_came_after_the_pause() {
  if (pause_.load() == pending && break_requested_.exchange(false)) move(pending, none);
}

KeyRequests KeyWatch::take_requests() {
  KeyRequests requests;
  requests.pause_request = move(pending, held);
  requests.break_request = break_requested_.exchange(false);
  requests.printer_toggle = printer_switches_.exchange(0) != 0;
  return requests;
}

void KeyWatch::hold() {
  uint8_t pause = pause_.load();
  // A break can end the pause between take_requests and this call; a plain store of held would
  // wipe that out. A failed exchange reloads pause for the next try.
  while (pause != ended && !pause_.compare_exchange_weak(pause, held)) {
  }
}

void KeyWatch::key_came() { move(held, none); }

}  // namespace dos
