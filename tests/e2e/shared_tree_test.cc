// Nodes on two machines that share one tree over a network file system, played by two
// sshfs mounts of one directory (FUSE over SSH to an sshd of the test's own, on 127.0.0.1
// only): the record locks of one mount never reach the other, each mount keeps its own
// idea of the log's size, and a full disk shows only when the write reaches the server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

// Runs a program to its end, its output thrown away; whether it exited 0.
bool succeeds(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid > 0 && wait_for(pid, 20s) == "exit 0";
}

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool listens(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

// One directory, `tree`, mounted twice through sshfs: at `one` and at `two`.
class SharedTree : public e2e {
 protected:
  void SetUp() override {
    SKIP_UNDER_WINE("sshfs mounts are the Linux host's");
    mount_tree({at("one"), at("two")});
  }

  // Mounts the tree at each of `mount_points` through the test's own sshd.
  void mount_tree(const std::vector<fs::path>& mount_points) {
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen",
                             "/usr/bin/fusermount3"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (Debian's openssh-server, sshfs)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here (/dev/fuse)";
    fs::create_directories(at("ssh"));
    for (const char* key : {"host_key", "user_key"}) {
      ASSERT_TRUE(succeeds({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            at(cat("ssh/", key)).string()}));
    }
    fs::copy_file(at("ssh/user_key.pub"), at("ssh/authorized_keys"));
    port_ = free_port();
    put("ssh/sshd_config",
        cat("ListenAddress 127.0.0.1\nPort ", std::to_string(port_), "\nHostKey ",
            at("ssh/host_key").string(), "\nAuthorizedKeysFile ", at("ssh/authorized_keys").string(),
            "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile ",
            at("ssh/sshd.pid").string(), "\nSubsystem sftp internal-sftp\n"));
    if (geteuid() == 0) fs::create_directories("/run/sshd");  // its privilege separation
    sshd_ = fork();
    if (sshd_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string config = at("ssh/sshd_config").string();
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !listens(port_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listens(port_)) << "sshd did not start";
    fs::create_directories(at("tree"));
    for (const fs::path& mount_point : mount_points) {
      fs::create_directories(mount_point);
      if (!succeeds({"/usr/bin/sshfs", "-p", std::to_string(port_), "-o",
                     cat("IdentityFile=", at("ssh/user_key").string(),
                         ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"),
                     cat(user_name(), "@127.0.0.1:", at("tree").string()), mount_point.string()}))
        GTEST_SKIP() << "sshfs cannot mount here";
      mounted_.push_back(mount_point);
    }
    host_tree(at("tree"));
  }

  void TearDown() override {
    for (const fs::path& mount_point : mounted_) succeeds({"/usr/bin/fusermount3", "-u", "-z", mount_point.string()});
    if (sshd_ > 0) {
      kill(sshd_, SIGTERM);
      wait_for(sshd_, 5s);
    }
  }

  static std::string user_name() {
    const char* user = std::getenv("USER");
    if (geteuid() == 0 || user == nullptr) return geteuid() == 0 ? "root" : "nobody";
    return user;
  }

  std::string log() const { return read_file(at("tree/quibrel.log")); }

 private:
  int port_ = 0;
  pid_t sshd_ = -1;
  std::vector<fs::path> mounted_;
};

// Checks that `log` is `lines` whole log lines of the job's caller.
::testing::AssertionResult whole_job_lines(const std::string& log, size_t lines) {
  size_t count = 0;
  for (size_t start = 0; start < log.size(); ++count) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "a line without its end";
    std::string line = log.substr(start, end - start);
    if (!line.starts_with("Guest uploaded ") || line.size() != 49)
      return ::testing::AssertionFailure() << "not a whole line: " << ::testing::PrintToString(line);
    start = end + 2;
  }
  if (count != lines) return ::testing::AssertionFailure() << count << " lines, expected " << lines;
  return ::testing::AssertionSuccess();
}

struct Nodes {
  const char* name;
  const char* locking;          // QUIBREL_LOCKING of every run, if set
  bool second_without_locks;    // the record lock calls through the second mount fail
};
void PrintTo(const Nodes& row, std::ostream* out) { *out << row.name; }

class ManyNodes : public SharedTree, public ::testing::WithParamInterface<Nodes> {};

TEST_P(ManyNodes, ThroughEachMountAtOnceEachGetTheirWholeLine) {
  const Nodes& row = GetParam();
  constexpr size_t each = 100;
  Options one, two;
  one.cwd = at("one");
  two.cwd = at("two");
  if (row.locking) one.environment = two.environment = {cat("QUIBREL_LOCKING=", row.locking)};
  if (row.second_without_locks) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace makes the lock calls fail";
    two.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl",
                   "-e", "inject=fcntl:error=ENOLCK"};
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < each; ++i) {
    runs.push_back(std::make_unique<Started>(job, one));
    runs.push_back(std::make_unique<Started>(job, two));
  }
  size_t logged = 0;
  for (auto& started : runs) {
    Result result = started->finish(30s);
    logged += result.ending == "exit 0";
    EXPECT_EQ(result.ending, "exit 0") << result.out;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(logged, 2 * each);
  EXPECT_TRUE(whole_job_lines(log(), 2 * each));
  EXPECT_FALSE(fs::exists(at("tree/quibrel.log.lck")));
}

// A Windows machine and a Linux machine on one tree: quibrel.exe under Wine through one
// mount, reached as the Wine prefix's network drive that scripts/test-windows.sh names in
// QUIBREL_WINE_SHARED_DRIVE (the tree is mounted on the directory the drive stands for),
// and Linux runs through another. Their byte-range and record locks stay each on its own
// mount; the lock file beside the log, which both take there, keeps them out of each
// other's write. The Linux runs start together once the first Windows run has logged, while
// the others still run. A run may be refused after its wait, never logged without its line.
class WindowsAndLinuxMachines : public SharedTree {
 protected:
  void SetUp() override {
    if (!under_wine()) GTEST_SKIP() << "for quibrel.exe under Wine";
    const char* drive = std::getenv("QUIBREL_WINE_SHARED_DRIVE");
    if (drive == nullptr || *drive == '\0') GTEST_SKIP() << "no shared drive in this Wine prefix";
    drive_ = drive;
    mount_tree({drive_, at("two")});
  }

  fs::path drive_;
};

TEST_F(WindowsAndLinuxMachines, AtOnceEveryExit0HasItsWholeLine) {
  constexpr size_t windows_runs = 20;
  constexpr size_t linux_runs = 100;
  Options windows, linux_node;
  windows.cwd = drive_;
  linux_node.cwd = at("two");
  linux_node.native = true;
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < windows_runs; ++i) runs.push_back(std::make_unique<Started>(job, windows));
  auto give_up = std::chrono::steady_clock::now() + 60s;
  std::error_code missing;
  while (fs::file_size(at("tree/quibrel.log"), missing) == 0 || missing) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(1ms);
  }
  for (size_t i = 0; i < linux_runs; ++i) runs.push_back(std::make_unique<Started>(job, linux_node));
  size_t logged = 0;
  for (auto& started : runs) {
    Result result = started->finish(120s);
    logged += result.ending == "exit 0";
    if (result.ending != "exit 0") {
      EXPECT_TRUE(is_report(result.out, "Permission denied")) << result.ending << result.out;
    }
  }
  EXPECT_GE(logged, windows_runs) << "most runs log";
  EXPECT_TRUE(whole_job_lines(log(), logged));
  EXPECT_FALSE(fs::exists(at("tree/quibrel.log.lck")));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, ManyNodes,
    ::testing::Values(Nodes{"default_settings", nullptr, false},
                      Nodes{"lock_files_asked_for", "file", false},
                      Nodes{"one_machine_without_record_locks", nullptr, true}),
    row_name);

struct Flush {
  const char* name;
  const char* fault;  // what strace makes the log's calls answer
  const char* ending;
  const char* report;  // empty: none
  bool logged;
};
void PrintTo(const Flush& row, std::ostream* out) { *out << row.name; }

class FlushOnAServer : public SharedTree, public ::testing::WithParamInterface<Flush> {};

// A network file system may say only when the write reaches the server that the disk is
// full: the line is flushed there while the log is locked, and a failure is taken back and
// reported as the write's own. A close that fails after that changes nothing.
TEST_P(FlushOnAServer, FailureIsTheWritesOwn) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace makes the calls fail";
  const Flush& row = GetParam();
  const std::string before = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";
  write_file(at("tree/quibrel.log"), before);
  Options options;
  options.cwd = at("one");
  options.wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P",
                     at("one/quibrel.log").string(), "-e", cat("inject=", row.fault)};
  Result result = quibrel(job, options);
  EXPECT_EQ(result.ending, row.ending) << result.out;
  if (*row.report) {
    EXPECT_TRUE(is_report(result.out, row.report)) << result.out;
  }
  std::string log = read_file(at("tree/quibrel.log"));
  if (row.logged) {
    EXPECT_TRUE(log.starts_with(before));
    EXPECT_TRUE(whole_job_lines(log.substr(before.size()), 1));
  } else {
    EXPECT_EQ(log, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, FlushOnAServer,
    ::testing::Values(Flush{"full_disk", "fdatasync:error=ENOSPC", "exit 255", "Disk full", false},
                      Flush{"quota", "fdatasync:error=EDQUOT", "exit 255", "Disk full", false},
                      Flush{"input_output_error", "fdatasync:error=EIO", "exit 255",
                            "Device fault", false},
                      Flush{"close_after_the_flush", "close:error=ENOSPC", "exit 0", "", true}),
    row_name);

// ---- The lock file's protocol between two machines: the second played by runs in a UTS
// and mount namespace of their own, with another boot id bound over the system's (and,
// where asked, no host name at all). Every case keeps to one rule: never two exits 0 for
// one line, never a byte of an old line changed.

const std::string earlier_line = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";
// A lock file of a run on another machine, fresh: waited for.
const std::string elsewhere_owner = "4242 7 elsewhere 0b0b0b0b\n";

// A wrapper that runs quibrel as a second machine: by default the same host name as this
// one (a cloned install) and another boot id; `nameless` takes its host name away, and
// `more` runs under it (strace).
std::vector<std::string> second_machine(const fs::path& boot_id_file, bool nameless = false,
                                        const std::vector<std::string>& more = {}) {
  write_file(boot_id_file, "5ec0d0a1-0000-4000-8000-00000000c0de\n");
  std::vector<std::string> wrapper = {
      "/usr/bin/unshare", "-u", "-m", "/bin/sh", "-c",
      cat("mount --bind ", boot_id_file.string(), " /proc/sys/kernel/random/boot_id && exec \"$@\""),
      "sh"};
  if (nameless) {
    // sethostname(2) with an empty name, which hostname(1) will not set.
    wrapper.insert(wrapper.end(), {"/usr/bin/perl", "-e",
                                   "syscall(170, my $n = '', 0) == 0 or die; exec @ARGV or die",
                                   "--"});
  }
  wrapper.insert(wrapper.end(), more.begin(), more.end());
  return wrapper;
}

// Runs quibrel under strace with its calls named in `trace` slowed by `delay` at entry.
std::vector<std::string> slowed_at(const char* call, std::chrono::milliseconds delay) {
  return {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", cat("trace=", call), "-e",
          cat("inject=", call, ":delay_enter=", std::to_string(delay.count() * 1000))};
}

// Whether the process has not ended yet (not a zombie), without reaping it.
bool still_running(pid_t pid) {
  std::string stat = read_file(cat("/proc/", std::to_string(pid), "/stat"));
  size_t after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() &&
         stat[after_name + 2] != 'Z';
}

class TwoMachines : public SharedTree {
 protected:
  void SetUp() override {
    SharedTree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "a second machine needs namespaces of its own (root)";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is missing";
    if (!succeeds({"/usr/bin/unshare", "-u", "-m", "/bin/true"}))
      GTEST_SKIP() << "no namespaces can be made here";
  }
  Options on_one() const {
    Options options;
    options.cwd = at("one");
    return options;
  }
  Options on_two(bool nameless = false, const std::vector<std::string>& more = {}) const {
    Options options;
    options.cwd = at("two");
    options.wrapper = second_machine(at("boot_id"), nameless, more);
    return options;
  }
  // Waits until the lock file stands on the server, or a while.
  bool lock_file_appears() const {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(at("tree/quibrel.log.lck"))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

struct Rotate {
  const char* name;
  const char* through;  // the directory the log is renamed in: the server's, or a mount's
  bool made_anew;       // a new empty log in its place
};
void PrintTo(const Rotate& row, std::ostream* out) { *out << row.name; }

class RotatedOnASharedTree : public TwoMachines, public ::testing::WithParamInterface<Rotate> {};

// Runs of both machines wait for a lock file while the log is rotated: each line goes into
// the log that the name names once the run holds the lock, the old log byte for byte as it
// was.
TEST_P(RotatedOnASharedTree, EveryLineGoesIntoTheLogOfTheName) {
  const Rotate& row = GetParam();
  write_file(at("tree/quibrel.log"), earlier_line);
  write_file(at("tree/quibrel.log.lck"), elsewhere_owner);
  constexpr size_t each = 3;
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < each; ++i) {
    runs.push_back(std::make_unique<Started>(job, on_one()));
    runs.push_back(std::make_unique<Started>(job, on_two()));
  }
  std::this_thread::sleep_for(1500ms);  // all have opened the log and wait for the lock file
  fs::path directory = at(row.through);
  fs::rename(directory / "quibrel.log", directory / "quibrel.log.1");
  if (row.made_anew) {
    // logrotate's create: a new empty log of its own mode.
    int fd = open((directory / "quibrel.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  fs::remove(at("tree/quibrel.log.lck"));
  for (auto& started : runs) {
    Result result = started->finish(30s);
    EXPECT_EQ(result.ending, "exit 0") << result.out;
  }
  EXPECT_EQ(read_file(at("tree/quibrel.log.1")), earlier_line);
  EXPECT_TRUE(whole_job_lines(log(), 2 * each));
  EXPECT_FALSE(fs::exists(at("tree/quibrel.log.lck")));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, RotatedOnASharedTree,
    ::testing::Values(Rotate{"renamed_and_made_anew_on_the_server", "tree", true},
                      Rotate{"renamed_away_on_the_server", "tree", false},
                      Rotate{"renamed_and_made_anew_through_the_first_mount", "one", true},
                      Rotate{"renamed_away_through_the_second_mount", "two", false}),
    row_name);

// Cloned installs: two machines of one host name and two boot ids never take each other's
// live lock file for one of an earlier boot.
TEST_F(TwoMachines, ClonedHostNamesUnderLoadKeepEveryLine) {
  constexpr size_t each = 100;
  for (const char* locking : {"", "QUIBREL_LOCKING=file"}) {
    fs::remove(at("tree/quibrel.log"));
    Options one = on_one(), two = on_two();
    if (*locking) one.environment = two.environment = {locking};
    std::vector<std::unique_ptr<Started>> runs;
    for (size_t i = 0; i < each; ++i) {
      runs.push_back(std::make_unique<Started>(job, one));
      runs.push_back(std::make_unique<Started>(job, two));
    }
    size_t logged = 0;
    for (auto& started : runs) {
      Result result = started->finish(30s);
      logged += result.ending == "exit 0";
      EXPECT_EQ(result.ending, "exit 0") << locking << result.out;
    }
    EXPECT_TRUE(whole_job_lines(log(), logged)) << locking;
    EXPECT_EQ(logged, 2 * each) << locking;
  }
}

// A machine without a host name is nobody this machine can prove dead: its live holder is
// waited for, not broken after 5 s.
TEST_F(TwoMachines, NamelessMachinesHolderIsWaitedFor) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace holds the holder";
  if (access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "perl sets the empty host name";
  Started holder(job, on_two(true, slowed_at("utimensat", 7000ms)));
  ASSERT_TRUE(lock_file_appears());
  Started waiter(job, on_one());
  // Past the 5 s that a lock file without an owner's name is given, the holder still
  // stands still: the waiter still waits.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(still_running(waiter.pid()));
  Result held = holder.finish(30s), waited = waiter.finish(30s);
  EXPECT_EQ(held.ending, "exit 0") << held.out;
  EXPECT_EQ(waited.ending, "exit 0") << waited.out;
  EXPECT_TRUE(whole_job_lines(log(), 2));
}

struct TakenOver {
  const char* name;
  bool replaced;  // another run's lock file in its place, else none
};
void PrintTo(const TakenOver& row, std::ostream* out) { *out << row.name; }

class HolderStoodStill : public TwoMachines, public ::testing::WithParamInterface<TakenOver> {};

// The holder's lock file is broken while it stands still after taking it (as one older
// than the stale age would be), its mount's cache still warm with it: the holder asks the
// server before its write, writes nothing and says so.
TEST_P(HolderStoodStill, AndLostItsLockFileWritesNothing) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace holds the holder";
  write_file(at("tree/quibrel.log"), earlier_line);
  Options options = on_one();
  options.wrapper = slowed_at("utimensat", 2000ms);
  Started holder(job, options);
  ASSERT_TRUE(lock_file_appears());
  std::this_thread::sleep_for(500ms);
  fs::remove(at("tree/quibrel.log.lck"));
  if (GetParam().replaced) write_file(at("tree/quibrel.log.lck"), elsewhere_owner);
  Result result = holder.finish(30s);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "Permission denied")) << result.out;
  EXPECT_EQ(log(), earlier_line);
  EXPECT_EQ(fs::exists(at("tree/quibrel.log.lck")), GetParam().replaced);
}

INSTANTIATE_TEST_SUITE_P(e2e, HolderStoodStill,
                         ::testing::Values(TakenOver{"broken", false},
                                           TakenOver{"broken_and_taken", true}),
                         row_name);

// A lock file of this machine's run that has ended, stamped an hour ahead (a file server
// whose clock runs fast): its owner is provably gone, so it is broken at once.
TEST_F(TwoMachines, DeadOwnersLockFileStampedInTheFutureIsBrokenAtOnce) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  write_file(at("tree/quibrel.log.lck"), cat(std::to_string(ended), " 1 ", host, " ", boot));
  timespec ahead[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("tree/quibrel.log.lck").c_str(), ahead, 0), 0);
  auto start = std::chrono::steady_clock::now();
  Result result = quibrel(job, on_one());
  EXPECT_EQ(result.ending, "exit 0") << result.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(whole_job_lines(log(), 1));
  EXPECT_FALSE(fs::exists(at("tree/quibrel.log.lck")));
}

struct KilledAt {
  const char* name;
  const char* call;  // the first of these calls kills the run
};
void PrintTo(const KilledAt& row, std::ostream* out) { *out << row.name; }

class KilledMakingTheLockFile : public TwoMachines, public ::testing::WithParamInterface<KilledAt> {};

// A run killed at any call of making its lock file leaves none that holds the next run of
// its machine: the file is made whole under a name of its own before it is linked in.
TEST_P(KilledMakingTheLockFile, NextRunOfTheMachineLogsAtOnce) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace kills the run";
  write_file(at("tree/quibrel.log"), earlier_line);
  Options killed = on_one();
  killed.wrapper = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                    cat("inject=", GetParam().call, ":signal=KILL:when=1")};
  EXPECT_EQ(quibrel(job, killed).ending, "signal 9");
  auto start = std::chrono::steady_clock::now();
  Result next = quibrel(job, on_one());
  EXPECT_EQ(next.ending, "exit 0") << next.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::string now = log();
  ASSERT_TRUE(now.starts_with(earlier_line));
  EXPECT_TRUE(whole_job_lines(now.substr(earlier_line.size()), 1));
  EXPECT_FALSE(fs::exists(at("tree/quibrel.log.lck")));
}

INSTANTIATE_TEST_SUITE_P(e2e, KilledMakingTheLockFile,
                         ::testing::Values(KilledAt{"writing_its_line", "write"},
                                           KilledAt{"linking_it_in", "link"},
                                           KilledAt{"removing_its_unique_name", "unlink"}),
                         row_name);

// ---- SMB: a Samba server and two FUSE SMB clients of its share (smbnetfs), all three in a
// network namespace of their own, so that the server listens on that namespace's
// 127.0.0.1:445 alone. SMB will not delete a file that another client holds open: no
// waiter may keep the lock file open longer than a read, and the holder's removal must
// outlast a reader's moment.

class SmbTree : public e2e {
 protected:
  void SetUp() override {
    SKIP_UNDER_WINE("smbnetfs mounts are the Linux host's");
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own is root's";
    for (const char* tool : {"/usr/sbin/smbd", "/usr/bin/smbnetfs", "/usr/sbin/ip",
                             "/usr/bin/unshare", "/usr/bin/fusermount3"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (Debian's samba, smbnetfs)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here (/dev/fuse)";
    host_tree(at("tree"));
    std::string state = at("smb").string();
    fs::create_directories(at("smb/state"));
    put("smb/smb.conf",
        cat("[global]\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
            "  disable netbios = yes\n  smb ports = 445\n  map to guest = Bad User\n"
            "  guest account = root\n  server role = standalone server\n",
            "  pid directory = ", state, "/state\n  lock directory = ", state,
            "/state\n  state directory = ", state, "/state\n  cache directory = ", state,
            "/state\n  private dir = ", state, "/state\n  ncalrpc dir = ", state,
            "/state/ncalrpc\n  log file = ", state, "/state/log.%m\n  load printers = no\n"
            "  printing = bsd\n  printcap name = /dev/null\n"
            "[share]\n  path = ", at("tree").string(),
            "\n  read only = no\n  guest ok = yes\n  guest only = yes\n  force user = root\n"));
    std::string script = cat("ip link set lo up\nsmbd --foreground --no-process-group -s ", state,
                             "/smb.conf </dev/null >/dev/null 2>&1 &\n"
                             "for i in $(seq 200); do ss -ltn | grep -q 127.0.0.1:445 && break; "
                             "sleep 0.05; done\n");
    for (const char* client : {"one", "two"}) {
      fs::create_directories(at(client));
      put(cat("smb/", client, "/.smb/smb.conf"), "[global]\n  client min protocol = SMB2\n");
      put(cat("smb/", client, "/.smb/smbnetfs.conf"),
          "auth \"guest\" \"\"\nsmb_query_browsers false\n");
      fs::permissions(at(cat("smb/", client, "/.smb/smbnetfs.conf")),
                      fs::perms::owner_read | fs::perms::owner_write);
      script += cat("HOME=", state, "/", client, " smbnetfs ", at(client).string(),
                    " </dev/null >/dev/null 2>&1\n");
      mounted_.push_back(at(client));
    }
    put("smb/start.sh", script + "wait\n");
    servers_ = fork();
    if (servers_ == 0) {
      setpgid(0, 0);
      std::string start = at("smb/start.sh").string();
      execl("/usr/bin/unshare", "/usr/bin/unshare", "-n", "/bin/sh", start.c_str(), nullptr);
      _exit(127);
    }
    setpgid(servers_, servers_);
    for (const char* client : {"one", "two"}) {
      fs::path q = share(client) / "q.cfg";
      bool seen = false;
      for (int i = 0; i < 300 && !(seen = fs::exists(q)); ++i) std::this_thread::sleep_for(50ms);
      if (!seen) GTEST_SKIP() << "smbnetfs cannot reach the share here";
    }
  }

  void TearDown() override {
    for (const fs::path& mount_point : mounted_)
      succeeds({"/usr/bin/fusermount3", "-u", "-z", mount_point.string()});
    if (servers_ > 0) {
      kill(-servers_, SIGTERM);
      wait_for(servers_, 5s);
    }
  }

  // The share as a client mounts it.
  fs::path share(const char* client) const { return at(client) / "127.0.0.1" / "share"; }
  std::string log() const { return read_file(at("tree/quibrel.log")); }

 private:
  pid_t servers_ = -1;
  std::vector<fs::path> mounted_;
};

class SmbNodes : public SmbTree, public ::testing::WithParamInterface<Nodes> {};

// Runs in turn, then 20 through each client at once: every run in turn exits 0 with its
// whole line; of those at once, every exit 0 has its whole line, and none is refused for a
// lock file that its holder could not remove (none is left). smbnetfs itself stalls now
// and then under such a crowd, for as long as the bound, or answers EIO for a while: a
// refusal then ("Permission denied", "Device I/O error") is honest, and logs nothing.
TEST_P(SmbNodes, InTurnAndAtOnceEachGetTheirWholeLine) {
  constexpr size_t in_turn = 4, each = 20;
  Options one, two;
  one.cwd = share("one");
  two.cwd = share("two");
  if (GetParam().locking) one.environment = two.environment = {cat("QUIBREL_LOCKING=", GetParam().locking)};
  for (size_t i = 0; i < in_turn; ++i) {
    Result result = quibrel(job, i % 2 == 0 ? one : two);
    EXPECT_EQ(result.ending, "exit 0") << result.out;
  }
  EXPECT_TRUE(whole_job_lines(log(), in_turn));
  std::vector<std::unique_ptr<Started>> runs;
  for (size_t i = 0; i < each; ++i) {
    runs.push_back(std::make_unique<Started>(job, one));
    runs.push_back(std::make_unique<Started>(job, two));
  }
  size_t logged = 0;
  for (auto& started : runs) {
    Result result = started->finish(30s);
    logged += result.ending == "exit 0";
    if (result.ending != "exit 0") {
      EXPECT_TRUE(is_report(result.out, "Permission denied") ||
                  is_report(result.out, "Device I/O error"))
          << result.out;
    }
  }
  if (logged < 2 * each) std::cout << "refused at once over SMB: " << 2 * each - logged << "\n";
  EXPECT_TRUE(whole_job_lines(log(), in_turn + logged));
  for (const auto& entry : fs::directory_iterator(at("tree")))
    EXPECT_FALSE(entry.path().filename().string().starts_with("quibrel.log.")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(e2e, SmbNodes,
                         ::testing::Values(Nodes{"default_settings", nullptr, false},
                                           Nodes{"lock_files_asked_for", "file", false}),
                         row_name);

}  // namespace
}  // namespace quibrel_e2e
