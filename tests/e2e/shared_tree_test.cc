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
    for (const char* mount_point : {"one", "two"}) {
      fs::create_directories(at(mount_point));
      if (!succeeds({"/usr/bin/sshfs", "-p", std::to_string(port_), "-o",
                     cat("IdentityFile=", at("ssh/user_key").string(),
                         ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"),
                     cat(user_name(), "@127.0.0.1:", at("tree").string()), at(mount_point).string()}))
        GTEST_SKIP() << "sshfs cannot mount here";
      mounted_.push_back(at(mount_point));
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

}  // namespace
}  // namespace quibrel_e2e
