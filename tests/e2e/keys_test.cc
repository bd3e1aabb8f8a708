// The keyboard watch at a terminal, as a person would try it: the terminal's own control
// characters typed on a pseudo-terminal while the run waits at a known step with the watch
// installed: the read of a who-is-on file that the host has not written yet (a FIFO).
#include <sys/stat.h>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

// Whether process `pid` has `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code failed;
  fs::path descriptors = cat("/proc/", std::to_string(pid), "/fd");
  for (const auto& entry : fs::directory_iterator(descriptors, failed)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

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

// Keys a person types one after the other, each taken by the run before the next: the
// terminal echoes a key's byte once it has made its signal (while it echoes at all), and
// then the signal is delivered.
void type(Terminal& terminal, std::initializer_list<int> controls) {
  for (int control : controls) {
    int signal_number = control == VINTR ? SIGINT : control == VSUSP ? SIGTSTP : SIGQUIT;
    terminal.press(control);
    terminal.read_until(std::string(1, static_cast<char>(terminal.mode().c_cc[control])), 500ms);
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

// The terminal has its modes from the start again.
::testing::AssertionResult modes_given_back(const Terminal& terminal) {
  termios now = terminal.mode();
  const termios& start = terminal.start_mode();
  if (now.c_lflag == start.c_lflag && now.c_iflag == start.c_iflag &&
      now.c_cc[VMIN] == start.c_cc[VMIN] && now.c_cc[VTIME] == start.c_cc[VTIME])
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "c_lflag " << now.c_lflag << ", was "
                                       << start.c_lflag << "; c_iflag " << now.c_iflag
                                       << ", was " << start.c_iflag;
}

TEST_F(Keys, PauseThenBreakBeforeTheNextCheckEndsThePauseAndTheRunGoesOn) {
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(waits_for_the_caller(terminal));
  type(terminal, {VSUSP, VINTR});
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.shown(), "") << "no *Break*, and the keys are not echoed as ^Z ^C";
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
  EXPECT_EQ(terminal.shown(), "");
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
  EXPECT_EQ(terminal.shown(), "") << "the key is not echoed";
  EXPECT_TRUE(is_log_line(log(), job_head, before, time(nullptr)));
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "") << "nothing is left for the shell";
}

INSTANTIATE_TEST_SUITE_P(e2e, PauseKey,
                         ::testing::Values(KeyRow{"letter", "k"}, KeyRow{"up_arrow", "\x1b[A"},
                                           KeyRow{"f5", "\x1b[15~"},
                                           KeyRow{"application_arrow", "\x1bOB"}),
                         row_name);

struct EndingRow {
  std::string_view name;
  int signal_number;
  bool at_prompt;  // else during a pause
};
void PrintTo(const EndingRow& row, std::ostream* out) { *out << row.name; }

class EndedBySignal : public Keys, public ::testing::WithParamInterface<EndingRow> {};

TEST_P(EndedBySignal, GivesTheTerminalItsModesBackFirst) {
  const EndingRow& row = GetParam();
  if (row.at_prompt) {
    caller_already_there();
    fs::remove(at("bbs/mwork/whoson.1"));  // a report, then the key prompt
  }
  Terminal terminal(job, root(), std::nullopt);
  if (row.at_prompt) {
    ASSERT_TRUE(terminal.read_until(key_prompt, 5s)) << ::testing::PrintToString(terminal.output());
  } else {
    ASSERT_TRUE(waits_for_the_caller(terminal));
    type(terminal, {VSUSP});
    let_the_caller_come();
  }
  ASSERT_TRUE(terminal.await_keys_mode());
  terminal.signal(row.signal_number);
  EXPECT_EQ(terminal.wait_end(5s), cat("signal ", std::to_string(row.signal_number)));
  EXPECT_TRUE(modes_given_back(terminal)) << "line editing, echo, the keys' echo";
  EXPECT_EQ(log(), "") << "the log as it was";
}

INSTANTIATE_TEST_SUITE_P(e2e, EndedBySignal,
                         ::testing::Values(EndingRow{"termination_at_the_prompt", SIGTERM, true},
                                           EndingRow{"hang_up_at_the_prompt", SIGHUP, true},
                                           EndingRow{"termination_in_a_pause", SIGTERM, false},
                                           EndingRow{"hang_up_in_a_pause", SIGHUP, false}),
                         row_name);

TEST_F(Keys, BreakWithInputRedirectedShowsOnlyBreak) {
  Terminal terminal(job, root(), std::nullopt, Terminal::In::null_device);
  ASSERT_TRUE(waits_for_the_caller(terminal)) << "the keys' echo is off through standard output";
  type(terminal, {VINTR});
  let_the_caller_come();
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.shown(), "*Break*") << ::testing::PrintToString(terminal.output());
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
  EXPECT_EQ(terminal.shown(), cat("*Break*", key_prompt, "\r\n"));
  EXPECT_TRUE(modes_given_back(terminal));
  EXPECT_EQ(terminal.left_in_input(), "");
}

// The log is locked only for its write, which no key can hold up: a pause asked for while
// the run waits for another node's lock never holds the log, and other nodes go on.
TEST_F(Keys, PauseWhileWaitingForTheLogHoldsNoOtherNode) {
  caller_already_there();
  std::optional<LockedLog> other(at("quibrel.log"));
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(terminal.await_watch());
  for (int i = 0; i < 2500 && !holds_open(terminal.pid(), at("quibrel.log")); ++i)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);  // into the wait for the lock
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
