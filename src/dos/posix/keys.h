// Keys read from a terminal as DOS reads them: one key press consumed whole, however many
// bytes the terminal sent for it (an arrow is several), in the keys mode for the time of
// the read, with the signal keys that end the wait held but inside it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace dos::posix {

// Reads one byte, restarting after a signal; 0 at the end of the input or on an error.
uint8_t read_byte(int fd);
// One key from a terminal in the keys mode, consumed whole; its first byte.
uint8_t read_whole_key(int fd);

// The terminal at `fd` in the keys mode for one read, its mode noted, and given back after.
class KeyReadMode {
 public:
  KeyReadMode(int fd, const termios& saved);
  ~KeyReadMode();
  KeyReadMode(const KeyReadMode&) = delete;
  KeyReadMode& operator=(const KeyReadMode&) = delete;

 private:
  int fd_;
  termios saved_;
  termios keys_;
  int note_;
};

// The signal keys that end a wait for a key, blocked except inside the wait, so that one
// that comes between the look at what they recorded and the wait still ends the wait.
class KeysHeld {
 public:
  explicit KeysHeld(std::initializer_list<int> signal_numbers);
  ~KeysHeld();
  KeysHeld(const KeysHeld&) = delete;
  KeysHeld& operator=(const KeysHeld&) = delete;

  const sigset_t& in_the_wait() const { return before_; }

 private:
  sigset_t before_;
};

// Waits for a key on the terminal at `fd`, in the keys mode, until `ended` says that a
// signal key ended the wait; the key is consumed whole. Its first byte, or nothing when the
// wait was ended so or the terminal hung up.
template <class Ended>
std::optional<uint8_t> await_key(int fd, const KeysHeld& held, Ended ended) {
  while (!ended()) {
    pollfd key{fd, POLLIN, 0};
    if (ppoll(&key, 1, nullptr, &held.in_the_wait()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (key.revents & POLLIN) return read_whole_key(fd);
    if (key.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
  }
  return std::nullopt;
}

}  // namespace dos::posix
