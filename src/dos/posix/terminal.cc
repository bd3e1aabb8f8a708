/*
 * Switches terminals to raw or quiet modes and puts them back. Each change saves the old mode,
 * notes it, sets the new one, and drops the note if the set fails or after the old mode is given
 * back. Raw holds are keyed by device number, so descriptors on one terminal share one saved mode,
 * and each successful hold_raw needs a let_go while its descriptor is still open. The watch's echo
 * is kept separately in keys_terminal_, which the destructor gives back.
 */
#include "terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "signals.h"

namespace dos::posix {

termios without_editing(termios mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);  // Enter gives CR, as on DOS
  // A read waits for one byte, with no timer, and returns as soon as it has it.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

termios keys_mode(termios mode) {
  mode = without_editing(mode);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
  return mode;
}

Terminals::~Terminals() { give_the_echo_back(); }

std::optional<termios> Terminals::standard_mode(int fd) {
  auto& known = standard_modes_[static_cast<size_t>(fd)];
  // The outer optional says whether the handle was asked, the inner one whether it is a terminal,
  // so a "no" is remembered too.
  if (!known) {
    termios mode;
    known = tcgetattr(fd, &mode) == 0 ? std::optional(mode) : std::nullopt;
  }
  return *known;
}

// emplace() without arguments stores an empty inner optional: asked, and no terminal.
void Terminals::not_a_terminal(int fd) { standard_modes_[static_cast<size_t>(fd)].emplace(); }

std::optional<dev_t> Terminals::hold_raw(int fd) {
  struct stat status;
  termios mode;
  if (fstat(fd, &status) != 0 || tcgetattr(fd, &mode) != 0) return std::nullopt;
  auto [hold, first] = holds_.try_emplace(status.st_rdev);
  if (first) {
    // Only the first holder sees the mode from before; a later one would read the raw mode already
    // set.
    hold->second.original = mode;
    hold->second.raw = without_editing(mode);
    hold->second.note = note_terminal_mode(fd, mode, hold->second.raw);
    hold->second.noted_fd = fd;
  }
  termios raw = without_editing(mode);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (first) {
      drop_terminal_mode_note(hold->second.note);
      holds_.erase(hold);
    }
    return std::nullopt;
  }
  hold->second.fds.push_back(fd);
  return status.st_rdev;
}

void Terminals::let_go(dev_t terminal, int fd) {
  auto hold = holds_.find(terminal);
  if (hold == holds_.end()) return;
  std::vector<int>& fds = hold->second.fds;
  if (auto held = std::find(fds.begin(), fds.end(), fd); held != fds.end()) fds.erase(held);
  // With descriptors 5 and 7 holding and the note on 5, letting 5 go moves the note to 7; letting
  // 7 go then restores the mode.
  if (fds.empty()) {
    give_back_mode(fd, hold->second.original, hold->second.raw);
    drop_terminal_mode_note(hold->second.note);
    holds_.erase(hold);
  } else if (hold->second.noted_fd == fd) {
    move_terminal_mode_note(hold->second.note, fds.front());  // this handle is closing
    hold->second.noted_fd = fds.front();
  }
}

Terminals::KeysTerminal Terminals::find_keys_terminal() {
  KeysTerminal keys;
  for (int standard : {STDIN_FILENO, STDOUT_FILENO}) {
    std::optional<termios> mode = standard_mode(standard);
    if (!mode) continue;
    if (tcgetpgrp(standard) != process_group()) continue;  // not the controlling one, or behind
    keys.fd = standard;
    keys.before = *mode;
    return keys;
  }
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return keys;  // no controlling terminal: no key can come
  if (tcgetattr(tty, &keys.before) == 0 && tcgetpgrp(tty) == process_group()) {
    keys.fd = tty;
    keys.opened = true;
  } else {
    ::close(tty);
  }
  return keys;
}

void Terminals::quiet_for_the_watch() {
  // A search that found nothing counts as well, until give_the_echo_back resets it.
  if (keys_terminal_) return;
  keys_terminal_ = find_keys_terminal();
  KeysTerminal& keys = *keys_terminal_;
  if (keys.fd < 0) return;
  keys.quiet = keys.before;
  keys.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOCTL);
  if (keys.quiet.c_lflag != keys.before.c_lflag) {
    keys.note = note_terminal_mode(keys.fd, keys.before, keys.quiet);
    if (tcsetattr(keys.fd, TCSANOW, &keys.quiet) == 0) return;
    drop_terminal_mode_note(keys.note);
    keys.note = -1;
  }
  // Reached when the echo was already off or the set failed; fd -1 then leaves nothing to give
  // back.
  if (keys.opened) ::close(keys.fd);
  keys.fd = -1;
}

void Terminals::give_the_echo_back() {
  if (keys_terminal_ && keys_terminal_->fd >= 0) {
    KeysTerminal& keys = *keys_terminal_;
    give_back_mode(keys.fd, keys.before, keys.quiet);
    drop_terminal_mode_note(keys.note);
    if (keys.opened) ::close(keys.fd);
  }
  keys_terminal_.reset();
}

}  // namespace dos::posix
