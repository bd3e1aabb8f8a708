#include "keys.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "calls.h"
#include "signals.h"
#include "terminal.h"

namespace dos::posix {

namespace {

// How long the next byte of one key press may take: the time of a few characters at the
// line's speed, and no less than a moment, since a pseudo-terminal or a network hands a
// key's bytes over together. A lone Esc ends its key after it; a key typed later is not
// taken for part of it.
std::chrono::milliseconds key_moment(int fd) {
  constexpr std::chrono::milliseconds least{10};
  constexpr std::chrono::milliseconds most{100};
  constexpr int characters = 3;
  termios mode;
  if (tcgetattr(fd, &mode) != 0) return least;
  struct Speed {
    speed_t code;
    int bits_per_second;
  };
  static constexpr Speed slow_speeds[] = {{B50, 50},     {B75, 75},     {B110, 110},
                                          {B134, 134},   {B150, 150},   {B200, 200},
                                          {B300, 300},   {B600, 600},   {B1200, 1200},
                                          {B1800, 1800}, {B2400, 2400}, {B4800, 4800}};
  speed_t code = cfgetispeed(&mode);
  for (const Speed& speed : slow_speeds) {
    if (speed.code != code) continue;
    auto time = std::chrono::milliseconds(characters * 10 * 1000 / speed.bits_per_second);
    return std::clamp(time, least, most);
  }
  return least;  // 9600 bits per second and faster, or a pseudo-terminal's nominal speed
}

// The next byte when it comes within the moment; a signal does not cut the wait short.
std::optional<uint8_t> byte_within_moment(int fd, std::chrono::milliseconds moment) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + moment;
  pollfd ready{fd, POLLIN, 0};
  int got = retry_after_signal([&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  });
  if (got <= 0 || !(ready.revents & POLLIN)) return std::nullopt;
  return read_byte(fd);
}

// The bytes of a character that follow its first in UTF-8.
void take_rest_of_character(int fd, uint8_t first, std::chrono::milliseconds moment) {
  int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
  for (; more > 0; --more) {
    std::optional<uint8_t> next = byte_within_moment(fd, moment);
    if (!next || (*next & 0xC0) != 0x80) return;
  }
}

// The rest of what the terminal sent for the key press that began with `first`: an escape
// sequence (an arrow, a function key: Esc [ parameters and a final byte, or Esc O and a
// byte), Alt with a key (Esc and the key), or the rest of a character.
void take_rest_of_key(int fd, uint8_t first, std::chrono::milliseconds moment,
                      bool after_alt = false) {
  constexpr uint8_t escape = 0x1B;
  constexpr size_t longest_sequence = 32;
  if (first != escape) return take_rest_of_character(fd, first, moment);
  std::optional<uint8_t> next = byte_within_moment(fd, moment);
  if (!next) return;  // Esc alone
  if (*next == 'O') {
    byte_within_moment(fd, moment);
  } else if (*next == '[') {
    next = byte_within_moment(fd, moment);
    if (next == '[') {  // the Linux console's F1 to F5: Esc [ [ and a letter
      byte_within_moment(fd, moment);
      return;
    }
    for (size_t i = 0; next && i < longest_sequence; ++i) {
      if (*next >= 0x40 && *next <= 0x7E) return;  // the final byte
      next = byte_within_moment(fd, moment);
    }
  } else if (*next == escape && !after_alt) {
    take_rest_of_key(fd, escape, moment, true);  // Alt with an arrow: Esc and the arrow's sequence
  } else {
    take_rest_of_character(fd, *next, moment);
  }
}

}  // namespace

uint8_t read_byte(int fd) {
  uint8_t byte = 0;
  ssize_t got = retry_after_signal([&] { return ::read(fd, &byte, 1); }, fd, POLLIN);
  return got == 1 ? byte : 0;
}

uint8_t read_whole_key(int fd) {
  uint8_t first = read_byte(fd);
  take_rest_of_key(fd, first, key_moment(fd));
  return first;
}

KeyReadMode::KeyReadMode(int fd, const termios& saved)
    : fd_(fd), saved_(saved), keys_(keys_mode(saved)), note_(note_terminal_mode(fd, saved, keys_)) {
  tcsetattr(fd_, TCSANOW, &keys_);
}

KeyReadMode::~KeyReadMode() {
  give_back_mode(fd_, saved_, keys_);
  drop_terminal_mode_note(note_);
}

KeysHeld::KeysHeld(std::initializer_list<int> signal_numbers) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : signal_numbers) sigaddset(&held, signal_number);
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

KeysHeld::~KeysHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace dos::posix
