// The console and the keys: standard output, the terminal's modes, and the signal keys that
// play Ctrl+Break, Pause and Ctrl+PrtSc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "dos/posix_state.h"

namespace dos {

namespace {

// Set by the signal handlers, taken by take_key_requests.
std::atomic<bool> break_requested{false};
std::atomic<bool> pause_requested{false};
std::atomic<bool> printer_toggled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal keys' handlers are installed once; when the watch is off, a key's signal
// gets back what it had before and takes that effect. So giving the watch back at the end
// of a run costs nothing.
std::atomic<bool> watching_keys{false};
std::atomic<bool> key_handlers_installed{false};
struct sigaction before_interrupt {};
struct sigaction before_suspend {};
struct sigaction before_quit {};

// The terminal mode the watch changed (its signal keys not echoed), to give back.
termios keys_mode_before{};
std::atomic<bool> keys_mode_changed_now{false};

struct sigaction& before_key(int signal_number) {
  return signal_number == SIGINT ? before_interrupt
         : signal_number == SIGTSTP ? before_suspend
                                    : before_quit;
}

void note_key(int signal_number) {
  if (!watching_keys.load()) {
    key_handlers_installed.store(false);
    for (int other : {SIGINT, SIGTSTP, SIGQUIT}) sigaction(other, &before_key(other), nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    return;
  }
  switch (signal_number) {
    case SIGINT: break_requested.store(true); break;
    case SIGTSTP: pause_requested.store(true); break;
    case SIGQUIT: printer_toggled.store(true); break;
    default: break;
  }
}

// No line editing, no echo; the signal keys still signal.
termios without_editing(termios mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);  // Enter gives CR, as on DOS
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

void write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = posix::retry_after_signal(
        [&] { return ::write(STDOUT_FILENO, bytes.data(), bytes.size()); }, STDOUT_FILENO, POLLOUT);
    if (put <= 0) return;  // lost, as a write to a missing console is
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

// Reads one byte, restarting after a signal; 0 at the end of the input or on an error.
uint8_t read_byte(int fd) {
  uint8_t byte = 0;
  ssize_t got = posix::retry_after_signal([&] { return ::read(fd, &byte, 1); }, fd, POLLIN);
  return got == 1 ? byte : 0;
}

}  // namespace

std::optional<termios> HostServices::State::standard_mode(int fd) {
  auto& known = standard_modes_[static_cast<size_t>(fd)];
  if (!known) {
    termios mode;
    known = tcgetattr(fd, &mode) == 0 ? std::optional(mode) : std::nullopt;
  }
  return *known;
}

bool HostServices::State::make_raw(OpenFile& channel) {
  if (channel.terminal) return true;
  struct stat status;
  termios mode;
  if (fstat(channel.fd, &status) != 0 || tcgetattr(channel.fd, &mode) != 0) return false;
  auto [hold, first] = terminals.try_emplace(status.st_rdev);
  if (first) hold->second.original = mode;
  termios raw = without_editing(mode);
  if (tcsetattr(channel.fd, TCSANOW, &raw) != 0) {
    if (first) terminals.erase(hold);
    return false;
  }
  ++hold->second.holders;
  channel.terminal = status.st_rdev;
  return true;
}

void HostServices::State::release_raw(OpenFile& channel) {
  if (!channel.terminal) return;
  auto hold = terminals.find(*channel.terminal);
  if (hold != terminals.end() && --hold->second.holders == 0) {
    tcsetattr(channel.fd, TCSANOW, &hold->second.original);
    terminals.erase(hold);
  }
  channel.terminal.reset();
}

void HostServices::console_out(std::string_view bytes) {
  if (OpenFile* out = state_->channel(STDOUT_FILENO)) state_->before_write(*out);
  write_out(bytes);
}

void HostServices::display_out(std::string_view bytes) { console_out(bytes); }

Screen HostServices::screen() {
  Screen screen;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col != 0) screen.width = size.ws_col;
    if (size.ws_row != 0) screen.height = size.ws_row;
  }
  return screen;
}

void HostServices::flush_keys() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

uint8_t HostServices::read_key() {
  termios saved;
  bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios keys = without_editing(saved);
    tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  }
  uint8_t key = read_byte(STDIN_FILENO);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}

void give_back_keys_mode_now() {
  if (keys_mode_changed_now.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &keys_mode_before);
}

bool keys_mode_changed() { return keys_mode_changed_now.load(); }

void HostServices::watch_keys(bool on) {
  State& state = *state_;
  if (on == state.watching) return;
  state.watching = on;
  if (!on) {
    watching_keys.store(false);
    give_back_keys_mode_now();
    return;
  }
  if (!key_handlers_installed.load()) {
    struct sigaction watch {};
    watch.sa_handler = note_key;
    watch.sa_flags = SA_RESTART;  // a blocked read goes on, never cut short
    sigemptyset(&watch.sa_mask);
    for (int signal_number : {SIGINT, SIGTSTP, SIGQUIT})
      sigaction(signal_number, &watch, &before_key(signal_number));
    key_handlers_installed.store(true);
  }
  watching_keys.store(true);
  // The signal keys are taken by the watch: the terminal does not echo them as ^C.
  std::optional<termios> mode = state.standard_mode(STDIN_FILENO);
  if (mode && (mode->c_lflag & ECHOCTL)) {
    keys_mode_before = *mode;
    termios quiet = *mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) keys_mode_changed_now.store(true);
  }
}

KeyRequests HostServices::take_key_requests() {
  return {break_requested.exchange(false), pause_requested.exchange(false),
          printer_toggled.exchange(false)};
}

void HostServices::hold_until_key() {
  int fd = STDIN_FILENO;
  bool opened = false;
  if (!isatty(fd)) {
    fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;  // no terminal: nothing could end the pause
    opened = true;
  }
  termios saved;
  if (tcgetattr(fd, &saved) == 0) {
    termios keys = without_editing(saved);
    tcsetattr(fd, TCSANOW, &keys);
    // SIGINT stays blocked except inside ppoll, so one that comes between the look at the
    // flag and the wait still ends the wait.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    for (;;) {
      if (break_requested.exchange(false)) break;  // ends the pause, does not stop the run
      pollfd key{fd, POLLIN, 0};
      if (ppoll(&key, 1, nullptr, &before) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (key.revents & POLLIN) {
        read_byte(fd);
        break;
      }
      if (key.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    tcsetattr(fd, TCSANOW, &saved);
  }
  if (opened) ::close(fd);
}

}  // namespace dos
