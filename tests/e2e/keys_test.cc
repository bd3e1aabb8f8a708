// The keyboard watch at a terminal, as a person would try it: the terminal's own control
// characters and other keys typed on a pseudo-terminal while the run waits at a known step
// with the watch installed (the read of a who-is-on file that the host has not written yet,
// a FIFO, or another node's hold on the log); the key prompt; a run that a shell moved to
// the background.
#include <sys/stat.h>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

// Whether `signal_number` waits to be delivered to process `pid`.
bool signal_pending(pid_t pid, int signal_number) {
  std::ifstream status(cat("/proc/", std::to_string(pid), "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if ((std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1) return true;
  }
  return false;
}

// Signal keys a person types one after the other, each taken by the run before the next:
// the terminal makes the key's signal, and then the signal is delivered.
void type(Terminal& terminal, std::initializer_list<int> controls) {
  for (int control : controls) {
    int signal_number = control == VINTR ? SIGINT : control == VSUSP ? SIGTSTP : SIGQUIT;
    terminal.press(control);
    for (int i = 0; i < 500 && signal_pending(terminal.pid(), signal_number); ++i)
      std::this_thread::sleep_for(2ms);
  }
}

// A who-is-on file that the host writes only when asked: a FIFO held open for writing, so
// that the run's read of the caller's name waits for it.
class CallerToCome {
 public:
  explicit CallerToCome(const fs::path& who_is_on) : path_(who_is_on) {
    fs::remove(path_);
    if (mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);  // read-write: the open waits for no reader
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
  }
  ~CallerToCome() {
    come();
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  CallerToCome(const CallerToCome&) = delete;
  CallerToCome& operator=(const CallerToCome&) = delete;

  const fs::path& path() const { return path_; }
  void come() {
    if (fd_ < 0) return;
    if (write(fd_, "Guest\r\n", 7) != 7) throw std::runtime_error("cannot write the FIFO");
    std::this_thread::sleep_for(20ms);  // read before the writer goes
    close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Keys typed one after the other: the terminal's control characters (typed as above),
// and what the terminal sends for other keys. The terminal has taken them all in when this
// returns.
void type_keys(Terminal& terminal, const std::vector<std::string_view>& keys) {
  const termios mode = terminal.mode();
  for (std::string_view key : keys) {
    int control = -1;
    for (int signal_key : {VINTR, VSUSP, VQUIT}) {
      if (key.size() == 1 && static_cast<cc_t>(key[0]) == mode.c_cc[signal_key])
        control = signal_key;
    }
    if (control >= 0) {
      type(terminal, {control});
    } else {
      terminal.send(key);
    }
  }
  // A terminal that does not echo tells nothing of taking bytes in: a moment for the last.
  std::this_thread::sleep_for(50ms);
}

constexpr std::string_view ctrl_c = "\x03", ctrl_z = "\x1a", ctrl_backslash = "\x1c";
constexpr std::string_view up_arrow = "\x1b[A", alt_c = "\x1b" "c";

class Keys : public e2e {
 protected:
  Keys() { host_tree(root()); }
  void SetUp() override {
    SKIP_UNDER_WINE("signal keys, a FIFO, a terminal's modes");
    caller_.emplace(at("bbs/mwork/whoson.1"));
  }

  // Waits until the run has installed the watch and waits for the caller's name.
  ::testing::AssertionResult waits_for_the_caller(Terminal& terminal) {
    if (!terminal.await_watch()) return ::testing::AssertionFailure() << "no watch installed";
    for (int i = 0; i < 2500; ++i) {
      if (holds_open(terminal.pid(), caller_->path())) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(2ms);
    }
    return ::testing::AssertionFailure() << "the run does not wait for the caller's name";
  }

  void let_the_caller_come() { caller_->come(); }
  // A plain who-is-on file in the FIFO's place.
  void caller_already_there() {
    caller_.reset();
    host_tree(root());
  }

  std::string log() const { return read_file(at("quibrel.log")); }

 private:
  std::optional<CallerToCome> caller_;
};

// The terminal has the mode `expected`, byte for byte.
::testing::AssertionResult has_mode(const Terminal& terminal, const termios& expected) {
  termios now = terminal.mode();
  if (now.c_iflag == expected.c_iflag && now.c_oflag == expected.c_oflag &&
      now.c_cflag == expected.c_cflag && now.c_lflag == expected.c_lflag &&
      now.c_line == expected.c_line &&
      std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(expected.c_cc)) &&
      cfgetispeed(&now) == cfgetispeed(&expected) && cfgetospeed(&now) == cfgetospeed(&expected))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "c_lflag " << now.c_lflag << ", not "
                                       << expected.c_lflag << "; c_iflag " << now.c_iflag
                                       << ", not " << expected.c_iflag << "; c_oflag "
                                       << now.c_oflag << ", not " << expected.c_oflag
                                       << " (or the control characters, or the speed)";
}

// The terminal has its modes from the start again.
::testing::AssertionResult modes_given_back(const Terminal& terminal) {
  return has_mode(terminal, terminal.start_mode());
}

TEST_F(Keys, PauseThenBreakBeforeTheNextCheckEndsThePauseAndTheRunGoesOn) {
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  type(terminal, {VSUSP, VINTR});
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), "") << "no *Break*, and the keys are not echoed";
  EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "");
}

TEST_F(Keys, QuitKeyDoesNothingButSwitchThePrinterCopy) {
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  type(terminal, {VQUIT, VQUIT});
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0") << "not ended, no core dumped";
  EXPECT_EQ(terminal.output(), "");
  EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
  EXPECT_TRUE(modes_given_back(terminal));
}

struct KeyRow {
  std::string_view name;
  std::string_view bytes;  // what the terminal sends for the key
};
void PrintTo(const KeyRow& row, std::ostream* out) { *out << row.name; }

class PauseKey : public Keys, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(PauseKey, EndsThePauseAndIsConsumedWhole) {
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  type(terminal, {VSUSP});
  let_the_caller_come();
  ASSERT_TRUE(terminal.await_keys_mode()) << "the pause holds the run";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(terminal.running()) << "it holds until a key";
  terminal.send(GetParam().bytes);
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), "") << "the key is not echoed";
  EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "") << "nothing is left for the shell";
}

INSTANTIATE_TEST_SUITE_P(e2e, PauseKey,
                         ::testing::Values(KeyRow{"letter", "k"}, KeyRow{"up_arrow", up_arrow},
                                           KeyRow{"f5", "\x1b[15~"},
                                           KeyRow{"application_arrow", "\x1bOB"},
                                           KeyRow{"ctrl_s", "\x13"},  // no flow control
                                           KeyRow{"quit_key", ctrl_backslash}),
                         row_name);

// The key prompt after a report ends at any key, and consumes it whole.
class PromptKey : public Keys, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(PromptKey, EndsThePromptAndIsConsumedWhole) {
  caller_already_there();
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(terminal.read_until(key_prompt, 5s)) << ::testing::PrintToString(terminal.output());
  std::string report = terminal.output().substr(0, terminal.output().size() - key_prompt.size());
  EXPECT_TRUE(is_report(report, "File not found"));
  ASSERT_TRUE(terminal.await_keys_mode());
  terminal.send(GetParam().bytes);
  EXPECT_EQ(terminal.wait_end(5s), "exit 255");
  EXPECT_EQ(terminal.output(), cat(report, key_prompt, "\r\n")) << "not echoed, nor held up";
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "");
}

INSTANTIATE_TEST_SUITE_P(e2e, PromptKey,
                         ::testing::Values(KeyRow{"letter", "k"}, KeyRow{"up_arrow", up_arrow},
                                           KeyRow{"quit_key", ctrl_backslash},
                                           KeyRow{"ctrl_s", "\x13"},
                                           KeyRow{"ctrl_s_then_a_key", "\x13k"}),
                         row_name);

// Where the run waits when the signal comes.
enum class Waiting { at_prompt, in_a_pause, in_the_background };

struct EndingRow {
  std::string_view name;
  int signal_number;
  Waiting waiting;
};
void PrintTo(const EndingRow& row, std::ostream* out) { *out << row.name; }

class EndedBySignal : public Keys, public ::testing::WithParamInterface<EndingRow> {};

TEST_P(EndedBySignal, GivesTheTerminalItsModesBackFirst) {
  const EndingRow& row = GetParam();
  if (row.waiting == Waiting::at_prompt) {
    caller_already_there();
    fs::remove(at("bbs/mwork/whoson.1"));  // a report, then the key prompt
  }
  Terminal terminal(job, root(), std::nullopt, Terminal::In::terminal, std::nullopt,
                    row.waiting == Waiting::in_the_background ? Terminal::Job::under_a_shell
                                                              : Terminal::Job::alone);
  switch (row.waiting) {
    case Waiting::at_prompt:
      ASSERT_TRUE(terminal.read_until(key_prompt, 5s))
          << ::testing::PrintToString(terminal.output());
      ASSERT_TRUE(terminal.await_keys_mode());
      break;
    case Waiting::in_a_pause:
      ASSERT_TRUE(waits_for_the_caller(terminal));
      type(terminal, {VSUSP});
      let_the_caller_come();
      ASSERT_TRUE(terminal.await_keys_mode());
      break;
    case Waiting::in_the_background:  // still waiting for the caller's name, its echo off
      ASSERT_TRUE(waits_for_the_caller(terminal));
      ASSERT_TRUE(terminal.to_background());
      break;
  }
  terminal.signal(row.signal_number);
  EXPECT_EQ(terminal.wait_end(2s), cat("signal ", std::to_string(row.signal_number)))
      << "at once, not stopped by the terminal";
  EXPECT_TRUE(modes_given_back(terminal)) << "line editing, echo, flow control";
  EXPECT_EQ(log(), "") << "the log as it was";
}

INSTANTIATE_TEST_SUITE_P(
    e2e, EndedBySignal,
    ::testing::Values(EndingRow{"termination_at_the_prompt", SIGTERM, Waiting::at_prompt},
                      EndingRow{"hang_up_at_the_prompt", SIGHUP, Waiting::at_prompt},
                      EndingRow{"termination_in_a_pause", SIGTERM, Waiting::in_a_pause},
                      EndingRow{"hang_up_in_a_pause", SIGHUP, Waiting::in_a_pause},
                      EndingRow{"termination_in_the_background", SIGTERM,
                                Waiting::in_the_background},
                      EndingRow{"hang_up_in_the_background", SIGHUP, Waiting::in_the_background}),
    row_name);

// A run that a shell moved to the background (stopped, the terminal taken back, continued)
// ends there without stopping again. It gives the terminal its modes back only while they
// are still its own: a mode the shell set meanwhile (its line editor's) is the shell's.
struct BackgroundRow {
  std::string_view name;
  int signal_number;  // 0: the caller's name comes and the run ends as usual
  bool shell_sets_its_mode;
};
void PrintTo(const BackgroundRow& row, std::ostream* out) { *out << row.name; }

class InTheBackground : public Keys, public ::testing::WithParamInterface<BackgroundRow> {};

TEST_P(InTheBackground, TheRunEndsAndLeavesTheTerminalAsItsOwnerHasIt) {
  const BackgroundRow& row = GetParam();
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt, Terminal::In::terminal, std::nullopt,
                    Terminal::Job::under_a_shell);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  ASSERT_TRUE(terminal.to_background());
  termios expected = terminal.start_mode();
  if (row.shell_sets_its_mode) {
    expected.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    terminal.set_mode(expected);
  }
  if (row.signal_number != 0) {
    terminal.signal(row.signal_number);
  } else {
    let_the_caller_come();
  }
  EXPECT_EQ(terminal.wait_end(2s), row.signal_number != 0
                                       ? cat("signal ", std::to_string(row.signal_number))
                                       : std::string("exit 0"));
  EXPECT_TRUE(has_mode(terminal, expected));
  if (row.signal_number == 0) {
    EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, InTheBackground,
    ::testing::Values(BackgroundRow{"usual_end", 0, false},
                      BackgroundRow{"usual_end_beside_the_shells_mode", 0, true},
                      BackgroundRow{"termination_beside_the_shells_mode", SIGTERM, true}),
    row_name);

// Keys typed while the run waits (for the caller's name, or for the log another node
// holds) go to the terminal's input, as to a keyboard buffer: the terminal echoes none of
// them, so nothing comes on the screen but what the run writes there, where it belongs.
// The signal keys act as ever at the next statement check; the terminal drops what was
// typed before one of them.
struct TypedRow {
  std::string_view name;
  std::vector<std::string_view> keys;
  // reported: the log held throughout, and the keys typed while the run waits for it at
  // its end, where no statement check comes
  enum Outcome { logged, broken, reported } outcome;
  std::string left;                                    // in the input for the shell
};
void PrintTo(const TypedRow& row, std::ostream* out) { *out << row.name; }

class TypedWhileTheRunWaits : public Keys, public ::testing::WithParamInterface<TypedRow> {};

TEST_P(TypedWhileTheRunWaits, NothingIsEchoed) {
  const TypedRow& row = GetParam();
  time_t before = time(nullptr);
  std::optional<LockedLog> other;
  if (row.outcome == TypedRow::reported) {
    caller_already_there();
    other.emplace(at("quibrel.log"));
  }
  Terminal terminal(job, root(), std::nullopt);
  if (row.outcome == TypedRow::reported) {
    ASSERT_TRUE(terminal.await_watch());
    // In the wait for the lock at the log's write, past the last statement check.
    for (int i = 0; i < 2500 && !waits_in_lock_call(terminal.pid()); ++i)
      std::this_thread::sleep_for(2ms);
  } else {
    ASSERT_TRUE(waits_for_the_caller(terminal));
  }
  type_keys(terminal, row.keys);
  if (row.outcome != TypedRow::reported) let_the_caller_come();  // else refused after its wait
  if (row.outcome != TypedRow::logged) {
    ASSERT_TRUE(terminal.read_until(key_prompt, 15s))
        << ::testing::PrintToString(terminal.output());
    ASSERT_TRUE(terminal.await_keys_mode());
    terminal.send("x");
  }
  EXPECT_EQ(terminal.wait_end(5s), row.outcome == TypedRow::reported ? "exit 255" : "exit 0");
  const std::string& shown = terminal.output();
  switch (row.outcome) {
    case TypedRow::logged:
      EXPECT_EQ(shown, "");
      EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
      break;
    case TypedRow::broken:
      EXPECT_EQ(shown, cat("*Break*", key_prompt, "\r\n"));
      EXPECT_FALSE(fs::exists(at("quibrel.log")));
      break;
    case TypedRow::reported: {
      std::string tail = cat(key_prompt, "\r\n");
      ASSERT_TRUE(shown.ends_with(tail)) << ::testing::PrintToString(shown);
      EXPECT_TRUE(is_report(std::string_view(shown).substr(0, shown.size() - tail.size()),
                            "Permission denied"));
      break;
    }
  }
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), row.left);
}

INSTANTIATE_TEST_SUITE_P(
    e2e, TypedWhileTheRunWaits,
    ::testing::Values(
        TypedRow{"arrow_and_alt_c", {up_arrow, alt_c}, TypedRow::logged, cat(up_arrow, alt_c)},
        TypedRow{"keys_about_a_pause_ended_by_the_break",
                 {ctrl_z, up_arrow, ctrl_c, alt_c},
                 TypedRow::logged,
                 std::string(alt_c)},
        TypedRow{"keys_before_a_break", {up_arrow, ctrl_backslash, alt_c, ctrl_c},
                 TypedRow::broken, ""},
        TypedRow{"every_key_before_a_report",
                 {ctrl_c, ctrl_z, ctrl_backslash, up_arrow, alt_c},
                 TypedRow::reported,
                 ""}),
    row_name);

TEST_F(Keys, BreakWithInputRedirectedShowsOnlyBreak) {
  Terminal terminal(job, root(), std::nullopt, Terminal::In::null_device);
  ASSERT_TRUE(waits_for_the_caller(terminal)) << "the echo is off through standard output";
  type(terminal, {VINTR});
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), "*Break*") << ::testing::PrintToString(terminal.output());
  EXPECT_FALSE(fs::exists(at("quibrel.log"))) << "the break came before the log was opened";
  EXPECT_TRUE(modes_given_back(terminal));
}

TEST_F(Keys, BreakAtTheTerminalEndsWithTheKeyPrompt) {
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  type(terminal, {VINTR});
  let_the_caller_come();
  ASSERT_TRUE(terminal.read_until(cat("*Break*", key_prompt), 5s))
      << ::testing::PrintToString(terminal.output());
  ASSERT_TRUE(terminal.await_keys_mode());
  type(terminal, {VINTR});  // the prompt waits for a key: a break is none
  EXPECT_TRUE(terminal.running());
  terminal.send("\x1b[D");
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), cat("*Break*", key_prompt, "\r\n"));
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "");
}

// A door that starts the run in a session of its own (setsid), with no controlling
// terminal, as the README tells: the caller's Ctrl+C and Ctrl+Z on the door's terminal go
// to the door, and the run neither breaks nor pauses. The door here is a shell that lives
// through its caller's keys.
TEST_F(Keys, DoorRunInASessionOfItsOwnIsNotBrokenNorPausedByTheCaller) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid (util-linux)";
  time_t before = time(nullptr);
  fs::path ending = at("door-ending");
  Terminal terminal(job, root(), std::nullopt, Terminal::In::terminal, std::nullopt,
                    Terminal::Job::alone,
                    {"/bin/sh", "-c",
                     cat("trap : INT TSTP; setsid -w \"$0\" \"$@\" </dev/null; echo $? >",
                         ending.string())});
  for (int i = 0; i < 2500 && !fs::exists(at("bbs/mwork/whoson.1")); ++i)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(100ms);  // the run waits for the caller's name
  terminal.press(VINTR);
  terminal.press(VSUSP);
  std::this_thread::sleep_for(100ms);
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0") << "not held by a pause";
  EXPECT_EQ(read_file(ending), "0\n");
  // The door's terminal echoes the keys as ever (^C^Z): they are the door's.
  EXPECT_EQ(terminal.output().find("*Break*"), std::string::npos) << terminal.output();
  EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
}

// The log is locked only for its write, which no key can hold up: a pause asked for while
// the run waits for another node's lock never holds the log, and other nodes go on.
TEST_F(Keys, PauseWhileWaitingForTheLogHoldsNoOtherNode) {
  caller_already_there();
  std::optional<LockedLog> other(at("quibrel.log"));
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(terminal.await_watch());
  for (int i = 0; i < 2500 && !waits_in_lock_call(terminal.pid()); ++i)
    std::this_thread::sleep_for(2ms);
  type(terminal, {VSUSP});
  other.reset();
  EXPECT_EQ(terminal.wait_end(3s), "exit 0") << "the run logs without pausing";
  auto started = std::chrono::steady_clock::now();
  Options options;
  options.cwd = root();
  EXPECT_EQ(run(job, options).ending, "exit 0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::string lines = log();
  size_t first_end = lines.find("\r\n");
  ASSERT_NE(first_end, std::string::npos) << lines;
  EXPECT_TRUE(is_log_line(lines.substr(0, first_end + 2), job_head, before, time(nullptr)));
  EXPECT_TRUE(is_log_line(lines.substr(first_end + 2), job_head, before, time(nullptr)));
  EXPECT_TRUE(modes_given_back(terminal));
}

}  // namespace
}  // namespace quibrel_e2e
