// The log as a hostile host treats it: held by another process or on a file system
// without locks, a termination between two writes, a full disk and a file-size limit,
// callers' control bytes, a log past 2 GiB, deep working directories and many nodes at
// once. Every run leaves whole lines or none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ---- A termination while the line is written, and a lock call that is not supported
// (strace makes both happen at an exact call).

// Whether strace is there and may trace here (a container may forbid ptrace).
bool have_strace() {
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

// Runs quibrel under strace, which sends it SIGTERM as it makes its `when`-th call of
// `syscall`: a termination at an exact point of the run.
std::vector<std::string> terminated_at(const std::string& syscall, int when) {
  return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", cat("trace=", syscall), "-e",
          cat("inject=", syscall, ":signal=SIGTERM:when=", std::to_string(when))};
}

// Which pwrite(2) of a run is its first to the log, counted from 1 (disk files are written
// at their positions, so with pwrite).
int first_log_write(const fs::path& cwd, const std::vector<std::string>& args) {
  TempDir scratch;
  fs::path trace = scratch.path() / "trace";
  Options options;
  options.cwd = cwd;
  options.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=pwrite64"};
  run(args, options);
  std::ifstream lines(trace);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pwrite64(") == std::string::npos) continue;
    ++count;
    if (line.find("\"Guest uploaded") != std::string::npos) return count;
  }
  return 0;
}

TEST_F(e2e, TerminationBetweenTheTwoWritesOfALineWaitsForTheClose) {
  SKIP_UNDER_WINE("strace and POSIX signals");
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here; it ends the run between two writes";
  const std::string upload = upload_for_line_of(120);  // the 80-byte buffer goes out first
  TempDir rehearsal;
  host_tree(rehearsal.path());
  int write_number = first_log_write(rehearsal.path(), {"q.cfg", upload});
  ASSERT_GT(write_number, 0);

  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.wrapper = terminated_at("pwrite64", write_number);  // at the first of the two
  Result result = run({"q.cfg", upload}, options);
  EXPECT_EQ(result.ending, "signal 15");  // the termination took its effect after the close
  std::string log = read_file(at("quibrel.log"));
  EXPECT_TRUE(whole_lines(log, 2)) << ::testing::PrintToString(log);
  EXPECT_EQ(log.size(), earlier.size() + 120);

  options.wrapper.clear();
  EXPECT_EQ(run(job, options).ending, "exit 0");
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 3));
}

TEST_F(e2e, LockCallNotSupportedBringsInTheLockFile) {
  SKIP_UNDER_WINE("strace and POSIX signals");
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here; it makes the lock call fail";
  host_tree(root());
  put("quibrel.log", earlier);
  TempDir scratch;
  fs::path trace = scratch.path() / "trace";
  Options options;
  options.cwd = root();
  // The record lock answers "no locks here".
  options.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(),
                     "-e", "trace=fcntl,openat,unlink", "-e", "inject=fcntl:error=ENOLCK"};
  Result result = run(job, options);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(whole_lines(read_file(at("quibrel.log")), 2));
  EXPECT_FALSE(lock_files_left(root()));
  std::string calls = read_file(trace);  // the lock file was made, and removed
  EXPECT_NE(calls.find("quibrel.log.lck\", O_WRONLY|O_CREAT|O_EXCL"), std::string::npos) << calls;
  EXPECT_NE(calls.find("unlink(\"./quibrel.log.lck\")"), std::string::npos) << calls;
}

TEST_F(e2e, TerminationBeforeTheFirstWriteLeavesTheLogAsItWas) {
  SKIP_UNDER_WINE("strace and POSIX signals");
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here; it ends the run before its write";
  host_tree(root());
  put("quibrel.log", earlier);
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  options.wrapper = terminated_at("lseek", 1);  // the move to the log's end, after its lock
  EXPECT_EQ(run(job, options).ending, "signal 15");
  EXPECT_EQ(read_file(at("quibrel.log")), earlier);
  EXPECT_FALSE(lock_files_left(root()));
}

// ---- No room for the line.

struct NoRoomCase {
  const char* name;
  size_t line_length;  // 51 fits the 80-byte buffer with its line end; 107 does not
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
