// The console and the keys: standard output, the terminal's modes, and the signal keys that
// play Ctrl+Break, Pause and Ctrl+PrtSc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <optional>

#include "dos/posix_state.h"

namespace dos {

namespace {

// What the keys' handlers record, taken by take_key_requests. The handlers only record:
// they never end the run nor cut a call short.
std::atomic<bool> keys_watched{false};  // off: a taken key does nothing
std::atomic<bool> break_requested{false};
// A pause: recorded and not yet taken, then held by the check until a key (or a break,
// which ends it and is no break request).
enum PauseState : uint8_t { no_pause, pause_pending, pause_held, pause_ended };
std::atomic<uint8_t> pause_state{no_pause};
std::atomic<uint8_t> printer_switches{0};  // bit 0: Ctrl+PrtSc pressed an odd number of times
std::atomic<uint8_t> quit_presses{0};      // each Ctrl+PrtSc, counted: one ends the key prompt
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

constexpr int key_signals[] = {SIGINT, SIGTSTP, SIGQUIT};  // Ctrl+Break, Pause, Ctrl+PrtSc
struct sigaction keys_before[std::size(key_signals)];
bool key_taken[std::size(key_signals)] = {};  // an ignored key stays ignored

// Moves the pause from `from` to `to` when it stands at `from`.
bool move_pause(uint8_t from, uint8_t to) { return pause_state.compare_exchange_strong(from, to); }

void note_key(int signal_number) {
  if (!keys_watched.load()) return;
  switch (signal_number) {
    case SIGINT:
      // The break ends a pause that is pending or held and is no break request then.
      if (!move_pause(pause_pending, no_pause) && !move_pause(pause_held, pause_ended))
        break_requested.store(true);
      break;
    case SIGTSTP: move_pause(no_pause, pause_pending); break;  // none while one is held
    case SIGQUIT:  // a key like any other: it ends a held pause or the key prompt; switches
      printer_switches.fetch_xor(1);
      quit_presses.fetch_add(1);
      move_pause(pause_held, pause_ended);
      break;
    default: break;
  }
}

// The terminal modes to give back at a hang-up or termination, in the order they were
// changed; a free slot has fd -1. The main flow fills a slot before it counts it.
struct ModeNote {
  std::atomic<int> fd{-1};
  termios before{};
  termios set{};
};
ModeNote mode_notes[8];  // the keys' echo, a raw console handle per terminal, a key read
std::atomic<int> mode_notes_used{0};

// No line editing, no echo; the signal keys still signal.
termios without_editing(termios mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);  // Enter gives CR, as on DOS
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// The mode of a read of one key (the pause's, the key prompt's): without editing and without
// flow control, so that Ctrl+S is a key and cannot stop the output that follows.
termios keys_mode(termios mode) {
  mode = without_editing(mode);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
  return mode;
}

// The process group of this process, asked once: a process never leaves it unless it
// moves itself, which this one does not. Against it a terminal's foreground is told.
std::atomic<pid_t> own_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

pid_t process_group() {
  pid_t group = own_group.load();
  if (group == 0) {
    group = getpgrp();
    own_group.store(group);
  }
  return group;
}

// Whether the terminal still has the mode `set` in all that a program there may change: the
// input, output and local flags and the control characters (a driver may adjust the
// hardware flags it is given).
bool still_set(const termios& now, const termios& set) {
  return now.c_iflag == set.c_iflag && now.c_oflag == set.c_oflag &&
         now.c_lflag == set.c_lflag &&
         std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(set.c_cc));
}

// Gives the terminal at `fd` its mode `before` back, where this process set `set`: every
// give-back goes through here. It never stops the process, and is async-signal-safe (the
// hang-up handler calls it). In the terminal's foreground, or on a terminal that is not
// the controlling one, the mode is set. From the background (a shell took the terminal
// back) a set would raise SIGTTOU and stop the process: the mode is set with SIGTTOU held
// for the call, and only while the terminal still has this process's own mode; one that
// the terminal's new owner set (a shell's line editor) is left alone.
void give_back_mode(int fd, const termios& before, const termios& set) {
  pid_t foreground = tcgetpgrp(fd);
  if (foreground < 0 || foreground == process_group()) {
    tcsetattr(fd, TCSANOW, &before);
    return;
  }
  termios now;
  if (tcgetattr(fd, &now) != 0 || !still_set(now, set)) return;
  sigset_t stop, mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &stop, &mask);
  tcsetattr(fd, TCSANOW, &before);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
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
  int got = posix::retry_after_signal([&] {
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

// One key from a terminal in keys mode, consumed whole; its first byte.
uint8_t read_whole_key(int fd) {
  uint8_t first = read_byte(fd);
  take_rest_of_key(fd, first, key_moment(fd));
  return first;
}

// The terminal at `fd` in the keys mode for one read, its mode noted, and given back after.
class KeyReadMode {
 public:
  KeyReadMode(int fd, const termios& saved)
      : fd_(fd),
        saved_(saved),
        keys_(keys_mode(saved)),
        note_(note_terminal_mode(fd, saved, keys_)) {
    tcsetattr(fd_, TCSANOW, &keys_);
  }
  ~KeyReadMode() {
    give_back_mode(fd_, saved_, keys_);
    drop_terminal_mode_note(note_);
  }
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
  explicit KeysHeld(std::initializer_list<int> signal_numbers) {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : signal_numbers) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~KeysHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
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

// The echo is switched off on the controlling terminal while this process is in its
// foreground: through a standard handle on it, else through /dev/tty.
HostServices::State::KeysTerminal find_keys_terminal(HostServices::State& state) {
  HostServices::State::KeysTerminal keys;
  for (int standard : {STDIN_FILENO, STDOUT_FILENO}) {
    std::optional<termios> mode = state.standard_mode(standard);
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

}  // namespace

int note_terminal_mode(int fd, const termios& before, const termios& set) {
  int at = mode_notes_used.load();
  if (at == static_cast<int>(std::size(mode_notes))) return -1;
  catch_end_signals();
  mode_notes[at].before = before;
  mode_notes[at].set = set;
  mode_notes[at].fd.store(fd);
  mode_notes_used.store(at + 1);
  return at;
}

void move_terminal_mode_note(int note, int fd) {
  if (note >= 0) mode_notes[note].fd.store(fd);
}

void drop_terminal_mode_note(int note) {
  if (note < 0) return;
  mode_notes[note].fd.store(-1);
  int used = mode_notes_used.load();
  while (used > 0 && mode_notes[used - 1].fd.load() < 0) --used;
  mode_notes_used.store(used);
}

void give_back_terminal_modes_now() {
  for (int at = mode_notes_used.load() - 1; at >= 0; --at) {
    int fd = mode_notes[at].fd.load();
    if (fd >= 0) give_back_mode(fd, mode_notes[at].before, mode_notes[at].set);
  }
}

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
  if (first) {
    hold->second.original = mode;
    hold->second.raw = without_editing(mode);
    hold->second.note = note_terminal_mode(channel.fd, mode, hold->second.raw);
    hold->second.noted_fd = channel.fd;
  }
  termios raw = without_editing(mode);
  if (tcsetattr(channel.fd, TCSANOW, &raw) != 0) {
    if (first) {
      drop_terminal_mode_note(hold->second.note);
      terminals.erase(hold);
    }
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
    give_back_mode(channel.fd, hold->second.original, hold->second.raw);
    drop_terminal_mode_note(hold->second.note);
    terminals.erase(hold);
  } else if (hold != terminals.end() && hold->second.noted_fd == channel.fd) {
    for (auto& [handle, other] : channels) {
      if (&other == &channel || other.terminal != channel.terminal) continue;
      move_terminal_mode_note(hold->second.note, other.fd);  // this handle is closing
      hold->second.noted_fd = other.fd;
      break;
    }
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
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return read_byte(STDIN_FILENO);
  KeyReadMode keys(STDIN_FILENO, saved);
  // Ctrl+PrtSc is a key too: it ends the wait, and switches the copy as ever. DOS reads it
  // as an extended key, whose first byte is 0.
  KeysHeld held({SIGQUIT});
  uint8_t presses = quit_presses.load();
  return await_key(STDIN_FILENO, held, [&] { return quit_presses.load() != presses; })
      .value_or(0);
}

void HostServices::take_keys(bool on) {
  State& state = *state_;
  if (on == state.keys_taken) return;
  state.keys_taken = on;
  if (on) {
    break_requested.store(false);  // nothing is recorded before the watch
    pause_state.store(no_pause);
    printer_switches.store(0);
    struct sigaction taken {};
    taken.sa_handler = note_key;
    taken.sa_flags = SA_RESTART;  // a blocked read goes on, never cut short
    sigemptyset(&taken.sa_mask);
    for (int signal_number : key_signals) sigaddset(&taken.sa_mask, signal_number);
    for (size_t i = 0; i < std::size(key_signals); ++i) {
      sigaction(key_signals[i], &taken, &keys_before[i]);
      key_taken[i] = keys_before[i].sa_handler != SIG_IGN;  // not this process's key
      if (!key_taken[i]) sigaction(key_signals[i], &keys_before[i], nullptr);
    }
    return;
  }
  watch_keys(false);
  if (state.keys_terminal && state.keys_terminal->fd >= 0) {
    State::KeysTerminal& keys = *state.keys_terminal;
    give_back_mode(keys.fd, keys.before, keys.quiet);
    drop_terminal_mode_note(keys.note);
    if (keys.opened) ::close(keys.fd);
  }
  state.keys_terminal.reset();
  for (size_t i = 0; i < std::size(key_signals); ++i) {
    if (key_taken[i]) sigaction(key_signals[i], &keys_before[i], nullptr);
    key_taken[i] = false;
  }
}

void HostServices::watch_keys(bool on) {
  State& state = *state_;
  if (on) take_keys(true);
  if (on == state.watching) return;
  state.watching = on;
  keys_watched.store(on);
  if (!on || state.keys_terminal) return;
  // The keys are the watch's now: the terminal echoes none of them (not as ^C either), and
  // what is typed waits in its input unseen, as in a keyboard buffer.
  state.keys_terminal = find_keys_terminal(state);
  State::KeysTerminal& keys = *state.keys_terminal;
  if (keys.fd < 0) return;
  keys.quiet = keys.before;
  keys.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOCTL);
  if (keys.quiet.c_lflag != keys.before.c_lflag) {
    keys.note = note_terminal_mode(keys.fd, keys.before, keys.quiet);
    if (tcsetattr(keys.fd, TCSANOW, &keys.quiet) == 0) return;
    drop_terminal_mode_note(keys.note);
    keys.note = -1;
  }
  if (keys.opened) ::close(keys.fd);
  keys.fd = -1;
}

KeyRequests HostServices::take_key_requests() {
  KeyRequests requests;
  requests.pause_request = move_pause(pause_pending, pause_held);
  requests.break_request = break_requested.exchange(false);
  requests.printer_toggle = printer_switches.exchange(0) != 0;
  return requests;
}

void HostServices::hold_until_key() {
  // Held from here: a break that comes now ends the pause.
  uint8_t pause = pause_state.load();
  while (pause != pause_ended && !pause_state.compare_exchange_weak(pause, pause_held)) {
  }
  int fd = STDIN_FILENO;
  bool opened = false;
  if (!state_->standard_mode(fd)) {
    fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    opened = fd >= 0;  // none: nothing could end the pause
  }
  termios saved;
  if (fd >= 0 && tcgetattr(fd, &saved) == 0) {
    KeyReadMode keys(fd, saved);
    KeysHeld held({SIGINT, SIGQUIT});
    await_key(fd, held, [] { return pause_state.load() == pause_ended; });
    // The pause is over: a break that came while its key was read, held back until now,
    // is a break request.
    move_pause(pause_held, no_pause);
  }
  if (opened) ::close(fd);
  pause_state.store(no_pause);
}

}  // namespace dos
