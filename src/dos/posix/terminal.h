// The terminals this process asks about and the modes it changes on them: the standard
// handles' modes, asked once; terminals that handles hold in raw mode (IOCTL 4401h); the
// controlling terminal's echo, off while the keyboard watch is on. Every change is noted
// first, so that a hang-up or termination gives it back (signals.h), and giving a mode back
// never stops the process.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace dos::posix {

// No line editing, no echo, Enter giving CR as on DOS; the signal keys still signal.
termios without_editing(termios mode);
// The mode of a read of one key (the pause's, the key prompt's): without editing and
// without flow control, so that Ctrl+S is a key and cannot stop the output that follows.
termios keys_mode(termios mode);

class Terminals {
 public:
  Terminals() = default;
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // The terminal mode of a standard handle (0 to 2), or nothing when it is not a terminal;
  // asked once (IOCTL 4400h asks first, the keyboard watch after it).
  std::optional<termios> standard_mode(int fd);
  // What a look of another kind showed: the standard handle is no terminal.
  void not_a_terminal(int fd);

  // Raw mode on the terminal at `fd`, held by that handle until it lets go: the terminal it
  // is, or nothing when it refuses. The first holder notes the mode before.
  std::optional<dev_t> hold_raw(int fd);
  // The handle at `fd` lets its terminal go; the last one gives the terminal its mode back.
  void let_go(dev_t terminal, int fd);

  // While the watch is on, the controlling terminal echoes none of the keys (not as ^C
  // either), and what is typed waits in its input unseen, as in a keyboard buffer: through
  // a standard handle on it, else through /dev/tty, while this process is in its
  // foreground. Looked for once.
  void quiet_for_the_watch();
  void give_the_echo_back();

 private:
  static constexpr size_t standard_handles = 3;

  // A terminal's mode before the first handle switched it to raw, and who holds it so.
  struct Hold {
    termios original{};
    termios raw{};           // the mode the handles set
    int note = -1;           // its note_terminal_mode
    int noted_fd = -1;       // the handle the note gives the mode back through
    std::vector<int> fds;    // the handles that hold it
  };
  // The terminal whose echo the watch switched off.
  struct KeysTerminal {
    int fd = -1;          // -1: no echo to switch off
    bool opened = false;  // /dev/tty, opened for this
    termios before{};
    termios quiet{};      // the mode the watch set
    int note = -1;
  };
  KeysTerminal find_keys_terminal();

  std::array<std::optional<std::optional<termios>>, standard_handles> standard_modes_;
  std::map<dev_t, Hold> holds_;
  std::optional<KeysTerminal> keys_terminal_;  // once looked for
};

}  // namespace dos::posix
