// The console and the keys: standard output, the screen's size, the key prompt's key, and
// the signal keys that play Ctrl+Break, Pause and Ctrl+PrtSc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "calls.h"
#include "host.h"
#include "keys.h"
#include "signals.h"

namespace dos::posix {

namespace {

void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = retry_after_signal(
        [&] { return ::write(STDOUT_FILENO, bytes.data(), bytes.size()); }, STDOUT_FILENO, POLLOUT);
    if (put <= 0) return;  // lost, as a write to a missing console is
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

}  // namespace

void PosixHost::console_out(std::string_view bytes) {
  ignore_pipe_signal();  // standard output: a pipe may be closed (a full file: EFBIG)
  write_out(bytes);
}

Screen PosixHost::screen() {
  Screen screen;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col != 0) screen.width = size.ws_col;
    if (size.ws_row != 0) screen.height = size.ws_row;
  }
  return screen;
}

void PosixHost::flush_keys() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

std::optional<uint8_t> PosixHost::read_console_key() {
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  KeyReadMode keys(STDIN_FILENO, saved);
  // Ctrl+PrtSc is a key too: it ends the wait, and switches the copy as ever. DOS reads it
  // as an extended key, whose first byte is 0.
  KeysHeld held({SIGQUIT});
  uint8_t presses = quit_presses();
  return await_key(STDIN_FILENO, held, [&] { return quit_presses() != presses; }).value_or(0);
}

uint8_t PosixHost::read_input_byte() { return read_byte(STDIN_FILENO); }

void PosixHost::take_keys(KeyWatch& keys) { take_key_signals(keys); }

void PosixHost::give_keys_back() {
  terminals_.give_the_echo_back();
  give_key_signals_back();
}

void PosixHost::watch_keys(bool on) {
  if (on) terminals_.quiet_for_the_watch();
}

void PosixHost::wait_for_key(KeyWatch& keys) {
  int fd = STDIN_FILENO;
  bool opened = false;
  if (!terminals_.standard_mode(fd)) {
    fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    opened = fd >= 0;  // none: nothing could end the pause
  }
  termios saved;
  if (fd >= 0 && tcgetattr(fd, &saved) == 0) {
    KeyReadMode mode(fd, saved);
    KeysHeld held({SIGINT, SIGQUIT});
    await_key(fd, held, [&] { return keys.pause_ended(); });
    // The pause is over: a break that came while its key was read, held back until now,
    // is a break request.
    keys.key_came();
  }
  if (opened) ::close(fd);
}

}  // namespace dos::posix
