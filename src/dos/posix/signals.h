// What the back end's signal handlers touch, all in this unit: the keys' handler, which
// records Ctrl+Break, Pause and Ctrl+PrtSc in the key watch; the notes of the terminal
// modes this process changed; the note of the lock file it holds; and the handler of
// hang-up and termination, which removes that lock file and gives those modes back before
// the signal takes its usual effect.
//
// The rule for every handler: it reads and writes only lock-free atomics and the fixed
// arrays of this unit, calls only async-signal-safe functions (signal-safety(7)), and
// takes no lock; a blocked call it interrupts is restarted, never cut short. The main flow
// fills a note before it publishes it (an atomic store last), with the end signals
// blocked where a note changes in more than one step.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <string>

#include "dos/key_watch.h"

namespace dos::posix {

// ---- The keys: SIGINT plays Ctrl+Break, SIGTSTP Pause and SIGQUIT Ctrl+PrtSc.

// From now on the three keys' signals go to `keys`; one that this process was started
// ignoring stays ignored (it is not this process's key).
void take_key_signals(KeyWatch& keys);
void give_key_signals_back();
// How many times Ctrl+PrtSc was pressed while watched: a change ends the key prompt.
uint8_t quit_presses();

// ---- Terminal modes: each change noted before it is made (the mode before it and the mode
// set) and dropped once the mode is given back, so that a hang-up or termination gives back
// every mode still noted, newest first.

// The note's number, or -1 when none was free.
int note_terminal_mode(int fd, const termios& before, const termios& set);
void move_terminal_mode_note(int note, int fd);  // the handle closes; another stays on it
void drop_terminal_mode_note(int note);
// Gives the terminal at `fd` its mode `before` back, where this process set `set`. It never
// stops the process: from the terminal's background the mode is set with SIGTTOU held, and
// only while the terminal still has this process's own mode.
void give_back_mode(int fd, const termios& before, const termios& set);
// This process's group, against which a terminal's foreground is told.
pid_t process_group();

// ---- The lock file a run holds beside the log: removed by the handler, as long as it
// still holds this run's line, when a hang-up or termination comes before the log's write.

void note_lock_file(const std::string& path, const std::string& owner, bool shared);
void forget_lock_file(const std::string& path);
// Flags of an open that reads a lock file from the server of a shared file system, past
// this machine's cache: a lock file made anew, of the same size within the same second,
// may otherwise read as the one before (sshfs keeps the pages of a file whose size and
// time look unchanged).
int lock_file_reading_flags(bool shared);
// What O_DIRECT reads in: a lock file's line is read into a buffer of this size.
inline constexpr size_t direct_block = 4096;

// ---- Hang-up and termination, caught once for their ending: the lock file removed, the
// terminal modes given back, then the signal's usual effect. An ignored one stays ignored.
void catch_end_signals();

// ---- Hang-up and termination held back while a log's write and its lock file's note
// change: they take their effect once let through.

// Held for the life of the object, where they are not held already.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked();
  ~EndSignalsBlocked();
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  bool needed_;
  sigset_t before_{};
};
// Held from a locked log's first write until let through at its unlock.
void hold_end_signals();
void let_end_signals_through();

// ---- Signals that would end the process where a call can answer instead.

// A write past the file-size limit answers EFBIG (a short write), for the whole run:
// ignored from the host's start, so that no limit met anywhere ends it without a report.
void ignore_file_size_signal();
// A write to a pipe or socket with no reader answers EPIPE; ignored before the first
// write to one.
void ignore_pipe_signal();

}  // namespace dos::posix
