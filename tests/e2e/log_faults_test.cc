// The log as a hostile host treats it: held by another process or guarded by lock files,
// a kill at any call, lock calls that answer differently, a stalled holder, rotation while
// a run waits, a full disk and a file-size limit, callers' control bytes, a log past
// 2 GiB, deep working directories and many nodes at once. Every run leaves whole lines or
// none, and exit 0 means its line is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

const std::string earlier = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";

// An upload name whose log line, "Guest uploaded NAME at hh:mm:ss on mm-dd-yyyy" and CR LF,
// is `line_length` bytes long.
std::string upload_for_line_of(size_t line_length) {
  return cat("c:\\up\\", std::string(line_length - 43, 'F'));
}

// Checks that `log` is `lines` whole log lines, each a name, " uploaded ", a name and
// the time stamp, with no control byte but the tab before its CR LF.
::testing::AssertionResult whole_lines(std::string_view log, size_t lines) {
  size_t count = 0;
  for (size_t start = 0; start < log.size(); ++count) {
    size_t end = log.find("\r\n", start);
    if (end == std::string_view::npos)
      return ::testing::AssertionFailure() << "a line without its end at " << start;
    std::string_view line = log.substr(start, end - start);
    for (char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        return ::testing::AssertionFailure() << "a control byte in line " << count << ": "
                                             << ::testing::PrintToString(std::string(line));
    }
    size_t at = line.rfind(" at ");
    if (line.find(" uploaded ") == std::string_view::npos || at == std::string_view::npos ||
        line.size() - at != 26 || line.substr(at + 12, 4) != " on ")
      return ::testing::AssertionFailure() << "not a log line: "
                                           << ::testing::PrintToString(std::string(line));
    start = end + 2;
  }
  if (count != lines)
    return ::testing::AssertionFailure() << count << " lines, expected " << lines;
  return ::testing::AssertionSuccess();
}

// Starts `count` runs of the job at once and waits for them all; gives how many exited 0.
size_t runs_at_once(size_t count, const Options& options) {
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < count; ++i) runs.push_back(std::make_unique<Started>(job, options));
  size_t ended = 0;
  for (auto& started : runs) ended += started->finish(60s).ending == "exit 0";
  return ended;
}

bool lock_files_left(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().extension() == ".lck") return true;
  return false;
}

// ---- Another process holds the log, or nothing can lock it.

TEST_F(e2e, LockFileKeepsManyNodesApartWhereTheFileSystemCannotLock) {
  SKIP_UNDER_WINE("lock files are the POSIX back end's");
  host_tree(root());
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  EXPECT_EQ(runs_at_once(64, options), 64u);
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 64));
  EXPECT_FALSE(lock_files_left(root()));
}

TEST_F(e2e, LockFileOfAnotherRunIsWaitedForAndAStaleOneRemoved) {
  SKIP_UNDER_WINE("lock files are the POSIX back end's");
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};

  put("quibrel.log.lck", "");
  std::thread holder([&] {
    std::this_thread::sleep_for(1s);
    fs::remove(at("quibrel.log.lck"));
  });
  auto start = std::chrono::steady_clock::now();
  Result waited = run(job, options);
  holder.join();
  EXPECT_EQ(waited.ending, "exit 0");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // it waited for the holder

  put("quibrel.log.lck", "");  // left by a run that died two minutes ago
  timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("quibrel.log.lck").c_str(), old, 0), 0);
  start = std::chrono::steady_clock::now();
  Result stale = run(job, options);
  EXPECT_EQ(stale.ending, "exit 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 3));
  EXPECT_FALSE(lock_files_left(root()));
}

TEST_F(e2e, ManyNodesAtOnceEachGetTheirWholeLine) {
  // Seen with an empty program too: about one in 3000 starts fails inside Wine (exit 1)
  // when 256 begin at once. windows_test.cc runs 16 at once.
  SKIP_UNDER_WINE("Wine itself now and then fails to start one of 256 programs at once");
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  EXPECT_EQ(runs_at_once(256, options), 256u);
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 257));
}

// ---- No room for the line.

struct NoRoomCase {
  const char* name;
  size_t line_length;  // 51 fits the 80 bytes of DOS's log buffer with its line end; 107 does not
};
void PrintTo(const NoRoomCase& row, std::ostream* out) { *out << row.name; }

using NoRoom = QuibrelWith<NoRoomCase>;

// A log of whole lines, 30 bytes short of a 4 KiB page.
std::string log_near_a_page_end() {
  std::string log;
  while (log.size() + earlier.size() <= 4066 - 40) log += earlier;
  return cat(log, std::string(4066 - log.size() - 2, 'p'), "\r\n");
}

TEST_P(NoRoom, FileSizeLimitLeavesTheLogByteForByte) {
  SKIP_UNDER_WINE("Windows has no file-size limit, and its signal ends Wine");
  host_tree(root());
  std::string before = log_near_a_page_end();
  put("quibrel.log", before);
  Options options;
  options.file_size_limit = before.size() + 30;
  Result result = quibrel({"q.cfg", upload_for_line_of(GetParam().line_length)}, options);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "Disk full"));
  EXPECT_EQ(read_file(at("quibrel.log")), before);
}

TEST_P(NoRoom, FullDiskLeavesTheLogByteForByte) {
  SmallDisk disk(at("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  host_tree(root());
  put("abs.cfg", cat(at("bbs").string(), "\r\n", at("bbs").string(), "\r\n"));
  std::string before = log_near_a_page_end();
  write_file(at("disk/quibrel.log"), before);
  disk.fill();
  Options options;
  options.cwd = at("disk");
  Result result = quibrel({at("abs.cfg").string(), upload_for_line_of(GetParam().line_length)},
                          options);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "Disk full"));
  EXPECT_EQ(read_file(at("disk/quibrel.log")), before);
}

INSTANTIATE_TEST_SUITE_P(e2e, NoRoom,
                         ::testing::Values(NoRoomCase{"line_within_the_buffer", 51},
                                           NoRoomCase{"line_past_the_buffer", 107}),
                         row_name);

// ---- Faults made to happen at an exact call (strace), and other runs at the same time.

// strace running quibrel with these options: only the calls of the file at `path` traced
// and tampered with, where one is given: its absolute name for the calls on a descriptor,
// the name as the run spells it ("./quibrel.log.lck") for the calls that name it.
std::vector<std::string> under_strace(std::vector<std::string> options, const fs::path& path = {}) {
  std::vector<std::string> wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
  if (!path.empty()) wrapper.insert(wrapper.end(), {"-P", path.string()});
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  return wrapper;
}

// The system calls a run makes, in order, each with how many of its kind came before it
// and it: strace's injection counts the calls of each kind apart.
std::vector<std::pair<std::string, int>> calls_of_a_run(
    const fs::path& cwd, const std::vector<std::string>& args,
    const std::vector<std::string>& environment = {}) {
  TempDir scratch;
  fs::path trace = scratch.path() / "trace";
  Options options;
  options.cwd = cwd;
  options.environment = environment;
  options.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string()};
  run(args, options);
  std::ifstream lines(trace);
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line);) {
    size_t name = line.find_first_not_of("0123456789 ");
    size_t open = line.find('(', name);
    if (name == std::string::npos || open == std::string::npos || line.compare(name, 3, "+++") == 0)
      continue;
    std::string call = line.substr(name, open - name);
    calls.emplace_back(call, ++seen[call]);
  }
  return calls;
}

// The log after a run that may have been cut short: its old bytes (less a final Ctrl-Z that
// a line took the place of) and whole lines only, and the next run's line follows whole.
::testing::AssertionResult old_bytes_and_whole_lines(const std::string& log, const std::string& old,
                                                     size_t lines) {
  std::string kept = old;
  if (log.size() != old.size() && !kept.empty() && kept.back() == '\x1A') kept.pop_back();
  if (log.compare(0, kept.size(), kept) != 0)
    return ::testing::AssertionFailure() << "the old bytes changed: " << ::testing::PrintToString(log);
  return whole_lines(std::string_view(log).substr(kept.size()), lines);
}

struct LogBefore {
  const char* name;
  std::optional<std::string> bytes;  // none: no log yet
};
void PrintTo(const LogBefore& row, std::ostream* out) { *out << row.name; }

using KilledAtEveryCall = QuibrelWith<LogBefore>;

// SIGKILL (a power cut of the process) at each system call of a run whose line is 120
// bytes, the longest that callers' names and upload names bring about.
TEST_P(KilledAtEveryCall, LeavesWholeLinesOnly) {
  NEEDS_STRACE();
  const std::vector<std::string> args = {"q.cfg", upload_for_line_of(120)};
  auto fresh_tree = [&] {
    host_tree(root());
    std::error_code ignored;
    fs::remove(at("quibrel.log"), ignored);
    if (GetParam().bytes) put("quibrel.log", *GetParam().bytes);
  };
  fresh_tree();
  auto calls = calls_of_a_run(root(), args);
  ASSERT_GT(calls.size(), 30u);
  std::string old = GetParam().bytes.value_or("");
  for (const auto& [call, count] : calls) {
    if (call == "execve") continue;  // strace's start of the program
    fresh_tree();
    Options options;
    options.cwd = root();
    std::string when = cat(call, " ", std::to_string(count));
    options.wrapper = under_strace({"-e", cat("trace=", call), "-e",
                                    cat("inject=", call, ":signal=SIGKILL:when=", std::to_string(count))});
    std::string ending = run(args, options).ending;
    // A sanitizer's run-time maps memory as it goes, not the same number of times in each
    // run: a run may end before its Nth mmap, and then it logs whole.
    bool memory_call = call == "mmap" || call == "munmap" || call == "mprotect" ||
                       call == "madvise" || call == "brk" || call == "mremap";
    if (!(memory_call && ending == "exit 0")) {
      EXPECT_EQ(ending, "signal 9") << "at call " << when;
    }
    std::string log = read_file(at("quibrel.log"));
    bool logged = log.size() != old.size() || (!old.empty() && log != old);
    EXPECT_TRUE(old_bytes_and_whole_lines(log, old, logged ? 1 : 0)) << "killed at " << when;
    options.wrapper.clear();
    EXPECT_EQ(run(job, options).ending, "exit 0") << "after the kill at call " << when << ", "
                                                  << ending;
    EXPECT_TRUE(old_bytes_and_whole_lines(read_file(at("quibrel.log")), old, logged ? 2 : 1))
        << "the next run, after the kill at call " << when;
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, KilledAtEveryCall,
                         ::testing::Values(LogBefore{"absent", std::nullopt},
                                           LogBefore{"plain", earlier},
                                           LogBefore{"ending_in_ctrl_z", cat(earlier, "\x1A")}),
                         row_name);

// The file-size signal is ignored from the run's start (the call that ignores it; before
// it, in the C library's start-up, no file is written): sent at any call of a run that takes
// a lock file after that, it ends nothing and leaves no lock file behind.
TEST_F(e2e, SizeSignalAtEveryCallOfALockFileRunEndsNothing) {
  NEEDS_STRACE();
  host_tree(root());
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  auto calls = calls_of_a_run(root(), job, options.environment);
  ASSERT_GT(calls.size(), 30u);
  // Which signal call of the run ignores it (a sanitizer's run-time makes some before).
  int ignoring = 0;
  {
    TempDir scratch;
    Options traced = options;
    traced.wrapper = {"/usr/bin/strace", "-qq", "-e", "trace=rt_sigaction", "-o",
                      (scratch.path() / "trace").string()};
    run(job, traced);
    std::istringstream lines(read_file(scratch.path() / "trace"));
    int seen = 0;
    for (std::string line; std::getline(lines, line) && ignoring == 0;) {
      if (line.find("rt_sigaction(") == std::string::npos) continue;
      ++seen;
      if (line.find("SIGXFSZ, {sa_handler=SIG_IGN") != std::string::npos) ignoring = seen;
    }
  }
  ASSERT_GT(ignoring, 0);
  size_t lines = 2;  // the runs that counted the calls
  bool started = false;
  for (const auto& [call, count] : calls) {
    bool was_started = started;
    started = started || (call == "rt_sigaction" && count == ignoring);
    if (!was_started) continue;
    std::string when = cat(call, " ", std::to_string(count));
    options.wrapper = under_strace({"-e", cat("trace=", call), "-e",
                                    cat("inject=", call, ":signal=SIGXFSZ:when=", std::to_string(count))});
    Result result = run(job, options);
    EXPECT_EQ(result.ending, "exit 0") << "at call " << when << result.out;
    lines += result.ending == "exit 0";
    EXPECT_FALSE(fs::exists(at("quibrel.log.lck"))) << "at call " << when;
  }
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), lines));
}

struct Removal {
  const char* name;
  const char* refusal;  // what the lock file's removal answers, strace's way
  bool stays;           // refused every time: the lock file stays
};
void PrintTo(const Removal& row, std::ostream* out) { *out << row.name; }

using LockFileRemovalRefused = QuibrelWith<Removal>;

// A removal of the lock file refused for a moment (SMB's EBUSY while a reader has it open, a
// server's EIO) is tried again; one refused every time leaves a lock file naming a process
// that has ended, which the next run of this machine breaks at once.
TEST_P(LockFileRemovalRefused, IsTriedAgainAndNeverHoldsTheNextRun) {
  NEEDS_STRACE();
  host_tree(root());
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  options.wrapper = under_strace({"-e", "trace=unlink", "-e", cat("inject=unlink:", GetParam().refusal)},
                                 "./quibrel.log.lck");  // as the run names it: not there yet
  Result result = run(job, options);
  EXPECT_EQ(result.ending, "exit 0") << result.out;
  EXPECT_EQ(fs::exists(at("quibrel.log.lck")), GetParam().stays);
  options.wrapper.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(job, options).ending, "exit 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(fs::exists(at("quibrel.log.lck")));
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 2));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, LockFileRemovalRefused,
    ::testing::Values(Removal{"busy_for_a_moment", "error=EBUSY:when=1..3", false},
                      Removal{"input_output_error_for_a_moment", "error=EIO:when=1..3", false},
                      Removal{"busy_every_time", "error=EBUSY", true}),
    row_name);

// A run that has ended, its lock file left (its removal refused every time, as SMB refuses
// while other clients read it), but that its parent has not reaped yet (a host that waits
// for its runs in turn): the process is still there, as a zombie, and holds nothing, so the
// next run breaks its lock file at once. (strace -D leaves the run the test's own child.)
TEST_F(e2e, LockFileOfAnEndedRunNotYetReapedIsBrokenAtOnce) {
  NEEDS_STRACE();
  host_tree(root());
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  Options refused = options;
  refused.wrapper = under_strace({"-D", "-e", "trace=unlink", "-e", "inject=unlink:error=EBUSY"},
                                 "./quibrel.log.lck");
  Started ended(job, refused);
  char stat_path[32];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(ended.pid()));
  auto is_zombie = [&] {
    std::string stat = read_file(stat_path);
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
  };
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!is_zombie() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(is_zombie()) << "the run ended, not reaped";
  ASSERT_TRUE(fs::exists(at("quibrel.log.lck"))) << "its lock file left";
  auto start = std::chrono::steady_clock::now();
  Result next = run(job, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(next.ending, "exit 0") << next.out;
  EXPECT_EQ(ended.finish(5s).ending, "exit 0");
  EXPECT_FALSE(fs::exists(at("quibrel.log.lck")));
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 2));
}

struct Unmakeable {
  const char* name;
  bool directory_read_only;            // the log's directory 0555, the run another user's
  std::optional<rlim_t> size_limit;    // RLIMIT_FSIZE of both
};
void PrintTo(const Unmakeable& row, std::ostream* out) { *out << row.name; }

using LockFileCannotBeMade = QuibrelWith<Unmakeable>;

// Where no lock file can be made beside a writable log, quibrel-check foresees the run's
// own report and exit code, and the log stays as it was.
TEST_P(LockFileCannotBeMade, CheckForeseesTheRunsReport) {
  SKIP_UNDER_WINE("quibrel-check and lock files are the POSIX build's");
  const Unmakeable& row = GetParam();
  if (row.directory_read_only && geteuid() != 0) GTEST_SKIP() << "another user is root's to be";
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  if (row.size_limit) {
    // The limit binds the run alone; its output reaches the file through a pipe.
    options.wrapper = {"/bin/bash", "-c", "set -o pipefail; \"$@\" | cat", "bash", "/usr/bin/prlimit",
                       cat("--fsize=", std::to_string(*row.size_limit)), "--"};
  }
  if (row.directory_read_only) {
    fs::permissions(at("quibrel.log"), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root(), fs::perms::owner_write, fs::perm_options::remove);
    options.user = 65534;
  }
  Result check = Started(job, options).finish();
  options.program.clear();
  Result quibrel = Started(job, options).finish();
  fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(quibrel.ending, "exit 255");
  EXPECT_TRUE(is_report(quibrel.out, "Path/File access error")) << quibrel.out;
  EXPECT_EQ(check.ending, quibrel.ending) << check.out;
  EXPECT_NE(check.out.find(quibrel.out), std::string::npos) << check.out;
  EXPECT_EQ(read_file(at("quibrel.log")), earlier);
  EXPECT_FALSE(fs::exists(at("quibrel.log.lck")));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, LockFileCannotBeMade,
    ::testing::Values(Unmakeable{"directory_without_write_permission", true, std::nullopt},
                      Unmakeable{"owner_line_past_the_file_size_limit", false, 28},
                      Unmakeable{"no_byte_within_the_file_size_limit", false, 0}),
    row_name);

// quibrel.exe under Wine tries a held lock again and again rather than waiting in the
// kernel: it is waiting once it has the log open and a moment has passed.
bool waits_for_the_log(pid_t pid, const fs::path& log) {
  if (!under_wine()) return waits_in_lock_call(pid);
  if (!holds_open(pid, log)) return false;
  std::this_thread::sleep_for(300ms);
  return true;
}

// Waits until the run `pid` (under strace or not) stands in the call it was stalled in.
void until_stalled(std::chrono::milliseconds moment = 300ms) { std::this_thread::sleep_for(moment); }

struct MixedLock {
  const char* name;
  const char* lock_error;  // what the second run's lock calls answer
  const char* locking;     // the second run's QUIBREL_LOCKING, if set
};
void PrintTo(const MixedLock& row, std::ostream* out) { *out << row.name; }

using LockAnsweringDifferently = QuibrelWith<MixedLock>;

// One run holds the record lock and stands still just before its write; another's lock call
// fails. Never may both say they logged with only one line in the log.
TEST_P(LockAnsweringDifferently, NeverTwoSuccessesForOneLine) {
  NEEDS_STRACE();
  host_tree(root());
  put("quibrel.log", earlier);
  Options holder;
  holder.cwd = root();
  holder.wrapper = under_strace({"-e", "inject=pwrite64:delay_enter=1500000"}, at("quibrel.log"));
  Started first(job, holder);
  until_stalled();
  Options other;
  other.cwd = root();
  other.wrapper = under_strace({"-e", cat("inject=fcntl:error=", GetParam().lock_error)});
  if (GetParam().locking) other.environment = {cat("QUIBREL_LOCKING=", GetParam().locking)};
  Result second = run(job, other);
  Result held = first.finish(10s);
  std::string log = read_file(at("quibrel.log"));
  size_t lines = (held.ending == "exit 0") + (second.ending == "exit 0");
  EXPECT_TRUE(old_bytes_and_whole_lines(log, earlier, lines))
      << held.ending << ", " << second.ending;
  EXPECT_EQ(held.ending, "exit 0");
  EXPECT_EQ(second.ending, "exit 255") << "a lock call that fails on a local disk refuses";
  EXPECT_TRUE(is_report(second.out, "Permission denied")) << second.out;
  EXPECT_FALSE(lock_files_left(root()));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, LockAnsweringDifferently,
    ::testing::Values(MixedLock{"no_locks_here", "ENOLCK", nullptr},
                      MixedLock{"input_output_error", "EIO", nullptr},
                      MixedLock{"no_locks_here_with_the_lock_file", "ENOLCK", "file"},
                      MixedLock{"interrupted_for_ever", "EINTR", nullptr}),
    row_name);

TEST_F(e2e, NodesOfBothLockingsAtOnceEachGetTheirWholeLine) {
  SKIP_UNDER_WINE("QUIBREL_LOCKING is the POSIX back end's");
  host_tree(root());
  Options plain, lock_file;
  plain.cwd = lock_file.cwd = root();
  lock_file.environment = {"QUIBREL_LOCKING=file"};
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < 400; ++i)
    runs.push_back(std::make_unique<Started>(job, i % 2 ? lock_file : plain));
  size_t ended = 0;
  for (auto& started : runs) ended += started->finish(60s).ending == "exit 0";
  EXPECT_EQ(ended, 400u);
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 400));
  EXPECT_FALSE(lock_files_left(root()));
}

// A lock file of another machine (judged by its age) taken over while its holder stood
// still: the holder finds it is no longer its own just before its write, and writes nothing.
TEST_F(e2e, LockFileTakenOverFromAStalledHolderStopsItsWrite) {
  NEEDS_STRACE();
  host_tree(root());
  put("quibrel.log", earlier);
  Options holder;
  holder.cwd = root();
  holder.environment = {"QUIBREL_LOCKING=file"};
  // Stalled at its look at the lock file before the write.
  holder.wrapper = under_strace({"-e", "trace=newfstatat", "-e", "inject=newfstatat:delay_enter=2000000:when=1"},
                                "./quibrel.log.lck");
  Started first(job, holder);
  until_stalled(500ms);
  ASSERT_TRUE(fs::exists(at("quibrel.log.lck")));
  // As if it were another machine's, two minutes old.
  put("quibrel.log.lck", "4242 7 elsewhere x\n");
  timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("quibrel.log.lck").c_str(), old, 0), 0);
  Options other;
  other.cwd = root();
  other.environment = {"QUIBREL_LOCKING=file"};
  Result second = run(job, other);
  Result stalled = first.finish(10s);
  EXPECT_EQ(second.ending, "exit 0");
  EXPECT_EQ(stalled.ending, "exit 255");
  EXPECT_TRUE(is_report(stalled.out, "Permission denied")) << stalled.out;
  EXPECT_TRUE(old_bytes_and_whole_lines(read_file(at("quibrel.log")), earlier, 1));
}

struct EndedHolding {
  const char* name;
  const char* signal;
  bool leaves_its_lock_file;
};
void PrintTo(const EndedHolding& row, std::ostream* out) { *out << row.name; }

using EndedWhileHoldingTheLockFile = QuibrelWith<EndedHolding>;

// A run ended holding its lock file, at its read of the log's last bytes after its locks:
// the log is as it was, and the next run on the same machine logs at once. SIGTERM lets the
// run remove the lock file itself; after SIGKILL the next run breaks it.
TEST_P(EndedWhileHoldingTheLockFile, TheNextRunLogsAtOnce) {
  NEEDS_STRACE();
  host_tree(root());
  put("quibrel.log", earlier);
  Options ended;
  ended.cwd = root();
  ended.environment = {"QUIBREL_LOCKING=file"};
  ended.wrapper = under_strace({"-e", "trace=pread64", "-e",
                                cat("inject=pread64:signal=", GetParam().signal)},
                               at("quibrel.log"));
  Result result = run(job, ended);
  EXPECT_NE(result.ending.find("signal"), std::string::npos) << result.ending;
  EXPECT_EQ(read_file(at("quibrel.log")), earlier);
  EXPECT_EQ(lock_files_left(root()), GetParam().leaves_its_lock_file);
  Options next;
  next.cwd = root();
  next.environment = {"QUIBREL_LOCKING=file"};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(job, next).ending, "exit 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(old_bytes_and_whole_lines(read_file(at("quibrel.log")), earlier, 1));
  EXPECT_FALSE(lock_files_left(root()));
}

INSTANTIATE_TEST_SUITE_P(e2e, EndedWhileHoldingTheLockFile,
                         ::testing::Values(EndedHolding{"killed", "SIGKILL", true},
                                           EndedHolding{"terminated", "SIGTERM", false},
                                           EndedHolding{"hung_up", "SIGHUP", false}),
                         row_name);

// A close that fails after the line went in whole changes nothing: the line is there.
TEST_F(e2e, FailingCloseAfterAWholeLineIsASuccess) {
  NEEDS_STRACE();
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.wrapper = under_strace({"-e", "trace=close", "-e", "inject=close:error=EIO"},
                                 at("quibrel.log"));
  Result result = quibrel(job, options);
  EXPECT_EQ(result.ending, "exit 0") << result.out;
  EXPECT_TRUE(old_bytes_and_whole_lines(read_file(at("quibrel.log")), earlier, 1));
}

// The cut that takes a failed line back is tried again when interrupted.
TEST_F(e2e, InterruptedCutStillTakesTheLineBack) {
  NEEDS_STRACE();
  host_tree(root());
  std::string before = log_near_a_page_end();
  put("quibrel.log", before);
  Options options;
  options.cwd = root();
  options.file_size_limit = before.size() + 30;
  options.wrapper = under_strace({"-e", "trace=ftruncate", "-e", "inject=ftruncate:error=EINTR:when=1"},
                                 at("quibrel.log"));
  Result result = quibrel({"q.cfg", upload_for_line_of(107)}, options);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "Disk full"));
  EXPECT_EQ(read_file(at("quibrel.log")), before);
}

struct Rotation {
  const char* name;
  bool by_rename;  // else copied and truncated
};
void PrintTo(const Rotation& row, std::ostream* out) { *out << row.name; }

using RotatedWhileWaiting = QuibrelWith<Rotation>;

// Log rotation while a run waits for another node's lock: the line goes into the log that
// the name names when the lock is taken, and no hole of NUL bytes comes before it.
// The Windows build's lock is, under Wine, a POSIX record lock too, which the test's lock
// holds up.
TEST_P(RotatedWhileWaiting, LineGoesIntoTheLogOfTheName) {
  host_tree(root());
  put("quibrel.log", earlier);
  std::optional<LockedLog> other(at("quibrel.log"));
  Options options;
  options.cwd = root();
  Started waiting(job, options);
  bool waits = false;
  for (int i = 0; i < 5000 && !(waits = waits_for_the_log(waiting.pid(), at("quibrel.log"))); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(waits);
  if (GetParam().by_rename) {
    fs::rename(at("quibrel.log"), at("quibrel.log.1"));
    put("quibrel.log", "");
  } else {
    fs::copy_file(at("quibrel.log"), at("quibrel.log.1"));
    fs::resize_file(at("quibrel.log"), 0);
  }
  other.reset();
  Result result = waiting.finish(10s);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(read_file(at("quibrel.log.1")), earlier);
  std::string log = read_file(at("quibrel.log"));
  EXPECT_TRUE(is_log_line(log, job_head, result.before, result.after)) << ::testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(e2e, RotatedWhileWaiting,
                         ::testing::Values(Rotation{"renamed_and_made_anew", true},
                                           Rotation{"copied_and_truncated", false}),
                         row_name);

// A copy-and-truncate rotation between the run's look at the log's end and its write: the
// line goes at the file's real end at the moment of the write, so no hole of NUL bytes
// comes before it, and the copy keeps the old log byte for byte.
TEST_F(e2e, TruncatedBetweenTheEndLookAndTheWriteLeavesNoHole) {
  NEEDS_STRACE();
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.wrapper = under_strace({"-e", "trace=write,pwrite64", "-e",
                                  "inject=write,pwrite64:delay_enter=700000"},
                                 at("quibrel.log"));
  Started run(job, options);
  std::this_thread::sleep_for(350ms);  // the run stands at its write
  fs::copy_file(at("quibrel.log"), at("quibrel.log.1"));
  fs::resize_file(at("quibrel.log"), 0);
  Result result = run.finish(10s);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(read_file(at("quibrel.log.1")), earlier);
  std::string log = read_file(at("quibrel.log"));
  EXPECT_EQ(log.find('\0'), std::string::npos) << ::testing::PrintToString(log);
  EXPECT_TRUE(is_log_line(log, job_head, result.before, result.after)) << ::testing::PrintToString(log);
}

// ---- What callers bring, and big logs.

TEST_F(e2e, ControlBytesInTheUploadNameNeverReachTheLog) {
  host_tree(root());
  Result first = quibrel({"q.cfg", "c:\\up\\a\x1A" "b\nc\x1B[31m\x7F.zip"});
  EXPECT_EQ(first.ending, "exit 0");
  Result second = quibrel(job);
  EXPECT_EQ(second.ending, "exit 0");
  std::string log = read_file(at("quibrel.log"));
  EXPECT_TRUE(whole_lines(log, 2)) << ::testing::PrintToString(log);
  EXPECT_TRUE(log.starts_with("Guest uploaded A?B?C?[31M?.ZIP at ")) << log;
}

TEST_F(e2e, LogPast2GiBGetsItsLineAtTheEnd) {
  host_tree(root());
  const uint64_t size = (uint64_t(2) << 30) + 500;
  put("quibrel.log", "");
  if (truncate(at("quibrel.log").c_str(), static_cast<off_t>(size)) != 0)
    GTEST_SKIP() << "no sparse file of 2 GiB here";
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  std::ifstream log(at("quibrel.log"), std::ios::binary);
  log.seekg(static_cast<std::streamoff>(size));
  std::string line((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(is_log_line(line, job_head, result.before, result.after));
}

// ---- Deep working directories: the whole full name counts, drive and directory included.

TEST_F(e2e, DeepWorkingDirectoryRefusesTheLogName) {
  SKIP_UNDER_WINE("QUIBREL_DRIVES: drive letters are the system's own");
  host_tree(root());
  put("d.cfg", "D:\\BBS\r\nD:\\BBS\r\n");
  // DOS directories of 107 characters (the log's full name has 122), then 116, 125 and 179.
  for (size_t levels : {12, 13, 14, 20}) {
    fs::path deep = root() / "deep";
    for (size_t i = 0; i < levels; ++i) deep /= "dddddddd";
    fs::create_directories(deep);
    Options options;
    options.cwd = deep;
    options.drives = cat("C=", (root() / "deep").string(), ";D=", root().string());
    Result result = quibrel({"D:\\D.CFG", "c:\\up\\file.zip"}, options);
    if (levels == 12) {
      EXPECT_EQ(result.ending, "exit 0");
      EXPECT_TRUE(is_log_line(read_file(deep / "quibrel.log"), job_head, result.before,
                              result.after));
      continue;
    }
    EXPECT_EQ(result.ending, "exit 255") << levels;
    EXPECT_TRUE(is_report(result.out, "Bad file name")) << levels;
    EXPECT_FALSE(fs::exists(deep / "quibrel.log")) << levels;
  }
}

}  // namespace
}  // namespace quibrel_e2e
