// Running the built quibrel as a user would: in a fresh directory, with standard output
// sent to a file, a pipe, /dev/null or nowhere, or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../usage_screen.h"

extern char** environ;

namespace quibrel_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view usage_screen = testing_support::usage_screen_bytes;

inline constexpr std::string_view key_prompt = "\r\nHit any key to return to system";

// Joins texts by appending (GCC 12 warns falsely on chains of operator+).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string text;
  (text.append(std::string_view(parts)), ...);
  return text;
}

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first record of node.dat, 256 bytes, with the node number at offset 95.
inline std::string node_record(int16_t node) {
  std::string record(256, '\0');
  record[95] = static_cast<char>(node & 0xFF);
  record[96] = static_cast<char>((node >> 8) & 0xFF);
  return record;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error(cat("cannot write ", path.string()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether process `pid` has `path` open.
inline bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code failed;
  fs::path descriptors = cat("/proc/", std::to_string(pid), "/fd");
  for (const auto& entry : fs::directory_iterator(descriptors, failed)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

// Whether process `pid` waits in a lock call (fcntl) now.
inline bool waits_in_lock_call(pid_t pid) {
  std::ifstream status(cat("/proc/", std::to_string(pid), "/syscall"));
  long number = -1;
  status >> number;
  return number == SYS_fcntl;
}

// What a descriptor that does not wait (a FIFO's non-blocking end, a terminal that asks for
// no byte) has to give now.
inline std::string read_what_waits(int fd) {
  std::string bytes;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

// Every entry below a directory: "dir", a link and what it names, "fifo", or the file's mode and
// bytes.
using Snapshot = std::map<std::string, std::string>;

// A link and a FIFO are shown for what they are, unread: a read of a FIFO would wait for
// its writer.
inline Snapshot snapshot(const fs::path& root) {
  Snapshot entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();  // no link followed
    if (entry.is_symlink()) {
      entries[name] = cat("link to ", fs::read_symlink(entry.path()).string());
    } else if (entry.is_fifo()) {
      entries[name] = "fifo";
    } else if (entry.is_directory()) {
      entries[name] = "dir";
    } else {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o ",
                    static_cast<unsigned>(entry.status().permissions()));
      entries[name] = cat(mode, read_file(entry.path()));
    }
  }
  return entries;
}

// A fresh directory, removed with all it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qeXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// How a run ended: "exit N", "signal N" or "timeout".
inline std::string ending_of(int status) {
  if (WIFEXITED(status)) return cat("exit ", std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return cat("signal ", std::to_string(WTERMSIG(status)));
  return "stopped";
}

// Waits for a child for at most `limit`; kills it when it outlasts that.
inline std::string wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ending_of(status);
    if (done < 0 && errno != EINTR) return "lost";
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "timeout";
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The quibrel the suite runs: QUIBREL_BINARY when set (the cross-built quibrel.exe, say),
// else the one built beside the suite.
inline const std::string& quibrel_binary() {
  static const std::string binary = [] {
    const char* chosen = std::getenv("QUIBREL_BINARY");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : QUIBREL_BINARY);
  }();
  return binary;
}

// A Windows quibrel.exe runs under Wine (QUIBREL_WINE, else /usr/bin/wine), with the
// WINEPREFIX and the wineserver that the caller set up.
inline bool under_wine() { return quibrel_binary().ends_with(".exe"); }

inline std::string wine_loader() {
  const char* wine = std::getenv("QUIBREL_WINE");
  return wine != nullptr && *wine != '\0' ? wine : "/usr/bin/wine";
}

// The quibrel-check the suite runs: QUIBREL_CHECK_BINARY when set (the cross-built
// quibrel-check.exe, say: the windows test preset sets both), else the one built beside the
// suite. A test that holds quibrel-check against quibrel takes both from here and
// under_wine(), and so runs under Wine as well.
inline const std::string& check_binary() {
  static const std::string binary = [] {
    const char* chosen = std::getenv("QUIBREL_CHECK_BINARY");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : QUIBREL_CHECK_BINARY);
  }();
  return binary;
}

// Skips a test that asks for what only a POSIX host has (QUIBREL_DRIVES, file modes,
// record locks, signals, a pseudo-terminal), saying which.
#define SKIP_UNDER_WINE(why) \
  if (::quibrel_e2e::under_wine()) GTEST_SKIP() << "not under Wine: " << why

// The argument and environment vectors of a run, built before fork.
class Command {
 public:
  Command(const std::vector<std::string>& args, const std::optional<std::string>& drives,
          const std::vector<std::string>& more_variables = {},
          const std::vector<std::string>& before = {}, const std::string& program = {}) {
    arguments_ = before;  // a program that runs quibrel, such as strace with its options
    const std::string binary = program.empty() ? quibrel_binary() : program;
    if (binary.ends_with(".exe")) arguments_.push_back(wine_loader());
    arguments_.push_back(binary);
    arguments_.insert(arguments_.end(), args.begin(), args.end());
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("QUIBREL_")) variables_.emplace_back(*variable);
    }
    if (drives) variables_.push_back(cat("QUIBREL_DRIVES=", *drives));
    variables_.insert(variables_.end(), more_variables.begin(), more_variables.end());
    // The runs' failures stay out of this machine's system log unless a test asks for them.
    if (std::none_of(more_variables.begin(), more_variables.end(),
                     [](const std::string& v) { return v.starts_with("QUIBREL_SYSLOG"); }))
      variables_.push_back("QUIBREL_SYSLOG=off");
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (auto& variable : variables_) envp_.push_back(variable.data());
    envp_.push_back(nullptr);
  }

  // In the child: only async-signal-safe calls from here on.
  [[noreturn]] void exec_in(const char* directory) {
    if (chdir(directory) == 0) execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> variables_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// QUIBREL_E2E_RECORD=DIRECTORY writes down every run the suite makes, one file a test in
// that directory, so that two builds of quibrel can be held side by side over the same
// scenarios (QUIBREL_BINARY, then diff -r of the two directories): each run's arguments,
// its ending, its standard output and error and the log it left, byte for byte, with what
// differs from one run to the next masked: the sandbox's random name and the log lines'
// times. The log is not written down where other runs went on meanwhile: what it holds
// then depends on the order in which they came.
class RunRecord {
 public:
  // Taken when a run starts, and given back when it has ended (note) or was killed
  // (abandoned).
  struct Ticket {
    uint64_t serial = 0;
    bool alone = true;
    bool ended = false;
  };
  static Ticket started() {
    std::lock_guard<std::mutex> hold(lock());
    Ticket ticket{++counts().starts, counts().live == 0};
    ++counts().live;
    return ticket;
  }
  static void abandoned(Ticket& ticket) {
    std::lock_guard<std::mutex> hold(lock());
    end(ticket);
  }
  static void note(Ticket& ticket, const std::vector<std::string>& args,
                   std::string_view ending, std::string_view out, std::string_view err,
                   const fs::path& cwd) {
    std::lock_guard<std::mutex> hold(lock());
    if (!end(ticket)) return;
    bool alone = ticket.alone && counts().live == 0 && counts().starts == ticket.serial;
    const char* directory = std::getenv("QUIBREL_E2E_RECORD");
    if (directory == nullptr || *directory == '\0') return;
    std::string test = test_name();
    std::string text = cat("== run ", std::to_string(++runs_of(test)), "\nargs:");
    for (const auto& arg : args) text += cat(" ", shown(arg));
    text += cat("\nending: ", ending, "\nstdout: ", shown(out), "\nstderr: ", shown(err), "\n");
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(cwd, ignored)) {
      if (!alone) break;
      std::string name = entry.path().filename().string();
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "QUIBREL.LOG" && entry.is_regular_file(ignored))
        text += cat("log ", shown(name), ": ", log_of(entry.path()), "\n");
    }
    std::ofstream record(fs::path(directory) / test, std::ios::binary | std::ios::app);
    record << text;
  }

 private:
  struct Counts {
    uint64_t starts = 0;
    int live = 0;
  };
  static Counts& counts() {
    static Counts runs;
    return runs;
  }
  static std::mutex& lock() {
    static std::mutex held;
    return held;
  }
  // False when the ticket was given back already.
  static bool end(Ticket& ticket) {
    if (ticket.serial == 0 || ticket.ended) return false;
    ticket.ended = true;
    --counts().live;
    return true;
  }
  // The test's full name as a file name: "e2e_ShowsUsage.PrintsTheTwelveLines..." for
  // "e2e/ShowsUsage.PrintsTheTwelveLines...".
  static std::string test_name() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test == nullptr ? "outside_a_test"
                                       : cat(test->test_suite_name(), ".", test->name());
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  }
  static int& runs_of(const std::string& test) {
    static std::map<std::string, int> runs;
    return runs[test];
  }
  // A log's bytes; of a large one (a sparse log past 2 GiB) its size and its last bytes.
  static std::string log_of(const fs::path& log) {
    constexpr uintmax_t largest_whole = 1 << 20;
    constexpr std::streamoff tail = 4096;
    uintmax_t size = fs::file_size(log);
    if (size <= largest_whole) return shown(read_file(log));
    std::ifstream in(log, std::ios::binary);
    in.seekg(-tail, std::ios::end);
    std::string last((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cat(std::to_string(size), " bytes, ending in ", shown(last));
  }
  // The bytes as a C string would spell them, the masks applied.
  static std::string shown(std::string_view bytes) {
    std::string text = masked(bytes);
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += cat("\\", std::string(1, static_cast<char>(c)));
      } else if (c < 0x20 || c >= 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  // A sandbox ("/tmp/qe" and six characters, or "\tmp\qe" in a DOS path) and a log line's
  // time (" at hh:mm:ss on mm-dd-yyyy") are masked.
  static std::string masked(std::string_view bytes) {
    std::string text(bytes);
    std::string sandbox = (fs::temp_directory_path() / "qe").string();
    std::string dos_sandbox = sandbox;
    std::replace(dos_sandbox.begin(), dos_sandbox.end(), '/', '\\');
    for (const std::string& name : {sandbox, dos_sandbox}) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        size_t random = at + name.size();
        for (size_t i = random; i < random + 6 && i < text.size(); ++i) text[i] = 'X';
      }
    }
    constexpr std::string_view stamp = " at 00:00:00 on 00-00-0000";
    for (size_t at = text.find(" at "); at != std::string::npos; at = text.find(" at ", at + 1)) {
      if (at + stamp.size() > text.size()) break;
      bool is_stamp = true;
      for (size_t i = 0; i < stamp.size() && is_stamp; ++i) {
        char c = text[at + i];
        is_stamp = stamp[i] == '0' ? c >= '0' && c <= '9' : c == stamp[i];
      }
      if (is_stamp) text.replace(at, stamp.size(), " at hh:mm:ss on mm-dd-yyyy");
    }
    return text;
  }
};

// Where standard output goes: a file, a pipe nobody reads, /dev/null, or a closed handle.
enum class Output { file, closed_pipe, null_device, closed };

struct Options {
  fs::path cwd;                       // the working directory of the run
  std::optional<std::string> drives;  // QUIBREL_DRIVES; none: left unset
  Output output = Output::file;
  std::vector<std::string> environment;  // more variables, "NAME=value"
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE of the run, in bytes
  std::vector<std::string> wrapper;       // runs quibrel under this program (strace ...)
  std::optional<uid_t> user;              // runs as this user (and group of the same number)
  std::string program;                    // another program run in quibrel's place
  // The quibrel built beside the suite for this machine, whatever QUIBREL_BINARY names: a
  // Linux node beside the Windows nodes under Wine.
  bool native = false;
};

struct Result {
  std::string ending;  // "exit 0", "signal 13", ...
  std::string out;     // standard output, when it went to a file
  std::string err;
  time_t before = 0;  // the clock around the run
  time_t after = 0;
};

// A run of quibrel that has been started, with standard input from /dev/null.
class Started {
 public:
  explicit Started(const std::vector<std::string>& args, const Options& options)
      : args_(args), cwd_(options.cwd) {
    std::string out_path = out_path_.string();
    std::string err_path = err_path_.string();
    std::string cwd = options.cwd.string();
    Command command(args, options.drives, options.environment, options.wrapper,
                    !options.program.empty() ? options.program
                    : options.native         ? std::string(QUIBREL_BINARY)
                                             : quibrel_binary());

    int pipe_ends[2] = {-1, -1};
    if (options.output == Output::closed_pipe) {
      if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
      close(pipe_ends[0]);  // nobody reads: a write gets EPIPE, or SIGPIPE
    }
    result_.before = time(nullptr);
    ticket_ = RunRecord::started();
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = -1;
      switch (options.output) {
        case Output::file:
          out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          break;
        case Output::closed_pipe:
          out = pipe_ends[1];
          break;
        case Output::null_device:
          out = open("/dev/null", O_WRONLY);
          break;
        case Output::closed:
          out = -2;
          break;
      }
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out == -1 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(err, 2);
      if (out >= 0) dup2(out, 1);
      for (int fd : {in, out, err})
        if (fd > 2) close(fd);
      if (out == -2) close(1);
      if (options.user && (setgid(*options.user) != 0 || setuid(*options.user) != 0)) _exit(124);
      if (options.file_size_limit) {
        rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
      }
      command.exec_in(cwd.c_str());
    }
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Started() { RunRecord::abandoned(ticket_); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end: at most `limit`, then the run is killed.
  Result finish(std::chrono::milliseconds limit = 30s) {
    result_.ending = wait_for(pid_, limit);
    result_.after = time(nullptr);
    result_.out = read_file(out_path_);
    result_.err = read_file(err_path_);
    RunRecord::note(ticket_, args_, result_.ending, result_.out, result_.err, cwd_);
    return result_;
  }

 private:
  std::vector<std::string> args_;
  fs::path cwd_;
  RunRecord::Ticket ticket_;
  TempDir capture_;
  fs::path out_path_ = capture_.path() / "stdout";
  fs::path err_path_ = capture_.path() / "stderr";
  pid_t pid_ = -1;
  Result result_;
};

// Runs quibrel to its end, with standard input from /dev/null.
inline Result run(const std::vector<std::string>& args, const Options& options) {
  return Started(args, options).finish();
}

// Another node's run holds the log's lock.
class LockedLog {
 public:
  explicit LockedLog(const fs::path& log)
      : fd_(open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || fcntl(fd_, F_OFD_SETLK, &lock) != 0)
      throw std::runtime_error("cannot lock the log");
  }
  ~LockedLog() { release(); }
  LockedLog(const LockedLog&) = delete;
  LockedLog& operator=(const LockedLog&) = delete;

  void write_and_release(std::string_view bytes) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write the log");
    release();
  }

  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The state letter of process `pid` ('R', 'S', 'T' when stopped...), 0 when it is gone.
inline char process_state(pid_t pid) {
  std::ifstream stat(cat("/proc/", std::to_string(pid), "/stat"));
  std::string line;
  std::getline(stat, line);
  size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

// In a forked child, as a shell with job control runs a command: the session's leader (it
// ignores SIGTTOU, as shells do) starts the run as a job of its own, a process group in the
// terminal's foreground, and tells its pid on `replies`. A byte on `commands` has it take
// the terminal back, so that the run is a background job (once stopped and continued, as
// `bg` does), answered by a byte. It ends as the run ends, by the same exit code or signal.
// Only async-signal-safe calls.
template <class Exec>
[[noreturn]] void shell_with_job_control(int commands, int replies, Exec exec_the_run) {
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigaction(SIGTTOU, &ignoring, nullptr);
  rlimit no_core{0, 0};  // the run's signal, passed on, leaves no core behind
  setrlimit(RLIMIT_CORE, &no_core);
  // Nothing of the test's but the two pipes: a lock it holds is gone once it lets it go.
  unsigned low = static_cast<unsigned>(std::min(commands, replies));
  unsigned high = static_cast<unsigned>(std::max(commands, replies));
  close_range(STDERR_FILENO + 1, low - 1, 0);
  close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
  pid_t run = fork();
  if (run == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDERR_FILENO, getpid());
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    sigaction(SIGTTOU, &usual, nullptr);
    exec_the_run();
  }
  if (run < 0) _exit(126);
  setpgid(run, run);
  if (write(replies, &run, sizeof run) != sizeof run) _exit(126);
  for (;;) {
    int status = 0;
    if (waitpid(run, &status, WNOHANG) == run) {
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      struct sigaction usual {};
      usual.sa_handler = SIG_DFL;
      sigaction(WTERMSIG(status), &usual, nullptr);
      sigset_t just_it;
      sigemptyset(&just_it);
      sigaddset(&just_it, WTERMSIG(status));
      sigprocmask(SIG_UNBLOCK, &just_it, nullptr);
      raise(WTERMSIG(status));
      _exit(125);
    }
    pollfd command{commands, POLLIN, 0};
    char byte = 0;
    if (poll(&command, 1, 2) > 0 && read(commands, &byte, 1) == 1) {
      tcsetpgrp(STDERR_FILENO, getpgrp());
      if (write(replies, &byte, 1) != 1) _exit(126);
    }
  }
}

// quibrel on a pseudo-terminal. The terminal passes bytes unchanged on output (no CR
// added before LF), and echoes and edits lines on input until the program says otherwise;
// its signal keys signal, and are echoed as ^C; Ctrl+S and Ctrl+Q stop and start its
// output. The run is the session's leader, or a job of a shell with job control that can
// move it to the background.
class Terminal {
 public:
  enum class In { terminal, null_device };
  enum class Job { alone, under_a_shell };

  Terminal(const std::vector<std::string>& args, const fs::path& cwd,
           const std::optional<std::string>& drives, In in = In::terminal,
           std::optional<fs::path> out_file = std::nullopt, Job job = Job::alone,
           const std::vector<std::string>& wrapper = {}, const std::string& program = {})
      : args_(args), cwd_(cwd) {
    Command command(args, drives, {}, wrapper, program);
    std::string directory = cwd.string();
    std::string out_path = out_file ? out_file->string() : std::string();
    int commands[2] = {-1, -1};
    int replies[2] = {-1, -1};
    if (job == Job::under_a_shell &&
        (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    termios mode{};
    cfmakeraw(&mode);
    mode.c_lflag |= ECHO | ICANON | ISIG | ECHOCTL;
    mode.c_iflag |= IXON;      // flow control: Ctrl+S stops the output, Ctrl+Q starts it
    mode.c_cc[VSTOP] = 0x13;
    mode.c_cc[VSTART] = 0x11;
    mode.c_cc[VINTR] = 0x03;   // Ctrl+C
    mode.c_cc[VQUIT] = 0x1C;   // Ctrl+\ (FS)
    mode.c_cc[VSUSP] = 0x1A;   // Ctrl+Z
    mode.c_cc[VERASE] = 0x7F;
    mode.c_cc[VKILL] = 0x15;   // Ctrl+U
    mode.c_cc[VEOF] = 0x04;    // Ctrl+D
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, &mode, &size) != 0)
      throw std::runtime_error("no pseudo-terminal");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // As the terminal holds it, before anyone else can change it.
    if (tcgetattr(master_, &start_mode_) != 0) throw std::runtime_error("no terminal mode");
    ticket_ = RunRecord::started();
    child_ = fork();
    if (child_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(126);
      auto exec_the_run = [&] {
        if (in == In::null_device) {
          int fd = open("/dev/null", O_RDONLY);
          if (fd < 0) _exit(126);
          dup2(fd, 0);
        }
        if (!out_path.empty()) {
          int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (fd < 0) _exit(126);
          dup2(fd, 1);
        }
        command.exec_in(directory.c_str());
      };
      if (job == Job::under_a_shell) shell_with_job_control(commands[0], replies[1], exec_the_run);
      exec_the_run();
    }
    if (child_ < 0) throw std::runtime_error("fork failed");
    run_ = child_;
    if (job == Job::under_a_shell) {
      close(commands[0]);
      close(replies[1]);
      shell_commands_ = commands[1];
      shell_replies_ = replies[0];
      if (!from_shell(&run_, sizeof run_)) throw std::runtime_error("the shell started no run");
    }
    // Each read from the terminal tells whether the terminal flushed its input meanwhile,
    // as it does when a signal key makes its signal (press waits for that).
    int packets = 1;
    if (ioctl(master_, TIOCPKT, &packets) != 0) throw std::runtime_error("no packet mode");
    // slave_ is held open, so that what the run leaves in the terminal's input can be read
    // after it.
  }

  ~Terminal() {
    RunRecord::abandoned(ticket_);
    if (ending_.empty()) {
      kill(run_, SIGKILL);
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(slave_);
    close(master_);
    if (shell_commands_ >= 0) close(shell_commands_);
    if (shell_replies_ >= 0) close(shell_replies_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the output ends with `tail` or `limit` has passed; true when it does.
  bool read_until(std::string_view tail, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!output_.ends_with(tail)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!pump(10ms) && closed_) return false;
    }
    return true;
  }

  // Reads until the output holds `text` or `limit` has passed; true when it does.
  bool read_until_text(std::string_view text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!pump(10ms) && closed_) return false;
    }
    return true;
  }

  bool running() {
    if (!ending_.empty()) return false;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      ending_ = ending_of(status);
      return false;
    }
    return true;
  }

  void signal(int number) { kill(run_, number); }
  pid_t pid() const { return run_; }  // the run's, under a shell too

  // Types one of the terminal's control characters: VINTR (Ctrl+C), VSUSP (Ctrl+Z) or
  // VQUIT (Ctrl+\); the terminal makes the signal, as for a person at the keyboard, and
  // flushes its input, and then this returns.
  void press(int control) {
    while (pump(0ms)) {
    }
    int flushes = flushes_;
    send(std::string(1, static_cast<char>(mode().c_cc[control])));
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (flushes_ == flushes && std::chrono::steady_clock::now() < deadline) pump(5ms);
  }

  // Moves the run to the background as a shell's job control does: the run is stopped, the
  // shell takes the terminal back, and the run is continued. Under a shell only.
  ::testing::AssertionResult to_background() {
    auto awaited = [&](bool stopped) {
      for (int i = 0; i < 1000; ++i) {
        if ((process_state(run_) == 'T') == stopped) return true;
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };
    kill(run_, SIGSTOP);
    if (!awaited(true)) return ::testing::AssertionFailure() << "the run does not stop";
    char take_back = 'b';
    if (write(shell_commands_, &take_back, 1) != 1 || !from_shell(&take_back, 1))
      return ::testing::AssertionFailure() << "the shell does not take the terminal back";
    kill(run_, SIGCONT);
    if (!awaited(false)) return ::testing::AssertionFailure() << "the run is not continued";
    return ::testing::AssertionSuccess();
  }

  // Sets the terminal's mode as another program there would (a shell's line editor).
  void set_mode(const termios& other) { tcsetattr(slave_, TCSANOW, &other); }

  // Waits until `ready` holds for the terminal's mode, at most `limit`.
  template <class Ready>
  bool await_mode(Ready ready, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready(mode())) {
      if (std::chrono::steady_clock::now() > deadline || !running()) return false;
      pump(2ms);
    }
    return true;
  }
  // The keyboard watch is installed: the terminal echoes nothing.
  bool await_watch() {
    return await_mode([](const termios& now) { return !(now.c_lflag & (ECHO | ECHOCTL)); });
  }
  // A pause or the key prompt reads keys: line editing is off.
  bool await_keys_mode() {
    return await_mode([](const termios& now) { return !(now.c_lflag & ICANON); });
  }

  // What is left in the terminal's input, taken without waiting. Call it last: it switches
  // line editing off to get at a line that is not ended.
  std::string left_in_input() {
    termios now = mode();
    now.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &now);
    return read_what_waits(slave_);
  }

  // The mode the terminal had before the run.
  const termios& start_mode() const { return start_mode_; }

  void send(std::string_view bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write to the terminal failed");
  }

  // Waits for the end, reading what comes meanwhile; "timeout" after `limit`.
  std::string wait_end(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      pump(5ms);
      if (std::chrono::steady_clock::now() > deadline) {
        kill(run_, SIGKILL);
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        ending_ = "timeout";
      }
    }
    while (pump(20ms)) {
    }
    RunRecord::note(ticket_, args_, ending_, output_, "", cwd_);
    return ending_;
  }

  const std::string& output() const { return output_; }

  termios mode() const {
    termios now{};
    tcgetattr(master_, &now);
    return now;
  }

 private:
  // Reads what is there within `wait`; false when nothing came. Each read begins with a
  // byte that says whether output follows, or what the terminal did (flushed its input).
  bool pump(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char bytes[512];
    ssize_t got = read(master_, bytes, sizeof bytes);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) return true;
      closed_ = true;  // EIO: every slave handle is closed
      return false;
    }
    if (bytes[0] == TIOCPKT_DATA) {
      output_.append(bytes + 1, static_cast<size_t>(got - 1));
    } else if (bytes[0] & TIOCPKT_FLUSHREAD) {
      ++flushes_;
    }
    return true;
  }

  // Reads `size` bytes from the shell, waiting at most a few seconds.
  bool from_shell(void* into, size_t size) {
    pollfd ready{shell_replies_, POLLIN, 0};
    return poll(&ready, 1, 5000) == 1 &&
           read(shell_replies_, into, size) == static_cast<ssize_t>(size);
  }

  std::vector<std::string> args_;
  fs::path cwd_;
  RunRecord::Ticket ticket_;
  int master_ = -1;
  int slave_ = -1;
  termios start_mode_{};
  pid_t child_ = -1;  // the run, or the shell that runs it
  pid_t run_ = -1;
  int shell_commands_ = -1;
  int shell_replies_ = -1;
  int flushes_ = 0;
  bool closed_ = false;
  std::string ending_;
  std::string output_;
};

// Checks `out` is exactly the report of an untrapped error with `text`; gives its address.
inline ::testing::AssertionResult is_report(std::string_view out, std::string_view text,
                                            std::string* address = nullptr) {
  std::string head = cat("\r\n", text, " in line No line number in module QUIBREL  at address ");
  auto failure = [&] {
    return ::testing::AssertionFailure() << "expected the report of \"" << text << "\", got "
                                         << ::testing::PrintToString(std::string(out));
  };
  if (out.size() != head.size() + 11 || !out.starts_with(head) || !out.ends_with("\r\n"))
    return failure();
  std::string_view where = out.substr(head.size(), 9);
  for (size_t i = 0; i < where.size(); ++i) {
    char c = where[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hex) return failure();
  }
  if (address) *address = std::string(where);
  return ::testing::AssertionSuccess();
}

// Checks `line` is `head`, " at hh:mm:ss on mm-dd-yyyy" and CR LF, its time within the run.
inline ::testing::AssertionResult is_log_line(std::string_view line, std::string_view head,
                                              time_t before, time_t after) {
  auto failure = [&](std::string_view why) {
    return ::testing::AssertionFailure()
           << why << ": " << ::testing::PrintToString(std::string(line)) << ", expected "
           << ::testing::PrintToString(std::string(head)) << " at hh:mm:ss on mm-dd-yyyy\\r\\n";
  };
  constexpr std::string_view form = " at 00:00:00 on 00-00-0000\r\n";
  if (line.size() != head.size() + form.size() || !line.starts_with(head)) return failure("layout");
  std::string_view stamp = line.substr(head.size());
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (form[i] == '0' ? !digit : stamp[i] != form[i]) return failure("layout");
  }
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  tm when{};
  when.tm_hour = number(4, 2);  // 24 stands for the midnight that ends the day
  when.tm_min = number(7, 2);
  when.tm_sec = number(10, 2);
  when.tm_mon = number(16, 2) - 1;
  when.tm_mday = number(19, 2);
  when.tm_year = number(22, 4) - 1900;
  when.tm_isdst = -1;
  if (when.tm_hour > 24 || when.tm_min > 59 || when.tm_sec > 59 || when.tm_mon > 11 ||
      when.tm_mday < 1 || when.tm_mday > 31)
    return failure("no time of day");
  time_t logged = mktime(&when);
  // The hundredths are rounded into the second, so it may be one past the clock.
  if (logged < before || logged > after + 1) return failure("time outside the run");
  return ::testing::AssertionSuccess();
}

// The usual job: a configuration naming bbs twice, node 1, Guest on it.
inline const std::vector<std::string> job = {"q.cfg", "c:\\up\\file.zip"};
inline constexpr std::string_view job_head = "Guest uploaded FILE.ZIP";

// bbs/node.dat of node 1, bbs/mwork/whoson.1 naming Guest, q.cfg naming bbs for both lines.
inline void host_tree(const fs::path& root) {
  write_file(root / "bbs/node.dat", node_record(1));
  write_file(root / "bbs/mwork/whoson.1", "Guest\r\n");
  write_file(root / "q.cfg", "bbs\r\nbbs\r\n");
}

// A FIFO made for a test, and the test's end of it held while the runs go: a writer that
// writes nothing, a reader that takes what a run writes, or a reader that takes nothing,
// the pipe full.
enum class Hold { nothing, writer, reader, full_reader };

class HeldEnd {
 public:
  HeldEnd(const fs::path& fifo, Hold hold) {
    if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    // Read and write: a writer's open that waits for no reader.
    if (hold == Hold::writer) fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (hold == Hold::reader || hold == Hold::full_reader)
      fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold != Hold::nothing && fd_ < 0) throw std::runtime_error("cannot hold the FIFO");
    if (hold == Hold::full_reader) {
      int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::string page(4096, 'f');
      while (filler >= 0 && write(filler, page.data(), page.size()) > 0) {
      }
      while (filler >= 0 && write(filler, page.data(), 1) > 0) {
      }
      if (filler >= 0) close(filler);
    }
  }
  ~HeldEnd() {
    if (fd_ >= 0) close(fd_);
  }
  HeldEnd(const HeldEnd&) = delete;
  HeldEnd& operator=(const HeldEnd&) = delete;

  // What the runs wrote for the reader.
  std::string taken() const { return read_what_waits(fd_); }

 private:
  int fd_ = -1;
};

// A small tmpfs mounted for the test, unmounted after it.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Takes every free page with a filler file.
  void fill() const {
    int fd = open((where_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string page(4096, 'f');
    while (fd >= 0 && write(fd, page.data(), page.size()) > 0) {
    }
    while (fd >= 0 && write(fd, page.data(), 1) > 0) {
    }
    if (fd >= 0) close(fd);
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Whether strace is there and may trace here (a container may forbid ptrace).
inline bool have_strace() {
  static const bool works = [] {
    if (access("/usr/bin/strace", X_OK) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "/bin/true", nullptr);
      _exit(127);
    }
    return pid > 0 && wait_for(pid, 10s) == "exit 0";
  }();
  return works;
}

#define NEEDS_STRACE()                                                         \
  SKIP_UNDER_WINE("strace and POSIX signals");                                 \
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here (a container " \
                                      "may forbid ptrace)"

// The fixture of the end-to-end cases; every one carries the ctest label e2e.
class e2e : public ::testing::Test {
 protected:
  const fs::path& root() const { return sandbox_.path(); }
  fs::path at(std::string_view below) const { return root() / below; }
  void put(std::string_view below, std::string_view bytes) const { write_file(at(below), bytes); }

  // Runs in the sandbox unless `options` names another directory.
  Result quibrel(const std::vector<std::string>& args, Options options = {}) const {
    if (options.cwd.empty()) options.cwd = root();
    Result result = run(args, options);
    EXPECT_EQ(result.err, "") << "nothing goes to standard error";
    return result;
  }

  // A run while another process holds the log from before it to after it: refused with
  // "Permission denied" after the whole wait, once, and the tree as it was.
  void expect_held_log_refused() const {
    Snapshot before = snapshot(root());
    auto start = std::chrono::steady_clock::now();
    Result result = quibrel(job);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ending, "exit 255");
    EXPECT_TRUE(is_report(result.out, "Permission denied"));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_GE(waited, std::chrono::milliseconds(9500));  // bounded at 10 s, not taken twice
    EXPECT_LT(waited, std::chrono::seconds(15));
  }

 private:
  TempDir sandbox_;
};

template <class Row>
class QuibrelWith : public e2e, public ::testing::WithParamInterface<Row> {};

inline constexpr auto row_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace quibrel_e2e
