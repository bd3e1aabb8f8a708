// quibrel.exe under Wine as a Windows sysop meets it: DOS paths to a host directory, share
// modes that another Windows process holds, the command line as Windows hands it over and
// the console. Skipped for the POSIX build, but for the runs at once, which hold for both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

#define ONLY_UNDER_WINE() \
  if (!::quibrel_e2e::under_wine()) GTEST_SKIP() << "for quibrel.exe under Wine"

const std::string earlier = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003";

// The DOS name of a host path under Wine, whose drive Z: is the host's root.
std::string dos_path(const fs::path& path) {
  std::string name = "Z:";
  for (char c : path.string()) name += c == '/' ? '\\' : c;
  return name;
}

// A Windows process (tests/windows/hold_file.cc, built beside quibrel.exe) that holds a file
// open for reading and writing, letting others share it as `share` says ("none", "read",
// "all"), for `hold`; then it appends `line`, when given, and lets go.
class HeldFile {
 public:
  HeldFile(const fs::path& file, const std::string& share, std::chrono::milliseconds hold,
           const std::string& line = {}) {
    std::string holder = (fs::path(quibrel_binary()).parent_path() / "hold_file.exe").string();
    std::vector<std::string> words = {wine_loader(), holder, dos_path(file), share,
                                      std::to_string(hold.count())};
    if (!line.empty()) words.push_back(line);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      dup2(ends[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(ends[1]);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Held once it says so.
    std::string said;
    pollfd ready{ends[0], POLLIN, 0};
    while (said.find("held") == std::string::npos && poll(&ready, 1, 20000) > 0) {
      char bytes[16];
      ssize_t got = read(ends[0], bytes, sizeof bytes);
      if (got <= 0) break;
      said.append(bytes, static_cast<size_t>(got));
    }
    close(ends[0]);
    held_ = said.find("held") != std::string::npos;
  }
  ~HeldFile() {
    if (ending_.empty()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return held_; }
  std::string finish() { return ending_ = wait_for(pid_, 30s); }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  std::string ending_;
};

// ---- Share modes: another Windows process holds node.dat or the log.

struct HolderCase {
  const char* name;
  const char* share;  // what the holder lets others do
};
void PrintTo(const HolderCase& row, std::ostream* out) { *out << row.name; }

using NodeDatHeld = QuibrelWith<HolderCase>;

// node.dat and the who-is-on file are opened deny-none: whatever a host holding them open
// for writing lets others do, reading them is among it.
TEST_P(NodeDatHeld, ForWritingIsStillRead) {
  ONLY_UNDER_WINE();
  host_tree(root());
  HeldFile node_dat(at("bbs/node.dat"), GetParam().share, 20s);
  HeldFile who_is_on(at("bbs/mwork/whoson.1"), GetParam().share, 20s);
  ASSERT_TRUE(node_dat.held() && who_is_on.held());
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
}

INSTANTIATE_TEST_SUITE_P(e2e, NodeDatHeld,
                         ::testing::Values(HolderCase{"others_may_read", "read"},
                                           HolderCase{"others_may_do_anything", "all"}),
                         row_name);

TEST_F(e2e, LogHeldByAnotherWindowsProcessIsWaitedFor) {
  ONLY_UNDER_WINE();
  host_tree(root());
  HeldFile log(at("quibrel.log"), "none", 3s, earlier);
  ASSERT_TRUE(log.held());
  Result result = quibrel(job);
  EXPECT_EQ(log.finish(), "exit 0");
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  std::string text = read_file(at("quibrel.log"));
  std::string before = cat(earlier, "\r\n");
  ASSERT_TRUE(text.starts_with(before)) << ::testing::PrintToString(text);
  EXPECT_TRUE(is_log_line(text.substr(before.size()), job_head, result.before, result.after));
}

TEST_F(e2e, LogHeldThroughoutByAnotherWindowsProcessIsRefused) {
  ONLY_UNDER_WINE();
  host_tree(root());
  put("quibrel.log", cat(earlier, "\r\n"));
  HeldFile log(at("quibrel.log"), "none", 60s);
  ASSERT_TRUE(log.held());
  expect_held_log_refused();
}

// ---- quibrel-check.exe beside quibrel.exe, where another Windows process holds a file of
// the run: the dry run foresees what the run meets, changes nothing, and leaves the file to
// the run.

struct HeldCase {
  const char* name;
  const char* file;      // below the sandbox
  const char* share;     // how the holder has it (hold_file's second word)
  int exit_code;         // quibrel's, and the foreseen one
  const char* foreseen;  // what quibrel-check.exe says of it
  const char* printed;   // in what quibrel prints; nullptr: nothing, the line logged
};
void PrintTo(const HeldCase& row, std::ostream* out) { *out << row.name; }

using CheckWithAFileHeld = QuibrelWith<HeldCase>;

// A report of quibrel-check with its wrapped lines joined again.
std::string unwrapped(const std::string& report) {
  std::string wrap(21, ' ');  // a line end and the text column's indent
  wrap.front() = '\n';
  std::string joined;
  for (size_t at = 0; at < report.size(); ++at) {
    bool wrapped = report.compare(at, wrap.size(), wrap) == 0;
    joined += wrapped ? ' ' : report[at];
    if (wrapped) at += wrap.size() - 1;
  }
  return joined;
}

TEST_P(CheckWithAFileHeld, ForeseesWhatTheRunMeetsAndTouchesNothing) {
  ONLY_UNDER_WINE();
  const HeldCase& row = GetParam();
  host_tree(root());
  put("quibrel.log", cat(earlier, "\r\n"));
  HeldFile held(at(row.file), row.share, 60s);
  ASSERT_TRUE(held.held());
  Snapshot before = snapshot(root());
  Options options;
  options.cwd = root();
  options.program = check_binary();
  Result check = Started(job, options).finish(15s);
  std::string ending = cat("exit ", std::to_string(row.exit_code));
  EXPECT_EQ(check.ending, ending) << check.out;
  EXPECT_NE(unwrapped(check.out).find(row.foreseen), std::string::npos) << check.out;
  EXPECT_EQ(snapshot(root()), before) << "the dry run changes nothing";
  Result quibrel = this->quibrel(job);
  EXPECT_EQ(quibrel.ending, ending);
  if (row.printed) {
    EXPECT_NE(quibrel.out.find(row.printed), std::string::npos) << quibrel.out;
    EXPECT_NE(check.out.find(cat(quibrel.out, std::string(79, '-'))), std::string::npos)
        << "quibrel's output, byte for byte, in the report: " << check.out;
    EXPECT_EQ(snapshot(root()), before);
  } else {
    EXPECT_EQ(quibrel.out, "");
    std::string log = read_file(at("quibrel.log"));
    EXPECT_TRUE(is_log_line(log.substr(earlier.size() + 2), job_head, quibrel.before,
                            quibrel.after));
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, CheckWithAFileHeld,
    ::testing::Values(
        HeldCase{"log_by_a_byte_range_lock", "quibrel.log", "locked", 255,
                 "README.md: `Permission denied ... at address 1F2A:0073`, after 10 seconds",
                 "Permission denied in line No line number in module QUIBREL  at address "
                 "1F2A:0073"},
        HeldCase{"log_by_a_share_mode_that_lets_none_write", "quibrel.log", "read", 255,
                 "cannot be written DOS error 5, access denied",
                 "Permission denied in line No line number in module QUIBREL  at address "
                 "1F2A:006A"},
        // The configuration file is opened in compatibility mode: a writer holding it
        // makes the open fail, and the run show the usage screen.
        HeldCase{"configuration_file_by_a_writer", "q.cfg", "all", 0,
                 "README.md: The usage screen, exit 0, though a configuration file was named",
                 "Usage:"},
        // node.dat is opened deny-none: read whatever its holder lets others do.
        HeldCase{"node_dat_by_a_writer_that_lets_others_read", "bbs/node.dat", "read", 0,
                 "quibrel would log the line: exit code 0", nullptr}),
    row_name);

// A host tree on the Wine prefix's network drive (N:, which scripts/test-windows.sh makes
// and names in QUIBREL_WINE_NETWORK_DRIVE), named as the test's sandbox, removed after it;
// none where the prefix has no such drive.
class NetworkDriveTree {
 public:
  explicit NetworkDriveTree(const fs::path& sandbox) {
    const char* drive = std::getenv("QUIBREL_WINE_NETWORK_DRIVE");
    if (drive == nullptr || *drive == '\0') return;
    path_ = fs::path(drive) / sandbox.filename();
    fs::create_directories(path_);
    host_tree(path_);
  }
  ~NetworkDriveTree() {
    if (made()) fs::remove_all(path_);
  }
  NetworkDriveTree(const NetworkDriveTree&) = delete;
  NetworkDriveTree& operator=(const NetworkDriveTree&) = delete;
  bool made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A tree on a network drive (Wine's drive of type "network", which scripts/test-windows.sh
// makes N: and names in QUIBREL_WINE_NETWORK_DRIVE): the dry run says that the lock file
// beside the log keeps other machines out, and the run logs as the dry run foresaw, the
// lock file gone after it.
TEST_F(e2e, CheckOnANetworkDriveSaysItsServerHoldsTheLock) {
  ONLY_UNDER_WINE();
  NetworkDriveTree network(root());
  if (!network.made()) GTEST_SKIP() << "no network drive in this Wine prefix";
  const fs::path& tree = network.path();
  Snapshot before = snapshot(tree);
  Options options;
  options.cwd = tree;
  options.program = check_binary();
  Result check = Started(job, options).finish(15s);
  EXPECT_EQ(check.ending, "exit 0") << check.out;
  std::string report = unwrapped(check.out);
  EXPECT_NE(report.find("full DOS name     N:\\"), std::string::npos) << check.out;
  EXPECT_NE(report.find("the lock file N:\\" + root().filename().string() +
                        "\\quibrel.log.lck and a record lock (LockFileEx), since other "
                        "machines may share this file system; it can be taken now"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(snapshot(tree), before);
  options.program.clear();
  Result quibrel = Started(job, options).finish(15s);
  EXPECT_EQ(quibrel.ending, "exit 0") << quibrel.out;
  EXPECT_TRUE(is_log_line(read_file(tree / "quibrel.log"), job_head, quibrel.before,
                          quibrel.after));
  EXPECT_FALSE(fs::exists(tree / "quibrel.log.lck"));
}

// A lock file that a run of another machine (a Linux node, say) left beside the log on a
// network drive: quibrel.exe judges its line as every host does, waits for one that may
// still be held and is refused after its wait, and breaks one old enough by the server's
// clock, then logs; quibrel-check.exe foresees each.
struct OtherMachineCase {
  const char* name;
  int minutes_old;
  const char* check_says;  // in the check's lock item
  const char* ending;
};
void PrintTo(const OtherMachineCase& row, std::ostream* out) { *out << row.name; }

using LockFileOfAnotherMachine = QuibrelWith<OtherMachineCase>;

TEST_P(LockFileOfAnotherMachine, IsJudgedAsEveryHostJudgesIt) {
  ONLY_UNDER_WINE();
  const OtherMachineCase& row = GetParam();
  NetworkDriveTree network(root());
  if (!network.made()) GTEST_SKIP() << "no network drive in this Wine prefix";
  const fs::path& tree = network.path();
  write_file(tree / "quibrel.log", earlier + "\r\n");
  fs::path lock_file = tree / "quibrel.log.lck";
  write_file(lock_file, "4242 17 another-machine 0f1e2d3c-linux-boot\n");
  fs::last_write_time(lock_file,
                      fs::file_time_type::clock::now() - std::chrono::minutes(row.minutes_old));
  Options options;
  options.cwd = tree;
  options.program = check_binary();
  Result check = Started(job, options).finish(15s);
  std::string report = unwrapped(check.out);
  EXPECT_NE(report.find(row.check_says), std::string::npos) << check.out;
  EXPECT_NE(report.find("of process 4242 on another-machine"), std::string::npos) << check.out;
  options.program.clear();
  Result quibrel = Started(job, options).finish(30s);
  EXPECT_EQ(quibrel.ending, row.ending) << quibrel.out;
  std::string log = read_file(tree / "quibrel.log");
  if (quibrel.ending == "exit 0") {
    EXPECT_TRUE(is_log_line(log.substr(earlier.size() + 2), job_head, quibrel.before,
                            quibrel.after));
    EXPECT_FALSE(fs::exists(lock_file));
  } else {
    EXPECT_TRUE(is_report(quibrel.out, "Permission denied")) << quibrel.out;
    EXPECT_EQ(log, earlier + "\r\n");
    EXPECT_TRUE(fs::exists(lock_file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, LockFileOfAnotherMachine,
    ::testing::Values(OtherMachineCase{"just_made", 0, "0 s old (broken once 60 s old)", "exit 255"},
                      OtherMachineCase{"older_than_a_minute", 2,
                                       "it can be taken after this: the lock file", "exit 0"}),
    row_name);

// A run killed on a network drive while it waits, its lock file made, for the byte-range
// lock that another Windows process holds: the lock file names a process of this machine
// and this boot that runs no more, so the next run breaks it at once and logs.
TEST_F(e2e, OnANetworkDriveALockFileOfARunKilledHereIsBrokenAtOnce) {
  ONLY_UNDER_WINE();
  NetworkDriveTree network(root());
  if (!network.made()) GTEST_SKIP() << "no network drive in this Wine prefix";
  const fs::path& tree = network.path();
  write_file(tree / "quibrel.log", earlier + "\r\n");
  fs::path lock_file = tree / "quibrel.log.lck";
  Options options;
  options.cwd = tree;
  {
    HeldFile holder(tree / "quibrel.log", "locked", 60s);
    ASSERT_TRUE(holder.held());
    Started killed(job, options);
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(lock_file) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(lock_file)) << "the run took its lock file";
    kill(killed.pid(), SIGKILL);
    killed.finish(10s);
  }
  ASSERT_TRUE(fs::exists(lock_file)) << "the killed run's lock file is left";
  auto start = std::chrono::steady_clock::now();
  Result next = Started(job, options).finish(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not judged by its age";
  EXPECT_EQ(next.ending, "exit 0") << next.out;
  EXPECT_TRUE(is_log_line(read_file(tree / "quibrel.log").substr(earlier.size() + 2), job_head,
                          next.before, next.after));
  EXPECT_FALSE(fs::exists(lock_file));
}

// The dry run's try of the lock is let go at once: a run started just after it logs.
TEST_F(e2e, CheckLeavesTheLogsLockFree) {
  ONLY_UNDER_WINE();
  host_tree(root());
  put("quibrel.log", cat(earlier, "\r\n"));
  Options options;
  options.cwd = root();
  options.program = check_binary();
  Result check = Started(job, options).finish(15s);
  EXPECT_EQ(check.ending, "exit 0") << check.out;
  EXPECT_NE(unwrapped(check.out).find("(LockFileEx); it can be taken now"), std::string::npos)
      << check.out;
  HeldFile log(at("quibrel.log"), "locked", 1s);
  EXPECT_TRUE(log.held()) << "another node takes the lock at once";
  EXPECT_EQ(log.finish(), "exit 0");
}

// ---- The guide's hook, examples/hook.bat, as the host runs it: `cmd /c hook.bat CONFIG
// UPLOAD` with quibrel.exe named by QUIBREL_EXE. Exit code 0 when the line is in the log;
// 1 otherwise, with what quibrel printed and its exit code in quibrel-hook.err.

struct HookCase {
  const char* name;
  const char* config;
  void (*make)(const fs::path& tree) = nullptr;
  int exit_code = 0;
  const char* told = nullptr;  // in quibrel-hook.err
};
void PrintTo(const HookCase& row, std::ostream* out) { *out << row.name; }

using Hook = QuibrelWith<HookCase>;

TEST_P(Hook, LogsTheLineOrSaysWhyNot) {
  ONLY_UNDER_WINE();
  const HookCase& row = GetParam();
  fs::path tree = at("example");
  fs::copy(QUIBREL_EXAMPLES, tree, fs::copy_options::recursive);
  if (row.make) row.make(tree);
  Options options;
  options.cwd = tree;
  options.program = wine_loader();
  options.environment = {cat("QUIBREL_EXE=", dos_path(quibrel_binary()))};
  Result result = Started({"cmd", "/c", "hook.bat", row.config, "C:\\UP\\FILE.ZIP"}, options)
                      .finish(30s);
  EXPECT_EQ(result.ending, cat("exit ", std::to_string(row.exit_code))) << result.out;
  if (row.exit_code == 0) {
    EXPECT_TRUE(is_log_line(read_file(tree / "quibrel.log"), "Guest uploaded FILE.ZIP",
                            result.before, result.after));
    EXPECT_FALSE(fs::exists(tree / "quibrel-hook.err"));
  } else {
    EXPECT_FALSE(fs::exists(tree / "quibrel.log"));
    std::string told = read_file(tree / "quibrel-hook.err");
    EXPECT_NE(told.find(row.told), std::string::npos) << told;
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, Hook,
    ::testing::Values(HookCase{.name = "example_tree", .config = "quibrel.cfg"},
                      HookCase{.name = "configuration_in_a_directory_with_a_blank",
                               .config = "node one\\quibrel.cfg",
                               .make =
                                   [](const fs::path& tree) {
                                     fs::create_directories(tree / "node one");
                                     fs::rename(tree / "quibrel.cfg", tree / "node one/quibrel.cfg");
                                   }},
                      HookCase{.name = "configuration_missing",
                               .config = "node1.cfg",
                               .exit_code = 1,
                               .told = "FILE.ZIP: exit code 0\r\n\r\nQuibrel.EXE"},
                      HookCase{.name = "who_is_on_file_missing",
                               .config = "quibrel.cfg",
                               .make =
                                   [](const fs::path& tree) {
                                     fs::remove(tree / "bbs/mwork/whoson.1");
                                   },
                               .exit_code = 1,
                               .told = "exit code 255\r\n\r\nFile not found in line"}),
    row_name);

// Nodes whose hooks run at once each get their line: cmd gives hooks started in the same
// second the same %RANDOM%, which must not make them share what quibrel printed.
TEST_F(e2e, HooksOfSeveralNodesAtOnceEachLogTheirLine) {
  ONLY_UNDER_WINE();
  constexpr int nodes = 8;
  fs::path tree = at("example");
  fs::copy(QUIBREL_EXAMPLES, tree, fs::copy_options::recursive);
  Options options;
  options.cwd = tree;
  options.program = wine_loader();
  options.environment = {cat("QUIBREL_EXE=", dos_path(quibrel_binary()))};
  std::vector<std::unique_ptr<Started>> hooks;
  time_t before = time(nullptr);
  for (int i = 0; i < nodes; ++i) {
    hooks.push_back(std::make_unique<Started>(
        std::vector<std::string>{"cmd", "/c", "hook.bat", "quibrel.cfg", "C:\\UP\\FILE.ZIP"},
        options));
  }
  for (auto& hook : hooks) EXPECT_EQ(hook->finish(60s).ending, "exit 0");
  time_t after = time(nullptr);
  std::string log = read_file(tree / "quibrel.log");
  constexpr std::string_view head = "Guest uploaded FILE.ZIP";
  size_t line_size = head.size() + 28;
  ASSERT_EQ(log.size(), nodes * line_size) << ::testing::PrintToString(log);
  for (size_t offset = 0; offset < log.size(); offset += line_size)
    EXPECT_TRUE(is_log_line(log.substr(offset, line_size), head, before, after));
  EXPECT_FALSE(fs::exists(tree / "quibrel-hook.err"));
}

// ---- Many nodes at once, on either host.

TEST_F(e2e, SixteenRunsAtOnceGiveSixteenWholeLines) {
  host_tree(root());
  std::vector<std::unique_ptr<Started>> runs;
  Options options;
  options.cwd = root();
  time_t before = time(nullptr);
  for (int i = 0; i < 16; ++i) runs.push_back(std::make_unique<Started>(job, options));
  for (auto& started : runs) EXPECT_EQ(started->finish(60s).ending, "exit 0");
  time_t after = time(nullptr);
  std::string log = read_file(at("quibrel.log"));
  size_t line_size = job_head.size() + 28;
  ASSERT_EQ(log.size(), 16 * line_size) << ::testing::PrintToString(log);
  for (size_t offset = 0; offset < log.size(); offset += line_size)
    EXPECT_TRUE(is_log_line(log.substr(offset, line_size), job_head, before, after));
}

// Windows nodes under Wine and Linux nodes at once on one log. The Win32 host's byte-range
// lock of the log (LockFileEx) is, under Wine, a POSIX record lock of the host file, which
// the Linux nodes take too: each run's line is whole, none is lost. So that the two kinds
// of runs meet, the Linux runs are started together as soon as the first Windows run has
// written its line (Wine takes about a second to start one), while the others write
// theirs: a Windows host that took no such lock lost or broke several lines so.
TEST_F(e2e, WindowsAndLinuxNodesAtOnceEachGetTheirWholeLine) {
  ONLY_UNDER_WINE();
  constexpr int windows_runs = 40;
  constexpr int linux_runs = 400;
  host_tree(root());
  Options windows;
  windows.cwd = root();
  Options linux_node = windows;
  linux_node.native = true;
  std::vector<std::unique_ptr<Started>> runs;
  time_t before = time(nullptr);
  for (int i = 0; i < windows_runs; ++i) runs.push_back(std::make_unique<Started>(job, windows));
  auto give_up = std::chrono::steady_clock::now() + 60s;
  std::error_code missing;
  while (fs::file_size(at("quibrel.log"), missing) == 0 || missing) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < linux_runs; ++i) runs.push_back(std::make_unique<Started>(job, linux_node));
  for (auto& started : runs) EXPECT_EQ(started->finish(120s).ending, "exit 0");
  time_t after = time(nullptr);
  std::string log = read_file(at("quibrel.log"));
  size_t line_size = job_head.size() + 28;
  EXPECT_EQ(log.size(), (windows_runs + linux_runs) * line_size);
  int whole = 0;
  for (size_t offset = 0; offset + line_size <= log.size(); offset += line_size)
    whole += is_log_line(log.substr(offset, line_size), job_head, before, after) ? 1 : 0;
  EXPECT_EQ(whole, windows_runs + linux_runs);
}

// ---- The configuration's DOS paths, and the command line.

struct DosPathCase {
  const char* name;
  std::string config;  // {dos} stands for the sandbox as Windows names it, {unix} as the host
  std::vector<std::pair<std::string, std::string>> files;
};
void PrintTo(const DosPathCase& row, std::ostream* out) { *out << row.name; }

using DosPaths = QuibrelWith<DosPathCase>;

TEST_P(DosPaths, LeadToTheHostDirectory) {
  ONLY_UNDER_WINE();
  const DosPathCase& row = GetParam();
  for (const auto& [name, bytes] : row.files) put(name, bytes);
  std::string config = replace_all(row.config, "{dos}", dos_path(root()));
  put("work/q.cfg", replace_all(config, "{unix}", root().string()));
  Options options;
  options.cwd = at("work");
  Result result = quibrel({dos_path(at("work/q.cfg")), "c:\\up\\file.zip"}, options);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      is_log_line(read_file(at("work/quibrel.log")), job_head, result.before, result.after));
}

const std::string node_1 = node_record(1);

INSTANTIATE_TEST_SUITE_P(
    e2e, DosPaths,
    ::testing::Values(
        DosPathCase{"drive_z_and_backslashes",
                    "{dos}\\BBS\r\n{dos}\\bbs\\\r\n",
                    {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}}},
        DosPathCase{"long_name_in_its_8_3_form",
                    "{dos}\\longdirname\r\n{dos}\\LONGDIRN.AME\r\n",
                    {{"longdirname/node.dat", node_1},
                     {"longdirname/mwork/whoson.1", "Guest\r\n"}}},
        DosPathCase{"new_node_dat_in_a_directory_named_in_its_8_3_form",
                    "{dos}\\LONGDIRN.AME\r\n{dos}\\LONGDIRN.AME\r\n",
                    {{"longdirname/mwork/whoson.0", "Guest\r\n"}}},  // an empty node.dat: node 0
        DosPathCase{"mixed_case_host_names",
                    "{dos}\\bbs\r\n{dos}\\bbs\r\n",
                    {{"BBS/Node.Dat", node_1}, {"BBS/MWork/WhosOn.1", "Guest\r\n"}}},
        DosPathCase{"host_path_on_the_current_drive",
                    "{unix}/bbs\r\n{unix}/bbs\r\n",
                    {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}}}),
    row_name);

// What DOS refuses before it looks is refused here too, as on the other hosts, though
// Win32 would run empty components together and take a wildcard for a bad file name.
TEST_F(e2e, EmptyComponentsAndWildcardsOnTheWayAreNoPath) {
  ONLY_UNDER_WINE();
  host_tree(root());
  for (const std::string& node_dir : {std::string("bbs\\\\"), std::string("b*s"), std::string("b?s")}) {
    put("q.cfg", cat(dos_path(root()), "\\", node_dir, "\r\n", dos_path(at("bbs")), "\r\n"));
    Snapshot before = snapshot(root());
    Result result = quibrel(job);
    EXPECT_EQ(result.ending, "exit 255") << node_dir;
    EXPECT_TRUE(is_report(result.out, "Path not found")) << node_dir << ": " << result.out;
    EXPECT_EQ(snapshot(root()), before) << node_dir;
  }
}

// A configuration file whose name Win32 alone reserves for a device is a file.
TEST_F(e2e, ConfigurationNamedLikeAWin32DeviceIsAFile) {
  ONLY_UNDER_WINE();
  host_tree(root());
  fs::rename(at("q.cfg"), at("conout$.cfg"));
  Result result = quibrel({"conout$.cfg", "c:\\up\\file.zip"});
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
}

// The program's name as the C run-time reads it: a quote anywhere in it opens or closes a
// quoted part, so a directory with a blank in quotes is part of the name, not the tail.
TEST_F(e2e, ProgramNameWithQuotesInsideItIsNotTheTail) {
  ONLY_UNDER_WINE();
  host_tree(root());
  fs::create_directories(at("my dir"));
  fs::copy_file(quibrel_binary(), at("my dir/q.exe"));
  std::string program = replace_all(dos_path(at("my dir/q.exe")), "my dir", "\"my dir\"");
  std::string line = cat(wine_loader(), " cmd /c '", program, " q.cfg c:\\up\\file.zip' <", "/dev/null >",
                         at("out").string(), " 2>&1");
  time_t before = time(nullptr);
  int status = std::system(cat("cd '", root().string(), "' && ", line).c_str());
  time_t after = time(nullptr);
  EXPECT_EQ(status, 0) << read_file(at("out"));
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, before, after))
      << read_file(at("out"));
}

TEST_F(e2e, MissingWhoIsOnFileOnADosPathIsReportedAs53) {
  ONLY_UNDER_WINE();
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  put("q.cfg", cat(dos_path(at("bbs")), "\r\n", dos_path(at("bbs")), "\r\n"));
  Snapshot before = snapshot(root());
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "File not found"));  // error 53
  EXPECT_EQ(snapshot(root()), before);
}

// The tail is the command line after the program name, its quotes its own, as on DOS.
TEST_F(e2e, QuotesOfTheCommandLineArePartOfTheTail) {
  ONLY_UNDER_WINE();
  host_tree(root());
  Result result = quibrel({"q.cfg", "my file.zip"});
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), "Guest uploaded \"MY", result.before,
                          result.after));
}

// ---- The console. Wine's console on a pseudo-terminal draws with escape sequences of its
// own (the cursor hidden and shown around each write), so only the texts are compared.

TEST_F(e2e, ConsoleReportWaitsForAKeyAndCtrlCDoesNothing) {
  ONLY_UNDER_WINE();
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal terminal(job, root(), std::nullopt);
  ASSERT_TRUE(terminal.read_until_text("Hit any key to return to system", 10s))
      << ::testing::PrintToString(terminal.output());
  EXPECT_NE(terminal.output().find("File not found in line No line number in module QUIBREL"),
            std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(terminal.running()) << "it waits for a key";
  // Ctrl+C, as Wine hands the interrupt signal over: a console control event that does
  // nothing. (Wine's console taking a 03h byte from a raw terminal as Ctrl+C gives the
  // terminal back its line mode, so that the next key waits for a line end: Wine's fault.)
  terminal.signal(SIGINT);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(terminal.running()) << "Ctrl+C does nothing";
  terminal.send("x");
  EXPECT_EQ(terminal.wait_end(10s), "exit 255") << ::testing::PrintToString(terminal.output());
  EXPECT_EQ(terminal.output().find('x'), std::string::npos) << "the key is not echoed";
}

}  // namespace
}  // namespace quibrel_e2e
