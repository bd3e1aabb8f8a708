#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace dos::posix {

namespace {

// ---- The keys.

std::atomic<KeyWatch*> watched_keys{nullptr};
std::atomic<uint8_t> quit_pressed{0};  // each Ctrl+PrtSc, counted: one ends the key prompt
static_assert(std::atomic<KeyWatch*>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

constexpr int key_signals[] = {SIGINT, SIGTSTP, SIGQUIT};  // Ctrl+Break, Pause, Ctrl+PrtSc
struct sigaction keys_before[std::size(key_signals)];
bool key_taken[std::size(key_signals)] = {};  // an ignored key stays ignored

void on_key(int signal_number) {
  KeyWatch* keys = watched_keys.load();
  if (keys == nullptr) return;
  switch (signal_number) {
    case SIGINT: keys->break_pressed(); break;
    case SIGTSTP: keys->pause_pressed(); break;
    case SIGQUIT:
      if (keys->printer_pressed()) quit_pressed.fetch_add(1);
      break;
    default: break;
  }
}

// ---- The terminal modes to give back at a hang-up or termination, in the order they were
// changed; a free slot has fd -1. The main flow fills a slot before it counts it.

struct ModeNote {
  std::atomic<int> fd{-1};
  termios before{};
  termios set{};
};
ModeNote mode_notes[8];  // the keys' echo, a raw console handle per terminal, a key read
std::atomic<int> mode_notes_used{0};

// The process group of this process, asked once: a process never leaves it unless it
// moves itself, which this one does not.
std::atomic<pid_t> own_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Whether the terminal still has the mode `set` in all that a program there may change: the
// input, output and local flags and the control characters (a driver may adjust the
// hardware flags it is given).
bool still_set(const termios& now, const termios& set) {
  return now.c_iflag == set.c_iflag && now.c_oflag == set.c_oflag &&
         now.c_lflag == set.c_lflag &&
         std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(set.c_cc));
}

void give_back_terminal_modes_now() {
  for (int at = mode_notes_used.load() - 1; at >= 0; --at) {
    int fd = mode_notes[at].fd.load();
    if (fd >= 0) give_back_mode(fd, mode_notes[at].before, mode_notes[at].set);
  }
}

// ---- The lock file. Until the first write, a hang-up or termination ends the run at once,
// the log as it was, and must not leave the lock file behind. Set with the end signals
// blocked.

char noted_lock_file[4096];
char noted_owner[256];
size_t noted_owner_size = 0;
bool noted_shared = false;
volatile sig_atomic_t lock_file_noted = 0;

// Whether the noted lock file still holds the noted line.
bool noted_lock_file_is_ours() {
  int fd = ::open(noted_lock_file, lock_file_reading_flags(noted_shared));
  if (fd < 0 && errno == EINVAL) fd = ::open(noted_lock_file, lock_file_reading_flags(false));
  if (fd < 0) return false;
  alignas(direct_block) static char text[direct_block];
  ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got == static_cast<ssize_t>(noted_owner_size) &&
         std::memcmp(text, noted_owner, noted_owner_size) == 0;
}

// ---- Hang-up and termination.

struct sigaction before_hangup {};
struct sigaction before_termination {};
bool end_signals_caught = false;

void on_end_signal(int signal_number) {
  // One that was ignored before it was caught (a run under nohup) and came in the moment
  // before catch_end_signals put the ignoring back stays ignored.
  const struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
  if (before.sa_handler == SIG_IGN) return;
  if (lock_file_noted && noted_lock_file_is_ours()) unlink(noted_lock_file);
  lock_file_noted = 0;
  give_back_terminal_modes_now();
  // Then the signal does what it did before it was caught.
  sigaction(SIGHUP, &before_hangup, nullptr);
  sigaction(SIGTERM, &before_termination, nullptr);
  end_signals_caught = false;
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

}  // namespace

void take_key_signals(KeyWatch& keys) {
  watched_keys.store(&keys);
  struct sigaction taken {};
  taken.sa_handler = on_key;
  taken.sa_flags = SA_RESTART;  // a blocked read goes on, never cut short
  sigemptyset(&taken.sa_mask);
  for (int signal_number : key_signals) sigaddset(&taken.sa_mask, signal_number);
  for (size_t i = 0; i < std::size(key_signals); ++i) {
    sigaction(key_signals[i], &taken, &keys_before[i]);
    key_taken[i] = keys_before[i].sa_handler != SIG_IGN;  // not this process's key
    if (!key_taken[i]) sigaction(key_signals[i], &keys_before[i], nullptr);
  }
}

void give_key_signals_back() {
  for (size_t i = 0; i < std::size(key_signals); ++i) {
    if (key_taken[i]) sigaction(key_signals[i], &keys_before[i], nullptr);
    key_taken[i] = false;
  }
  watched_keys.store(nullptr);
}

uint8_t quit_presses() { return quit_pressed.load(); }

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

pid_t process_group() {
  pid_t group = own_group.load();
  if (group == 0) {
    group = getpgrp();
    own_group.store(group);
  }
  return group;
}

// In the terminal's foreground, or on a terminal that is not the controlling one, the mode
// is set. From the background (a shell took the terminal back) a set would raise SIGTTOU
// and stop the process: the mode is set with SIGTTOU held for the call, and only while the
// terminal still has this process's own mode; one that the terminal's new owner set (a
// shell's line editor) is left alone.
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

int lock_file_reading_flags(bool shared) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  return shared ? flags | O_DIRECT : flags;
}

void note_lock_file(const std::string& path, const std::string& owner, bool shared) {
  if (lock_file_noted || path.size() >= sizeof noted_lock_file || owner.size() > sizeof noted_owner)
    return;
  path.copy(noted_lock_file, path.size());
  noted_lock_file[path.size()] = '\0';
  owner.copy(noted_owner, owner.size());
  noted_owner_size = owner.size();
  noted_shared = shared;
  lock_file_noted = 1;
}

void forget_lock_file(const std::string& path) {
  if (lock_file_noted && path == noted_lock_file) lock_file_noted = 0;
}

void catch_end_signals() {
  if (end_signals_caught) return;
  end_signals_caught = true;
  struct sigaction catching {};
  catching.sa_handler = on_end_signal;
  sigemptyset(&catching.sa_mask);
  for (int signal_number : {SIGHUP, SIGTERM}) {
    struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
    sigaction(signal_number, &catching, &before);
    if (before.sa_handler == SIG_IGN) sigaction(signal_number, &before, nullptr);
  }
}

namespace {

// What a locked log's write holds back: a host ending a door when the caller drops.
sigset_t end_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

bool end_signals_held = false;
sigset_t mask_before_held{};

void ignore(int signal_number) {
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  sigaction(signal_number, &ignoring, nullptr);
}

}  // namespace

EndSignalsBlocked::EndSignalsBlocked() : needed_(!end_signals_held) {
  sigset_t ending = end_set();
  if (needed_) pthread_sigmask(SIG_BLOCK, &ending, &before_);
}

EndSignalsBlocked::~EndSignalsBlocked() {
  if (needed_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void hold_end_signals() {
  if (end_signals_held) return;
  sigset_t held = end_set();
  pthread_sigmask(SIG_BLOCK, &held, &mask_before_held);
  end_signals_held = true;
}

void let_end_signals_through() {
  if (!end_signals_held) return;
  // A hang-up or termination let through here ends the process from its handler, which
  // gives the terminal modes back first (catch_end_signals).
  end_signals_held = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_held, nullptr);
}

void ignore_file_size_signal() {
  static bool ignored = false;
  if (!ignored) ignore(SIGXFSZ);
  ignored = true;
}

void ignore_pipe_signal() {
  static bool ignored = false;
  if (!ignored) ignore(SIGPIPE);
  ignored = true;
}

}  // namespace dos::posix
