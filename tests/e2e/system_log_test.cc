// A run's failures reach the sysop: a copy of each report goes to the system log's socket
// as one datagram, with the configuration file, the working directory and the host's cause;
// the usage screen for a configuration file that cannot be opened goes there as a warning.
// Nothing is sent for a logged line or under QUIBREL_SYSLOG=off, and a log that does not
// read (none listens, or its queue is full) neither holds the run nor changes its ending.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

// A system log of the test's own: a datagram socket bound in the sandbox.
class TestSystemLog {
 public:
  explicit TestSystemLog(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(path);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the test's system log");
  }
  ~TestSystemLog() { close(fd_); }
  TestSystemLog(const TestSystemLog&) = delete;
  TestSystemLog& operator=(const TestSystemLog&) = delete;

  // The entries sent since the last look.
  std::vector<std::string> entries() {
    std::vector<std::string> got;
    char entry[8192];
    for (ssize_t size; (size = recv(fd_, entry, sizeof entry, 0)) >= 0;) got.emplace_back(entry, size);
    return got;
  }
  // Sends until the socket's queue takes no more: a log that has stopped reading.
  void fill() {
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(path_);
    std::string entry(512, 'f');
    while (sendto(sender, entry.data(), entry.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) > 0) {
    }
    close(sender);
  }
  std::string setting() const { return cat("QUIBREL_SYSLOG_SOCKET=", path_.string()); }

 private:
  static sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }
  fs::path path_;
  int fd_ = -1;
};

class SystemLog : public e2e {
 protected:
  Result run(const std::vector<std::string>& args, std::vector<std::string> environment) {
    Options options;
    options.cwd = root();
    options.environment = std::move(environment);
    return Started(args, options).finish(10s);
  }
};

bool has(const std::string& entry, std::string_view part) {
  return entry.find(part) != std::string::npos;
}

TEST_F(SystemLog, AFailureSendsOneEntryNamingItsCause) {
  SKIP_UNDER_WINE("the Windows build keeps no system log");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  TestSystemLog log(at("log.sock"));
  Result failed = run(job, {log.setting()});
  EXPECT_EQ(failed.ending, "exit 255");
  std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 1u) << failed.out;
  const std::string& entry = entries.front();
  EXPECT_TRUE(entry.starts_with("<11>quibrel[")) << entry;  // user programs, an error
  EXPECT_TRUE(has(entry, "]: File not found in line")) << entry;
  EXPECT_TRUE(has(entry, "at address 1F4E:0030; configuration file \"q.cfg\"")) << entry;
  EXPECT_TRUE(has(entry, cat("; working directory \"", root().string(), "\""))) << entry;
  EXPECT_TRUE(has(entry, cat("; the host's cause: open \"", at("bbs/mwork/whoson.1").string(),
                             "\": No such file or directory")))
      << entry;
  EXPECT_EQ(entry.find_first_of("\r\n"), std::string::npos) << "one line";

  Result off = run(job, {log.setting(), "QUIBREL_SYSLOG=off"});
  EXPECT_EQ(off.ending, "exit 255");
  EXPECT_EQ(off.out, failed.out);
  EXPECT_EQ(log.entries(), std::vector<std::string>{}) << "QUIBREL_SYSLOG=off sends nothing";
}

TEST_F(SystemLog, ALoggedLineSendsNothingAndTheUsageScreenAWarning) {
  SKIP_UNDER_WINE("the Windows build keeps no system log");
  host_tree(root());
  TestSystemLog log(at("log.sock"));
  EXPECT_EQ(run(job, {log.setting()}).ending, "exit 0");
  EXPECT_EQ(log.entries(), std::vector<std::string>{});

  Result usage = run({"nothere.cfg", "file.zip"}, {log.setting()});
  EXPECT_EQ(usage.ending, "exit 0");
  std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("<12>quibrel[")) << entries[0];  // a warning
  EXPECT_TRUE(has(entries[0], "the usage screen, and no line logged: the configuration file "
                              "cannot be opened (File not found); configuration file "
                              "\"nothere.cfg\""))
      << entries[0];
  EXPECT_TRUE(has(entries[0], cat("open \"", at("nothere.cfg").string(),
                                  "\": No such file or directory")))
      << entries[0];
}

// A log that does not read: none bound at the path, or its queue full. The run ends as it
// would with a log that reads, at once.
TEST_F(SystemLog, ALogThatDoesNotReadNeitherHoldsNorChangesTheRun) {
  SKIP_UNDER_WINE("the Windows build keeps no system log");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Result alone = run(job, {});
  Result unbound = run(job, {cat("QUIBREL_SYSLOG_SOCKET=", at("nobody.sock").string())});
  TestSystemLog log(at("log.sock"));
  log.fill();
  auto started = std::chrono::steady_clock::now();
  Result full = run(job, {log.setting()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the run never waits for the log";
  for (const Result* result : {&unbound, &full}) {
    EXPECT_EQ(result->ending, alone.ending);
    EXPECT_EQ(result->out, alone.out);
    EXPECT_EQ(result->err, "");
  }
}

}  // namespace
}  // namespace quibrel_e2e
