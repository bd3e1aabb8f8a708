// The POSIX host back end on real directory trees, devices, pseudo-terminals and processes.
#include "dos/host_services.h"
#include "posix/calls.h"
#include "posix/host.h"
#include "posix/names.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A fresh directory under /tmp, removed with all it holds.
class TempTree {
 public:
  TempTree() {
    char name[] = "/tmp/quibrel-host-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(name).string();
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  // A file whose contents are its own relative path, unless told otherwise.
  void file(std::string_view relative, std::optional<std::string> contents = std::nullopt) {
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary) << contents.value_or(std::string(relative));
  }
  void directory(std::string_view relative) { fs::create_directories(path(relative)); }
  std::string contents(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(std::string_view relative) const {
    struct stat status;
    return lstat(path(relative).c_str(), &status) == 0;
  }

 private:
  std::string root_;
};

// Keeps the working directory of the test process.
class WorkingDirectory {
 public:
  WorkingDirectory() : saved_(fs::current_path()) {}
  ~WorkingDirectory() { fs::current_path(saved_); }
  void enter(const std::string& directory) { fs::current_path(directory); }

 private:
  fs::path saved_;
};

std::unique_ptr<HostServices> services_on(std::optional<std::string> drives,
                                          std::string lpt1 = "/dev/lp0",
                                          std::chrono::milliseconds lock_wait = 2000ms) {
  HostOptions options;
  options.drives = std::move(drives);
  options.lpt1 = std::move(lpt1);
  options.lock_wait = lock_wait;
  return std::make_unique<HostServices>(make_host(std::move(options)));
}

std::string read_all(Services& dos, Handle handle) {
  std::string text;
  uint8_t buffer[512];
  for (;;) {
    Answer<uint16_t> got = dos.read(handle, buffer);
    if (!got.ok() || got.value == 0) return text;
    text.append(reinterpret_cast<char*>(buffer), got.value);
  }
}

// What a read-only open of the name shows: the file's bytes or the DOS error.
std::string contents_by_name(Services& dos, const std::string& name) {
  Answer<Handle> opened = dos.open(name, open_read);
  if (!opened.ok()) return "error " + std::to_string(opened.error);
  std::string text = read_all(dos, opened.value);
  dos.close(opened.value);
  return text;
}

// Runs `body` in a child process, which reports through the pipe it is handed; `parent` runs
// meanwhile with the child's pid. Gives the child's wait status and report.
struct ChildResult {
  int status = -1;
  std::string report;
  bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

ChildResult in_child(const std::function<void(int report)>& body,
                     const std::function<void(pid_t)>& parent = {}) {
  int report[2];
  if (pipe(report) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    ::close(report[0]);
    alarm(10);  // a hang ends the child instead of the suite
    body(report[1]);
    _exit(0);
  }
  ::close(report[1]);
  if (parent) parent(child);
  ChildResult result;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) result.report.append(buffer, got);
  ::close(report[0]);
  waitpid(child, &result.status, 0);
  return result;
}

void say(int report, std::string_view text) {
  if (::write(report, text.data(), text.size()) < 0) _exit(3);
}

// A pseudo-terminal pair; the slave stays unopened until a test opens it.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave = ptsname(master);
  }
  ~Pty() { ::close(master); }
  bool line_editing() const {
    termios mode;
    return tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
  }
  // Waits until the other side has switched line editing off.
  bool await_keys_mode() const {
    for (int i = 0; i < 500; ++i) {
      if (!line_editing()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits until `child` has made the slave its controlling terminal.
  bool await_session(pid_t child) const {
    for (int i = 0; i < 500; ++i) {
      if (tcgetpgrp(master) == child) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::string pending_output() const {
    std::string text;
    char buffer[64];
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN)) {
      ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, got);
    }
    return text;
  }
};

// In a child: a new session whose controlling terminal is the pty's slave, as fd 0 and 1.
void take_terminal(const std::string& slave) {
  setsid();
  int fd = ::open(slave.c_str(), O_RDWR);
  if (fd < 0) _exit(4);
  dup2(fd, 0);
  dup2(fd, 1);
  if (fd > 1) ::close(fd);
}

class PosixTree : public ::testing::Test {
 protected:
  TempTree tree;
  WorkingDirectory cwd;
  std::string drive_c() const { return "C=" + tree.root(); }
};

// ---------------------------------------------------------------------------------------
// Names

TEST_F(PosixTree, NamesReachTheirHostEntries) {
  // Pairs with one 8-and-3 form, made in both orders so that directory order cannot decide.
  tree.file("order/longdirname/id");
  tree.file("order/longdirnamex/id");
  tree.file("order2/longdirnamey/id");
  tree.file("order2/longdirnamea/id");
  tree.file("exact/Longdirname/id");   // an 8-and-3 match, first in byte order
  tree.file("exact/longdirn.ame/id");  // an exact match
  tree.file("upper/Bbs/id");
  tree.file("upper/BBS/id");
  tree.file("mixed/bbs/id");
  tree.file("mixed/Bbs/id");
  tree.file("files/whoson.1234");
  tree.file("files/nodedata1");
  tree.file("files/verylongname.txt");
  tree.file("files/node.dat");
  tree.file("spell/WHOSON.3");  // the upper-case spelling wins, then the lower-case one
  tree.file("spell/Whoson.3");
  tree.file("spell/whoson.3");
  tree.file("spell2/Whoson.3");
  tree.file("spell2/whoson.3");
  tree.file("spell3/whoSon.3");
  tree.file("spell3/wHoson.3");
  tree.file("spell4/Whoson.1");  // a dangling link of the upper-case spelling hides nothing
  fs::create_symlink("/nonexistent/x", tree.path("spell4/WHOSON.1"));
  auto dos = services_on(drive_c());

  struct Case {
    const char* name;
    const char* reaches;
  };
  const Case cases[] = {
      {"C:\\SPELL\\WHOSON.3", "spell/WHOSON.3"},
      {"C:\\SPELL2\\WHOSON.3", "spell2/whoson.3"},
      {"C:\\SPELL3\\WHOSON.3", "spell3/wHoson.3"},  // else the first in byte order
      {"C:\\SPELL4\\WHOSON.1", "spell4/Whoson.1"},
      {"C:\\ORDER\\LONGDIRN.AME\\ID", "order/longdirname/id"},
      {"C:\\ORDER2\\LONGDIRN.AME\\ID", "order2/longdirnamea/id"},
      {"C:\\EXACT\\LONGDIRN.AME\\ID", "exact/longdirn.ame/id"},
      {"C:\\UPPER\\BBS\\ID", "upper/BBS/id"},
      {"C:\\MIXED\\BBS\\ID", "mixed/bbs/id"},  // the lower-case spelling before the others
      {"C:/FILES/WHOSON.123", "files/whoson.1234"},
      {"C:\\FILES/NODEDATA.1", "files/nodedata1"},
      {"C:\\FILES\\VERYLONGNAME.TXT", "files/verylongname.txt"},  // exact only
      {"c:\\files\\node.dat", "files/node.dat"},
      {"C:\\FILES\\VERYLONG.NAM", "error 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contents_by_name(*dos, c.name), c.reaches) << c.name;
  }
}

TEST_F(PosixTree, FailuresGiveTheDosCodes) {
  tree.file("files/node.dat");
  tree.file("ro/locked.txt");
  chmod(tree.path("ro/locked.txt").c_str(), 0444);
  auto dos = services_on(drive_c());

  struct Case {
    std::string name;
    uint8_t open_byte;
    uint16_t error;
    uint16_t extended;
  };
  const Case cases[] = {
      {"C:\\FILES\\MISSING.TXT", open_read, 2, 2},
      {"C:\\NOWHERE\\NODE.DAT", open_read, 3, 3},
      {"C:\\FILES\\NODE.DAT\\X", open_read, 3, 3},  // a file on the way
      {"C:\\" + std::string(300, 'A') + "\\X", open_read, 3, 3},
      {"C:\\FILES\\", open_read, 3, 3},
      {"C:\\FILES", open_read, 5, 5},  // a directory
      // No write bit for anyone: read-only, even for root.
      {"C:\\RO\\LOCKED.TXT", open_write, 5, 5},
      {"C:\\RO\\LOCKED.TXT", open_read_write | share_deny_none, 5, 5},
      {"Q:\\NODE.DAT", open_read, 15, 15},
      {"C:\\FILES\\CLOCK$", open_read, 5, 5},  // no clock device here
      {"C:\\FILES\\NODE.DAT", 0x03, 12, 12},  // no such access code
      {"C:\\FILES\\NODE.DAT", 0x50, 12, 12},  // no such sharing mode
  };
  for (const Case& c : cases) {
    Answer<Handle> opened = dos->open(c.name, c.open_byte);
    EXPECT_EQ(opened.error, c.error) << c.name;
    EXPECT_FALSE(opened.critical) << c.name;
    EXPECT_EQ(dos->extended_error(), c.extended) << c.name;
  }
  EXPECT_EQ(contents_by_name(*dos, "C:\\RO\\LOCKED.TXT"), "ro/locked.txt");
}

// ---------------------------------------------------------------------------------------
// Drives and the working directory

TEST_F(PosixTree, WorkingDirectoryGivesTheCurrentDriveAndDirectory) {
  tree.directory("bbs/longdirname");
  tree.directory("bbs/mwork");
  fs::create_directory_symlink(tree.path("bbs"), tree.path("link"));
  const std::string map = drive_c() + ";D=" + tree.path("bbs") + ";;F=" + tree.path("link");
  auto dos = services_on(map);

  EXPECT_TRUE(dos->drive_valid('C'));
  EXPECT_TRUE(dos->drive_valid('c'));
  EXPECT_TRUE(dos->drive_valid('D'));
  EXPECT_FALSE(dos->drive_valid('E'));
  EXPECT_TRUE(dos->drive_valid('F'));
  EXPECT_FALSE(dos->drive_valid('G'));

  struct Case {
    std::string cwd;
    char drive;
    std::string directory;
  };
  const Case cases[] = {
      {tree.root(), 'C', ""},
      {tree.path("bbs"), 'D', ""},  // the longest match; F, its alias, is the same length
      {tree.path("bbs/longdirname"), 'D', "LONGDIRN.AME"},
      {tree.path("bbs/mwork"), 'D', "MWORK"},
  };
  for (const Case& c : cases) {
    cwd.enter(c.cwd);  // the working directory is taken once, when the services start
    dos = services_on(map);
    EXPECT_EQ(dos->current_drive(), c.drive) << c.cwd;
    Answer<std::string> directory = dos->current_directory(c.drive);
    EXPECT_TRUE(directory.ok()) << c.cwd;
    EXPECT_EQ(directory.value, c.directory) << c.cwd;
  }
  // Another drive's current directory is its root.
  Answer<std::string> other = dos->current_directory('C');
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(other.value, "");
  EXPECT_EQ(dos->current_directory('E').error, error_invalid_drive);
}

// The sysop's map is checked: each mapped directory must be there and be a directory.
TEST_F(PosixTree, MappedDirectoriesMustBeThere) {
  tree.file("file");
  std::string root = tree.root(), file = tree.path("file");
  struct Case {
    std::string text;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"C=" + root + ";D=" + root + "/", std::nullopt},
      {"C=" + root + ";D=" + root + "/missing",
       "entry \"D=" + root + "/missing\" maps drive D to a directory that does not exist"},
      {"C=" + file, "entry \"C=" + file + "\" maps drive C to something that is not a directory"},
      {"C=" + file + "/below",
       "entry \"C=" + file + "/below\" maps drive C to a directory that does not exist"},
  };
  for (const Case& c : cases) {
    posix::DriveMap map = posix::DriveMap::parse(c.text, posix::DriveMap::Check::directories);
    EXPECT_EQ(map.fault(), c.fault) << c.text;
    EXPECT_FALSE(posix::DriveMap::parse(c.text).fault()) << "unchecked: " << c.text;
  }
  auto cut =
      posix::DriveMap::parse("C=" + root + ";D=" + file, posix::DriveMap::Check::directories);
  EXPECT_NE(cut.directory('C'), nullptr);
  EXPECT_EQ(cut.directory('D'), nullptr);
}

TEST_F(PosixTree, WorkingDirectoryOutsideTheMapHasNoCurrentDirectory) {
  tree.directory("inside");
  tree.directory("outside");
  auto dos = services_on("D=" + tree.path("inside") + ";K=" + tree.path("inside"));
  cwd.enter(tree.path("outside"));
  EXPECT_EQ(dos->current_drive(), 'D');  // the first mapped drive
  Answer<std::string> directory = dos->current_directory('D');
  EXPECT_FALSE(directory.ok());
  EXPECT_EQ(dos->extended_error(), directory.error);
  EXPECT_TRUE(dos->current_directory('K').ok());
  // Nor do names relative to it resolve.
  EXPECT_EQ(dos->open("NODE.DAT", open_read).error, error_path_not_found);
}

TEST_F(PosixTree, UnsetMapIsTheRootAsDriveC) {
  tree.file("bbs/mwork/whoson.1", "caller");
  auto dos = services_on(std::nullopt);
  cwd.enter(tree.path("bbs/mwork"));
  EXPECT_EQ(dos->current_drive(), 'C');
  EXPECT_FALSE(dos->drive_valid('D'));
  Answer<std::string> directory = dos->current_directory('C');
  ASSERT_TRUE(directory.ok());
  EXPECT_TRUE(directory.value.ends_with("\\BBS\\MWORK")) << directory.value;
  EXPECT_EQ(contents_by_name(*dos, "C:\\" + directory.value + "\\WHOSON.1"), "caller");
  EXPECT_EQ(contents_by_name(*dos, "C:" + tree.path("bbs/mwork/whoson.1")), "caller");
}

TEST_F(PosixTree, RelativeDriveDirectoryIsTakenFromTheWorkingDirectory) {
  tree.directory("bbs");
  cwd.enter(tree.root());
  auto dos = services_on("C=/;G=bbs");
  cwd.enter(tree.path("bbs"));
  EXPECT_EQ(dos->current_drive(), 'G');
}

TEST_F(PosixTree, WorkingDirectoryIsResolvedExactly) {
  // LongDirName sorts first: a fresh lookup of LONGDIRN.AME would land there.
  tree.file("sib/LongDirName/id");
  tree.file("sib/longdirname/id");
  tree.file("sib/bbs/id");
  tree.file("sib/bbsx/id");
  auto dos = services_on(drive_c());

  cwd.enter(tree.path("sib/longdirname"));
  ASSERT_EQ(dos->current_directory('C').value, "SIB\\LONGDIRN.AME");
  struct Case {
    const char* name;
    const char* reaches;
  };
  const Case in_longdirname[] = {
      {"C:\\SIB\\LONGDIRN.AME\\ID", "sib/longdirname/id"},
      {"c:/sib/longdirn.ame/id", "sib/longdirname/id"},
      {"ID", "sib/longdirname/id"},
      {"C:ID", "sib/longdirname/id"},
  };
  for (const Case& c : in_longdirname) {
    EXPECT_EQ(contents_by_name(*dos, c.name), c.reaches) << c.name;
  }
  // Its ancestors are taken as they are as well: from a directory inside it, the name of
  // its parent still reaches longdirname, not LongDirName.
  tree.file("sib/longdirname/inner/id");
  cwd.enter(tree.path("sib/longdirname/inner"));
  dos = services_on(drive_c());
  EXPECT_EQ(contents_by_name(*dos, "C:\\SIB\\LONGDIRN.AME\\ID"), "sib/longdirname/id");
  EXPECT_EQ(contents_by_name(*dos, "C:\\SIB\\LONGDIRN.AME\\INNER\\ID"), "sib/longdirname/inner/id");
  EXPECT_EQ(contents_by_name(*dos, "C:\\SIB\\BBSX\\ID"), "sib/bbsx/id");

  cwd.enter(tree.path("sib/bbs"));
  dos = services_on(drive_c());
  EXPECT_EQ(contents_by_name(*dos, "C:\\SIB\\BBSX\\ID"), "sib/bbsx/id");  // not the cwd's
  EXPECT_EQ(contents_by_name(*dos, "C:\\SIB\\BBS\\ID"), "sib/bbs/id");
}

TEST_F(PosixTree, FilesMadeByOthersAreSeenAfterALookup) {
  tree.file("bbs/node.dat");
  auto dos = services_on(drive_c());
  EXPECT_EQ(contents_by_name(*dos, "C:\\BBS\\NODE.DAT"), "bbs/node.dat");
  EXPECT_EQ(dos->open("C:\\BBS\\QUIBREL.LOG", open_read).error, error_file_not_found);
  tree.file("bbs/quibrel.log");  // another node makes it
  EXPECT_EQ(contents_by_name(*dos, "C:\\BBS\\QUIBREL.LOG"), "bbs/quibrel.log");
  fs::remove(tree.path("bbs/quibrel.log"));  // and another removes it: it is gone
  EXPECT_EQ(dos->open("C:\\BBS\\QUIBREL.LOG", open_read_write).error, error_file_not_found);
  // and one that another node makes between a failed open and the create is used as it is
  tree.file("bbs/other.log", "kept");
  Answer<Handle> made = dos->create("C:\\BBS\\OTHER.LOG");
  ASSERT_TRUE(made.ok());
  dos->close(made.value);
  EXPECT_EQ(contents_by_name(*dos, "C:\\BBS\\OTHER.LOG"), "kept");
}

// ---------------------------------------------------------------------------------------
// Devices

TEST_F(PosixTree, DeviceNamesOpenDevicesInEveryDirectory) {
  tree.directory("files");
  auto dos = services_on(drive_c());
  for (const char* name : {"C:\\NUL", "C:\\FILES\\NUL.TXT", "c:\\files\\nul"}) {
    Answer<Handle> opened = dos->open(name, open_read_write);
    ASSERT_TRUE(opened.ok()) << name;
    Answer<uint16_t> info = dos->device_info(opened.value);
    EXPECT_EQ(info.value & (device_character | device_null), device_character | device_null)
        << name;
    EXPECT_EQ(dos->write(opened.value, bytes_of("abc")).value, 3) << name;
    EXPECT_EQ(read_all(*dos, opened.value), "") << name;
    EXPECT_TRUE(dos->close(opened.value).ok()) << name;
  }
  EXPECT_FALSE(tree.exists("files/nul"));
  // The directory must be there, as for DOS's "IF EXIST DIR\NUL".
  EXPECT_EQ(dos->open("C:\\NOWHERE\\NUL", open_read).error, error_path_not_found);
}

TEST_F(PosixTree, ConsoleNameOpensTheTerminal) {
  int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  bool have_terminal = terminal >= 0;
  if (have_terminal) ::close(terminal);
  auto dos = services_on(drive_c());
  Answer<Handle> opened = dos->open("C:\\CON.TXT", open_write);
  if (have_terminal) {
    ASSERT_TRUE(opened.ok());
    uint16_t console = device_character | device_console_input | device_console_output;
    EXPECT_EQ(dos->device_info(opened.value).value & console, console);
    dos->close(opened.value);
  } else {
    ASSERT_TRUE(opened.critical);
    EXPECT_EQ(opened.critical->code, critical_not_ready);
    EXPECT_TRUE(opened.critical->on_device);
  }
}

TEST_F(PosixTree, HostDevicesThroughPathsAreDevices) {
  auto dos = services_on(drive_c() + ";D=/dev");
  Answer<Handle> null = dos->open("D:\\NULL", open_write);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(dos->device_info(null.value).value & (device_character | device_null),
            device_character | device_null);
  dos->close(null.value);

  // A full device: nothing is written, and that is a short write, not an error.
  Answer<Handle> full = dos->open("D:\\FULL", open_write);
  ASSERT_TRUE(full.ok());
  Answer<uint16_t> wrote = dos->write(full.value, bytes_of("log line\r\n"));
  EXPECT_EQ(wrote.error, 0);
  EXPECT_FALSE(wrote.critical);
  EXPECT_EQ(wrote.value, 0);
  dos->close(full.value);
}

TEST_F(PosixTree, PrinterIsTheConfiguredPath) {
  tree.file("printer.out", "");
  auto dos = services_on(drive_c(), tree.path("printer.out"));
  for (const char* name : {"C:\\PRN", "C:\\LPT1.DOC"}) {
    Answer<Handle> opened = dos->open(name, open_read_write);
    ASSERT_TRUE(opened.ok()) << name;
    EXPECT_NE(dos->device_info(opened.value).value & device_character, 0) << name;
    EXPECT_EQ(dos->write(opened.value, bytes_of("x")).value, 1);
    dos->close(opened.value);
  }
  EXPECT_EQ(tree.contents("printer.out"), "xx");  // each open appends

  auto without = services_on(drive_c(), tree.path("no-printer"));
  Answer<Handle> opened = without->open("C:\\PRN", open_write);
  ASSERT_TRUE(opened.critical);
  EXPECT_EQ(opened.critical->code, critical_not_ready);
  EXPECT_TRUE(opened.critical->on_device);
}

TEST_F(PosixTree, DiskFilesAndPipesAreNotCharacterDevices) {
  tree.file("a/node.dat");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);
  auto dos = services_on(drive_c() + ";D=" + tree.path("a"));
  struct Case {
    const char* name;
    uint16_t word;
  };
  const Case cases[] = {
      {"C:\\A\\NODE.DAT", 2},  // drive C
      {"D:\\NODE.DAT", 3},     // drive D
      {"C:\\FIFO", 2},
  };
  for (const Case& c : cases) {
    Answer<Handle> opened = dos->open(c.name, open_read | share_deny_none);
    ASSERT_TRUE(opened.ok()) << c.name;
    EXPECT_EQ(dos->device_info(opened.value).value, c.word) << c.name;
    dos->close(opened.value);
  }
  // Standard handles need no open; the suite may run with one of them closed.
  for (Handle standard : {0, 1, 2}) {
    bool inherited = fcntl(standard, F_GETFD) != -1;
    EXPECT_EQ(dos->device_info(standard).ok(), inherited) << standard;
  }
}

// ---------------------------------------------------------------------------------------
// Creating

TEST_F(PosixTree, CreateMakesTheLowerCaseNameAndTruncatesNothing) {
  tree.directory("new");
  tree.file("new/Quibrel.log", "earlier line\r\n");
  tree.file("ro/node.dat", "keep");
  chmod(tree.path("ro/node.dat").c_str(), 0444);
  auto dos = services_on(drive_c());
  mode_t saved_mask = umask(022);

  Answer<Handle> node = dos->create("C:\\NEW\\NODE.DAT");
  ASSERT_TRUE(node.ok());
  dos->close(node.value);
  EXPECT_TRUE(tree.exists("new/node.dat"));
  EXPECT_FALSE(tree.exists("new/NODE.DAT"));
  struct stat status;
  ASSERT_EQ(stat(tree.path("new/node.dat").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  umask(saved_mask);

  // An entry that matches is used and keeps its bytes.
  Answer<Handle> log = dos->create("C:\\NEW\\QUIBREL.LOG");
  ASSERT_TRUE(log.ok());
  dos->close(log.value);
  EXPECT_FALSE(tree.exists("new/quibrel.log"));
  EXPECT_EQ(tree.contents("new/Quibrel.log"), "earlier line\r\n");

  EXPECT_EQ(dos->create("C:\\RO\\NODE.DAT").error, error_access_denied);
  EXPECT_EQ(tree.contents("ro/node.dat"), "keep");
  EXPECT_EQ(dos->create("C:\\NOWHERE\\NODE.DAT").error, error_path_not_found);
  EXPECT_EQ(dos->create("C:\\NEW\\*.DAT").error, error_path_not_found);
  EXPECT_FALSE(tree.exists("new/*.dat"));
  EXPECT_EQ(dos->create("C:\\NEW").error, error_access_denied);

  Answer<Handle> null = dos->create("C:\\NEW\\NUL");
  ASSERT_TRUE(null.ok());
  EXPECT_NE(dos->device_info(null.value).value & device_null, 0);
  dos->close(null.value);
}

// A file that the run creates when it is missing is only ever the entry of its whole name,
// in any case: a rotated log, an editor's backup or a longer name with the same 8-and-3
// form is left alone and a new file made. A read keeps the 8-and-3 rule, and so do the
// directories on the way of a file that is created.
TEST_F(PosixTree, FilesTheRunCreatesAreFoundByTheirWholeNameAlone) {
  tree.file("log/quibrel.log-20240101", "rotated");
  tree.file("log/quibrel.log~", "backup");
  tree.file("log/Quibrel.logfile", "longer");
  tree.directory("log/quibrel.logs");
  tree.file("longdirname/node.dat~", "backup");
  tree.file("own/Quibrel.Log", "own");
  auto dos = services_on(drive_c());
  struct Case {
    const char* name;
    const char* read;     // what a read-only open reaches
    const char* created;  // the entry that the open and the create reach
    bool missing;         // so the open that creates answers 2
  };
  const Case cases[] = {
      {"C:\\LOG\\QUIBREL.LOG", "longer", "log/quibrel.log", true},
      {"C:\\LONGDIRN.AME\\NODE.DAT", "backup", "longdirname/node.dat", true},
      {"C:\\OWN\\QUIBREL.LOG", "own", "own/Quibrel.Log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contents_by_name(*dos, c.name), c.read) << c.name;
    Answer<Handle> opened = dos->open(c.name, open_read_write, IfMissing::create);
    EXPECT_EQ(opened.error, c.missing ? error_file_not_found : 0) << c.name;
    if (opened.ok()) dos->close(opened.value);
    Answer<Handle> created = dos->create(c.name);
    ASSERT_TRUE(created.ok()) << c.name;
    dos->close(created.value);
    EXPECT_TRUE(tree.exists(c.created)) << c.name;
    opened = dos->open(c.name, open_read_write, IfMissing::create);
    EXPECT_TRUE(opened.ok()) << c.name;
    if (opened.ok()) dos->close(opened.value);
  }
  EXPECT_EQ(tree.contents("log/quibrel.log"), "");
  EXPECT_EQ(tree.contents("log/quibrel.log-20240101"), "rotated");
  EXPECT_EQ(tree.contents("log/quibrel.log~"), "backup");
  EXPECT_EQ(tree.contents("log/Quibrel.logfile"), "longer");
  EXPECT_EQ(tree.contents("longdirname/node.dat~"), "backup");
  EXPECT_EQ(tree.contents("own/Quibrel.Log"), "own");
  EXPECT_FALSE(tree.exists("own/quibrel.log"));
}

// ---------------------------------------------------------------------------------------
// What is not a regular file

// A device, a terminal or a FIFO may never send a byte: a read waits for one within the
// bound of the wait for a held file, then the device is not ready. An end shows at once.
TEST_F(PosixTree, ReadsOfWhatIsNotAFileWaitOnlyWithinTheBound) {
  for (const char* fifo : {"idle", "ended", "talking"})
    ASSERT_EQ(mkfifo(tree.path(fifo).c_str(), 0600), 0);
  int idle_writer = ::open(tree.path("idle").c_str(), O_RDWR | O_CLOEXEC);
  int talking_writer = ::open(tree.path("talking").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::write(talking_writer, "hello", 5), 5);
  Pty pty;
  fs::create_symlink(pty.slave, tree.path("terminal"));
  fs::create_symlink("/dev/zero", tree.path("zero"));
  constexpr auto bound = 300ms;
  auto dos = services_on(drive_c(), "/dev/lp0", bound);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: not ready once the bound has passed
  };
  const Case cases[] = {
      {"C:\\IDLE", std::nullopt},
      {"C:\\TERMINAL", std::nullopt},
      {"C:\\ENDED", ""},  // a FIFO that never had a writer: its end
      {"C:\\TALKING", "hello"},
      {"C:\\ZERO", std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    Answer<Handle> opened = dos->open(c.name, open_read | share_deny_none);
    ASSERT_TRUE(opened.ok()) << c.name;
    uint8_t buffer[8];
    auto start = std::chrono::steady_clock::now();
    Answer<uint16_t> got = dos->read(opened.value, buffer);
    auto waited = std::chrono::steady_clock::now() - start;
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got.value), *c.bytes) << c.name;
      EXPECT_LT(waited, bound) << c.name;
    } else {
      ASSERT_TRUE(got.critical) << c.name;
      EXPECT_EQ(got.critical->code, critical_not_ready) << c.name;
      EXPECT_TRUE(got.critical->on_device) << c.name;
      EXPECT_GE(waited, bound) << c.name;
      EXPECT_LT(waited, bound + 1s) << c.name;
    }
    dos->close(opened.value);
  }
  ::close(idle_writer);
  ::close(talking_writer);
}

// A FIFO opened to be written must have a reader: the bytes would go to the handle's own
// read end and be lost. With one, it takes them in one write, as a file does.
TEST_F(PosixTree, FifoToBeWrittenNeedsAReader) {
  std::string path = tree.path("quibrel.log");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto dos = services_on(drive_c());
  Answer<Handle> alone = dos->open("C:\\QUIBREL.LOG", open_read_write, IfMissing::create);
  ASSERT_TRUE(alone.critical);
  EXPECT_EQ(alone.critical->code, critical_not_ready);
  EXPECT_TRUE(alone.critical->on_device);

  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Answer<Handle> read_by = dos->open("C:\\QUIBREL.LOG", open_read_write, IfMissing::create);
  ASSERT_TRUE(read_by.ok());
  EXPECT_EQ(dos->device_info(read_by.value).value & device_character, 0);
  EXPECT_EQ(dos->write(read_by.value, bytes_of("line\r\n")).value, 6);
  EXPECT_TRUE(dos->close(read_by.value).ok());
  char taken[16];
  EXPECT_EQ(::read(reader, taken, sizeof taken), 6);
  EXPECT_EQ(std::string(taken, 6), "line\r\n");
  ::close(reader);
}

// ---------------------------------------------------------------------------------------
// Sharing

// Whether another process can take the whole-file write lock now.
bool lock_free_elsewhere(const std::string& path) {
  ChildResult probe = in_child([&](int) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    _exit(fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1);
  });
  return probe.exited_cleanly();
}

// Another process that holds the lock until `hold` has passed.
class LockHolder {
 public:
  LockHolder(const std::string& path, std::chrono::milliseconds hold) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(1);
      if (::write(ready[1], "r", 1) != 1) _exit(1);
      std::this_thread::sleep_for(hold);
      _exit(0);
    }
    ::close(ready[1]);
    char byte;
    locked_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The log's handle, opened for writing in compatibility mode and locked for its write.
Answer<Handle> locked_log(HostServices& dos, const std::string& name = "C:\\QUIBREL.LOG") {
  Answer<Handle> log = dos.open(name, open_read_write);
  if (!log.ok()) return log;
  Answer<Unit> locked = dos.lock_for_writing(log.value);
  if (locked.ok()) return log;
  dos.close(log.value);
  return {0, locked.error};
}

TEST_F(PosixTree, LockForWritingWaitsForTheHolderThenRefuses) {
  tree.file("quibrel.log");
  std::string path = tree.path("quibrel.log");
  auto dos = services_on(drive_c(), "/dev/lp0", 300ms);
  LockHolder holder(path, 10s);
  ASSERT_TRUE(holder.locked());

  // The open takes no lock: it is not refused, and waits for nobody.
  auto start = std::chrono::steady_clock::now();
  Answer<Handle> log = dos->open("C:\\QUIBREL.LOG", open_read_write);
  ASSERT_TRUE(log.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  Answer<Unit> refused = dos->lock_for_writing(log.value);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.error, error_lock_violation);
  EXPECT_EQ(dos->extended_error(), extended_lock_violation);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1s);
  dos->close(log.value);

  // Deny-none and read-only opens keep no writer out: nothing to wait for.
  for (uint8_t open_byte : {uint8_t(open_read), uint8_t(open_read | share_deny_none),
                            uint8_t(open_read_write | share_deny_none)}) {
    Answer<Handle> opened = dos->open("C:\\QUIBREL.LOG", open_byte);
    ASSERT_TRUE(opened.ok()) << int(open_byte);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dos->lock_for_writing(opened.value).ok()) << int(open_byte);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << int(open_byte);
    dos->close(opened.value);
  }
}

TEST_F(PosixTree, LockForWritingComesAsSoonAsTheHolderLetsGo) {
  tree.file("quibrel.log");
  auto dos = services_on(drive_c(), "/dev/lp0", 5000ms);
  auto start = std::chrono::steady_clock::now();
  LockHolder holder(tree.path("quibrel.log"), 300ms);
  ASSERT_TRUE(holder.locked());
  Answer<Handle> log = locked_log(*dos);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(log.ok());
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 400ms) << "waited in the kernel, not in steps";
  dos->close(log.value);
}

// The options of a back end that keeps a lock file beside the log (QUIBREL_LOCKING=file).
HostOptions with_lock_files(const std::string& drives, std::chrono::milliseconds lock_wait = 10s) {
  HostOptions options;
  options.drives = drives;
  options.locking = HostOptions::Locking::lock_file;
  options.lock_wait = lock_wait;
  return options;
}

TEST_F(PosixTree, LockFileAndRecordLockTogether) {
  tree.file("quibrel.log");
  HostOptions options = with_lock_files(drive_c(), 200ms);
  HostServices first(make_host(options));
  HostServices second(make_host(options));
  Answer<Handle> log = locked_log(first);
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE(tree.exists("quibrel.log.lck"));
  EXPECT_FALSE(lock_free_elsewhere(tree.path("quibrel.log"))) << "a run of either kind is kept out";
  // The lock file names its holder.
  std::string owner = tree.contents("quibrel.log.lck");
  EXPECT_EQ(owner.rfind(std::to_string(getpid()) + " ", 0), 0u) << owner;

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locked_log(second).error, error_lock_violation);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  first.close(log.value);
  EXPECT_FALSE(tree.exists("quibrel.log.lck"));
  Answer<Handle> after = locked_log(second);
  ASSERT_TRUE(after.ok());
  second.close(after.value);
  EXPECT_FALSE(tree.exists("quibrel.log.lck"));
}

TEST_F(PosixTree, LockFilesLeftOrOddAreBrokenOrWaitedForNeverSpunOn) {
  HostOptions options = with_lock_files(drive_c(), 200ms);
  auto age_by = [&](const std::string& relative, time_t seconds) {
    timespec old[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.path(relative).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  };
  std::string host = dos::posix::host_name(), boot = dos::posix::boot_id();
  auto line = [](pid_t pid, uint64_t start, const std::string& on, const std::string& boot_id) {
    return std::to_string(pid) + " " + std::to_string(start) + " " + on + " " + boot_id + "\n";
  };
  // A process of this machine that has ended.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  uint64_t my_start = dos::posix::process_start(getpid()).value_or(0);
  struct Case {
    const char* what;
    std::function<void()> leave;  // what stands at quibrel.log.lck
    bool opens;
  };
  const Case cases[] = {
      {"one of this machine whose owner has ended is broken at once",
       [&] { tree.file("quibrel.log.lck", line(ended, 1, host, boot)); }, true},
      // Another boot id under this host name may be a clone of this machine, as likely as
      // this machine before a reboot: judged by its age, as another machine's.
      {"a fresh one of another boot under this host name is waited for",
       [&] { tree.file("quibrel.log.lck", line(getpid(), my_start, host, "other-boot")); }, false},
      {"a stale one of another boot under this host name is broken",
       [&] {
         tree.file("quibrel.log.lck", line(getpid(), my_start, host, "other-boot"));
         age_by("quibrel.log.lck", 120);
       }, true},
      {"one of a machine without a name is waited for, whatever its process",
       [&] { tree.file("quibrel.log.lck", line(ended, 1, "-", boot)); }, false},
      {"a dead owner's one stamped in the future is broken at once",
       [&] {
         tree.file("quibrel.log.lck", line(ended, 1, host, boot));
         age_by("quibrel.log.lck", -3600);
       }, true},
      {"one whose owner still runs here is waited for, however old",
       [&] {
         tree.file("quibrel.log.lck", line(getpid(), my_start, host, boot));
         age_by("quibrel.log.lck", 120);
       }, false},
      {"another machine's fresh one is waited for",
       [&] { tree.file("quibrel.log.lck", line(4242, 7, "elsewhere", "x")); }, false},
      {"another machine's stale one is broken",
       [&] {
         tree.file("quibrel.log.lck", line(4242, 7, "elsewhere", "x"));
         age_by("quibrel.log.lck", 120);
       }, true},
      {"an unnamed one is waited for a moment",
       [&] { tree.file("quibrel.log.lck", ""); }, false},
      {"an unnamed one older than that is broken",
       [&] {
         tree.file("quibrel.log.lck", "");
         age_by("quibrel.log.lck", 10);
       }, true},
      {"a stale dangling link is broken",
       [&] {
         fs::create_symlink("/nonexistent/x", tree.path("quibrel.log.lck"));
         age_by("quibrel.log.lck", 120);
       }, true},
      {"a fresh dangling link is waited for",
       [&] { fs::create_symlink("/nonexistent/x", tree.path("quibrel.log.lck")); }, false},
      {"a stale directory cannot be broken",
       [&] {
         tree.directory("quibrel.log.lck/inside");
         age_by("quibrel.log.lck", 120);
       }, false},
      {"another waiter breaking it is waited for",
       [&] {
         tree.file("quibrel.log.lck", "");
         tree.file("quibrel.log.lck.brk", "");
         age_by("quibrel.log.lck", 120);
       }, false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    for (const char* name : {"quibrel.log.lck", "quibrel.log.lck.brk"})
      fs::remove_all(tree.path(name), ignored);
    tree.file("quibrel.log");
    c.leave();
    HostServices dos(make_host(options));
    auto start = std::chrono::steady_clock::now();
    Answer<Handle> log = locked_log(dos);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log.ok(), c.opens) << c.what;
    if (log.ok()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.path("quibrel.log.lck")))) << c.what;
      dos.close(log.value);
      EXPECT_FALSE(tree.exists("quibrel.log.lck")) << c.what;
      EXPECT_LT(waited, 150ms) << c.what;
    } else {
      EXPECT_EQ(dos.extended_error(), extended_lock_violation) << c.what;
      EXPECT_GE(waited, 150ms) << c.what;
      EXPECT_LT(waited, 2s) << c.what;
    }
    EXPECT_EQ(tree.exists("quibrel.log.lck.brk"), std::string(c.what).find("another waiter") == 0)
        << c.what;
  }
}

TEST_F(PosixTree, LogLinkedFromTwoNamesHasOneLockFile) {
  tree.file("shared.log");
  tree.directory("a");
  tree.directory("b");
  fs::create_symlink("../shared.log", tree.path("a/quibrel.log"));
  fs::create_symlink("../shared.log", tree.path("b/quibrel.log"));
  HostOptions options = with_lock_files(drive_c(), 100ms);
  HostServices first(make_host(options));
  HostServices second(make_host(options));
  Answer<Handle> a = locked_log(first, "C:\\A\\QUIBREL.LOG");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(tree.exists("shared.log.lck"));
  EXPECT_EQ(locked_log(second, "C:\\B\\QUIBREL.LOG").error, error_lock_violation);
  first.close(a.value);
  EXPECT_FALSE(tree.exists("shared.log.lck"));
}

TEST_F(PosixTree, LockFileTakenOverWhileTheRunStoodStillStopsItsWrite) {
  tree.file("quibrel.log", "old\r\n");
  HostServices dos(make_host(with_lock_files(drive_c())));
  Answer<Handle> log = locked_log(dos);
  ASSERT_TRUE(log.ok());
  // Another run took it for stale and made its own, perhaps on the same inode number.
  std::this_thread::sleep_for(20ms);
  fs::remove(tree.path("quibrel.log.lck"));
  tree.file("quibrel.log.lck", "theirs");
  EXPECT_EQ(dos.write(log.value, bytes_of("mine\r\n")).error, error_lock_violation);
  EXPECT_EQ(dos.extended_error(), extended_lock_violation);
  EXPECT_EQ(dos.write(log.value, {}).error, error_lock_violation) << "nor anything after";
  dos.close(log.value);
  EXPECT_EQ(tree.contents("quibrel.log"), "old\r\n");
  EXPECT_EQ(tree.contents("quibrel.log.lck"), "theirs");  // left to its maker
}

TEST_F(PosixTree, LockLastsAsLongAsTheHandle) {
  tree.file("quibrel.log");
  std::string path = tree.path("quibrel.log");
  auto dos = services_on(drive_c());
  Answer<Handle> log = dos->open("C:\\QUIBREL.LOG", open_read_write);
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE(lock_free_elsewhere(path)) << "not locked before its write";
  ASSERT_TRUE(dos->lock_for_writing(log.value).ok());
  EXPECT_FALSE(lock_free_elsewhere(path));
  // Another description of the same file, closed, leaves the lock alone.
  Answer<Handle> other = dos->open("C:\\QUIBREL.LOG", open_read | share_deny_none);
  ASSERT_TRUE(other.ok());
  dos->close(other.value);
  EXPECT_FALSE(lock_free_elsewhere(path));
  dos->close(log.value);
  EXPECT_TRUE(lock_free_elsewhere(path));
}

// Log rotation while a run waits for the lock: the line goes to the log that the name
// names when the lock is taken, never into the rotated file.
TEST_F(PosixTree, LockTakesTheFileTheNameNamesNow) {
  struct Case {
    const char* what;
    std::function<void()> rotate;
    std::string rotated;  // what quibrel.log.1 holds afterwards, if it is there
  };
  const Case cases[] = {
      {"renamed and made anew", [&] {
         fs::rename(tree.path("quibrel.log"), tree.path("quibrel.log.1"));
         tree.file("quibrel.log", "new\r\n");
       }, "old\r\n"},
      {"renamed with none in its place", [&] {
         fs::rename(tree.path("quibrel.log"), tree.path("quibrel.log.1"));
       }, "old\r\n"},
      {"replaced by another file", [&] {
         tree.file("other", "new\r\n");
         fs::rename(tree.path("other"), tree.path("quibrel.log"));
       }, ""},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(tree.path("quibrel.log.1"), ignored);
    tree.file("quibrel.log", "old\r\n");
    auto dos = services_on(drive_c());
    Answer<Handle> log = dos->open("C:\\QUIBREL.LOG", open_read_write);
    ASSERT_TRUE(log.ok()) << c.what;
    c.rotate();
    ASSERT_TRUE(dos->lock_for_writing(log.value).ok()) << c.what;
    Answer<uint64_t> end = dos->seek(log.value, 0, Origin::end);
    EXPECT_EQ(dos->write(log.value, bytes_of("mine\r\n")).value, 6) << c.what;
    dos->close(log.value);
    std::string now = tree.contents("quibrel.log");
    EXPECT_EQ(now.substr(now.size() - 6), "mine\r\n") << c.what;
    EXPECT_EQ(end.value, now.size() - 6) << c.what;
    if (!c.rotated.empty()) {
      EXPECT_EQ(tree.contents("quibrel.log.1"), c.rotated) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reading, writing, moving

TEST_F(PosixTree, ReadWriteAndSeek) {
  auto dos = services_on(drive_c());
  Answer<Handle> file = dos->create("C:\\RW.DAT");
  ASSERT_TRUE(file.ok());
  Handle h = file.value;
  EXPECT_EQ(dos->write(h, bytes_of("hello world")).value, 11);
  struct Move {
    int64_t offset;
    Origin origin;
    uint64_t position;
  };
  const Move moves[] = {
      {6, Origin::start, 6}, {0, Origin::end, 11}, {-5, Origin::current, 6}, {-3, Origin::end, 8}};
  for (const Move& move : moves) {
    Answer<uint64_t> moved = dos->seek(h, move.offset, move.origin);
    EXPECT_TRUE(moved.ok());
    EXPECT_EQ(moved.value, move.position);
  }
  EXPECT_EQ(read_all(*dos, h), "rld");
  EXPECT_FALSE(dos->seek(h, -1, Origin::start).ok());

  // Small reads come from bytes read ahead; a write in between is read back all the same,
  // and so is what another writer adds past the end.
  uint8_t five[5];
  dos->seek(h, 0, Origin::start);
  ASSERT_EQ(dos->read(h, five).value, 5);
  EXPECT_EQ(std::string(five, five + 5), "hello");
  EXPECT_EQ(dos->write(h, bytes_of("XY")).value, 2);
  dos->seek(h, 0, Origin::start);
  EXPECT_EQ(read_all(*dos, h), "helloXYorld");
  dos->seek(h, 5, Origin::start);
  EXPECT_EQ(dos->write(h, bytes_of(" w")).value, 2);
  std::ofstream(tree.path("rw.dat"), std::ios::app) << "!";
  dos->seek(h, 9, Origin::start);
  uint8_t rest[8];
  EXPECT_EQ(dos->read(h, rest).value, 3);
  EXPECT_EQ(std::string(rest, rest + 3), "ld!");
  ASSERT_EQ(::truncate(tree.path("rw.dat").c_str(), 11), 0);

  // Zero bytes cut the file at the position.
  dos->seek(h, 8, Origin::start);
  Answer<uint16_t> cut = dos->write(h, {});
  EXPECT_TRUE(cut.ok());
  EXPECT_EQ(cut.value, 0);
  dos->close(h);
  EXPECT_EQ(tree.contents("rw.dat"), "hello wo");
  tree.file("rw.dat", "hello world");

  // The access asked for is the access given.
  Answer<Handle> reader = dos->open("C:\\RW.DAT", open_read);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(dos->write(reader.value, bytes_of("x")).error, error_access_denied);
  dos->close(reader.value);
  Answer<Handle> writer = dos->open("C:\\RW.DAT", open_write);
  ASSERT_TRUE(writer.ok());
  uint8_t byte;
  EXPECT_EQ(dos->read(writer.value, {&byte, 1}).error, error_access_denied);
  dos->close(writer.value);
  EXPECT_EQ(tree.contents("rw.dat"), "hello world");
}

TEST_F(PosixTree, ReadTakesAtMost65535Bytes) {
  tree.file("big.dat", std::string(70000, 'b'));
  auto dos = services_on(drive_c());
  Answer<Handle> file = dos->open("C:\\BIG.DAT", open_read);
  ASSERT_TRUE(file.ok());
  std::vector<uint8_t> buffer(70000);
  EXPECT_EQ(dos->read(file.value, buffer).value, 65535);
  EXPECT_EQ(dos->read(file.value, buffer).value, 70000 - 65535);
  dos->close(file.value);
}

TEST_F(PosixTree, PositionsPast32BitsAreReached) {
  tree.file("huge.dat", "");
  const uint64_t size = uint64_t(5) << 30;
  if (truncate(tree.path("huge.dat").c_str(), off_t(size)) != 0) {
    GTEST_SKIP() << "no sparse 5 GiB file here";
  }
  auto dos = services_on(drive_c());
  Answer<Handle> file = dos->open("C:\\HUGE.DAT", open_read_write);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(dos->seek(file.value, 0, Origin::end).value, size);
  EXPECT_EQ(dos->seek(file.value, -3, Origin::current).value, size - 3);
  EXPECT_EQ(dos->write(file.value, bytes_of("end")).value, 3);
  EXPECT_EQ(dos->seek(file.value, int64_t(size) + 1, Origin::start).value, size + 1);
  dos->close(file.value);
  struct stat status;
  ASSERT_EQ(stat(tree.path("huge.dat").c_str(), &status), 0);
  EXPECT_EQ(uint64_t(status.st_size), size);
}

TEST_F(PosixTree, UnknownHandlesAreInvalid) {
  auto dos = services_on(drive_c());
  Answer<Handle> nul = dos->open("C:\\NUL", open_read);
  ASSERT_TRUE(nul.ok());
  ASSERT_TRUE(dos->close(nul.value).ok());
  uint8_t byte = 0;
  for (Handle h : {Handle(nul.value), Handle(999)}) {
    EXPECT_EQ(dos->read(h, {&byte, 1}).error, error_invalid_handle);
    EXPECT_EQ(dos->write(h, {&byte, 1}).error, error_invalid_handle);
    EXPECT_EQ(dos->seek(h, 0, Origin::start).error, error_invalid_handle);
    EXPECT_EQ(dos->device_info(h).error, error_invalid_handle);
    EXPECT_EQ(dos->set_device_info(h, 0).error, error_invalid_handle);
    EXPECT_EQ(dos->close(h).error, error_invalid_handle);
    EXPECT_EQ(dos->extended_error(), error_invalid_handle);
  }
}

// ---------------------------------------------------------------------------------------
// Terminals, the console and the keys

TEST_F(PosixTree, RawModeOnATerminalLastsUntilTheHandleCloses) {
  Pty pty;
  std::string slave_name = pty.slave.substr(pty.slave.rfind('/') + 1);
  for (bool close_handle : {true, false}) {
    auto dos = services_on(drive_c() + ";P=/dev/pts");
    Answer<Handle> terminal = dos->open("P:\\" + slave_name, open_read_write);
    ASSERT_TRUE(terminal.ok());
    Answer<uint16_t> info = dos->device_info(terminal.value);
    EXPECT_EQ(info.value & 0x83, 0x83);
    EXPECT_EQ(info.value & device_raw, 0);
    ASSERT_TRUE(dos->set_device_info(terminal.value, (info.value | device_raw) & 0xFF).ok());
    EXPECT_FALSE(pty.line_editing());
    EXPECT_NE(dos->device_info(terminal.value).value & device_raw, 0);
    if (close_handle) {
      dos->close(terminal.value);
    } else {
      dos.reset();  // the end of the process gives the terminal back too
    }
    EXPECT_TRUE(pty.line_editing()) << close_handle;
  }
}

TEST_F(PosixTree, DeviceWordMustHaveAnEmptyHighByteAndAFileHasNone) {
  tree.file("node.dat");
  auto dos = services_on(drive_c());
  Answer<Handle> nul = dos->open("C:\\NUL", open_read);
  Answer<Handle> file = dos->open("C:\\NODE.DAT", open_read);
  ASSERT_TRUE(nul.ok() && file.ok());
  EXPECT_EQ(dos->set_device_info(nul.value, 0x0120).error, 0x0D);
  EXPECT_TRUE(dos->set_device_info(nul.value, 0x00A4).ok());
  EXPECT_NE(dos->device_info(nul.value).value & device_raw, 0);
  EXPECT_EQ(dos->set_device_info(file.value, 0x0020).error, 0x01);
  dos->close(nul.value);
  dos->close(file.value);
}

// ---------------------------------------------------------------------------------------
// A dry run's questions: the answers of open and create, found without changing anything

// Every entry below a directory with its mode, and a file's bytes; a FIFO unread.
std::string listing(const std::string& root) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    lstat(entry.path().c_str(), &status);
    text += entry.path().string() + " " + std::to_string(status.st_mode) + "\n";
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return text;
}

// A DOS answer as a text to compare: "ok", or its error, critical error and extended error.
template <class T>
std::string answered(const Answer<T>& answer, Services& dos) {
  if (answer.ok()) return "ok";
  return std::to_string(answer.error) + "/" +
         (answer.critical ? std::to_string(answer.critical->code) : "-") + "/" +
         std::to_string(dos.extended_error());
}

TEST_F(PosixTree, LooksAnswerAsTheCallsWouldAndChangeNothing) {
  tree.file("files/node.dat");
  tree.file("ro/locked.txt");
  chmod(tree.path("ro/locked.txt").c_str(), 0444);
  ASSERT_EQ(mkfifo(tree.path("files/unread").c_str(), 0600), 0);
  auto dos = services_on(drive_c());
  const std::string before = listing(tree.root());

  struct Case {
    std::string name;
    uint8_t open_byte;
  };
  const Case opens[] = {
      {"C:\\FILES\\NODE.DAT", open_read_write},
      {"C:\\FILES\\MISSING.TXT", open_write},
      {"C:\\NOWHERE\\NODE.DAT", open_write},
      {"C:\\FILES", open_write},            // a directory
      {"C:\\RO\\LOCKED.TXT", open_write},  // read-only, even for root
      {"C:\\FILES\\UNREAD", open_read_write},  // a FIFO without a reader: not ready
      {"C:\\FILES\\NUL.TXT", open_read_write},
      {"C:\\FILES\\CLOCK$", open_write},
      {"C:\\NOWHERE\\NUL", open_write},
      {"Q:\\NODE.DAT", open_write},
      {"C:\\FILES\\NODE.DAT", 0x03},  // no such access code
  };
  for (const Case& c : opens) {
    Answer<Handle> looked = dos->open_to_look(c.name, c.open_byte, IfMissing::fail);
    std::string look = answered(looked, *dos);
    if (looked.ok()) {
      // The handle only reads.
      EXPECT_EQ(dos->write(looked.value, bytes_of("x")).error, error_access_denied) << c.name;
      EXPECT_TRUE(dos->close(looked.value).ok()) << c.name;
    }
    EXPECT_EQ(listing(tree.root()), before) << c.name;
    Answer<Handle> opened = dos->open(c.name, c.open_byte);
    EXPECT_EQ(look, answered(opened, *dos)) << c.name;
    if (opened.ok()) dos->close(opened.value);
  }

  const char* creates[] = {"C:\\FILES\\NODE.DAT", "C:\\RO\\LOCKED.TXT", "C:\\NOWHERE\\NODE.DAT",
                           "C:\\FILES\\NODE*.DAT", "C:\\FILES\\", "C:\\FILES\\NUL",
                           "C:\\NOWHERE\\NUL", "C:\\FILES\\CLOCK$", "C:\\FILES\\NEW.DAT"};
  for (const char* name : creates) {
    Answer<Unit> looked = dos->create_to_look(name);
    std::string look = answered(looked, *dos);
    EXPECT_EQ(listing(tree.root()), before) << name;
    Answer<Handle> created = dos->create(name);
    EXPECT_EQ(look, answered(created, *dos)) << name;
    if (created.ok()) dos->close(created.value);
  }
  EXPECT_TRUE(tree.exists("files/new.dat")) << "the create itself made it";
}

TEST_F(PosixTree, HostPathsAreTheEntriesAnOpenReachesOrACreateWouldMake) {
  tree.file("files/Whoson.1");
  auto dos = services_on(drive_c());
  struct Case {
    const char* name;
    IfMissing if_missing;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"C:\\", IfMissing::fail, tree.root()},
      {"C:\\FILES\\WHOSON.1", IfMissing::fail, tree.path("files/Whoson.1")},
      {"C:\\FILES\\QUIBREL.LOG", IfMissing::create, tree.path("files/quibrel.log")},
      {"C:\\NOWHERE\\QUIBREL.LOG", IfMissing::create, std::nullopt},
      {"C:\\FILES\\NUL.TXT", IfMissing::fail, "/dev/null"},
      {"C:\\NOWHERE\\NUL", IfMissing::fail, std::nullopt},
      {"C:\\FILES\\CLOCK$", IfMissing::fail, std::nullopt},
      {"Q:\\NODE.DAT", IfMissing::fail, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dos->host_path(c.name, c.if_missing), c.path) << c.name;
  EXPECT_FALSE(tree.exists("files/quibrel.log"));
}

TEST(PosixConsole, OutputGoesToStandardOutputAndSurvivesAClosedPipe) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ChildResult wrote = in_child([&](int) {
    dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    HostServices dos(make_host({}));
    dos.console_out("a\r\nb");
    dos.display_out("c");
  });
  ::close(out[1]);
  std::string got;
  char buffer[16];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  ::close(out[0]);
  EXPECT_TRUE(wrote.exited_cleanly());
  EXPECT_EQ(got, "a\r\nbc");

  ChildResult broken = in_child([](int) {
    int closed[2];
    if (pipe(closed) != 0) _exit(2);
    ::close(closed[0]);
    dup2(closed[1], 1);
    HostServices dos(make_host({}));
    dos.console_out("lost");
    dos.display_out("lost");
  });
  EXPECT_TRUE(broken.exited_cleanly()) << broken.status;
}

TEST(PosixConsole, ScreenSizeComesFromTheTerminal) {
  Pty pty;
  struct Case {
    unsigned short columns, rows;
    int width, height;
  };
  const Case cases[] = {{132, 43, 132, 43}, {0, 0, 80, 25}, {100, 0, 100, 25}};
  for (const Case& c : cases) {
    winsize size{};
    size.ws_col = c.columns;
    size.ws_row = c.rows;
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &size), 0);
    ChildResult shown = in_child([&](int report) {
      take_terminal(pty.slave);
      Screen screen = HostServices(make_host({})).screen();
      say(report, std::to_string(screen.width) + "x" + std::to_string(screen.height));
    });
    EXPECT_EQ(shown.report, std::to_string(c.width) + "x" + std::to_string(c.height));
  }
  ChildResult redirected = in_child([](int report) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    Screen screen = HostServices(make_host({})).screen();
    say(report, std::to_string(screen.width) + "x" + std::to_string(screen.height));
  });
  EXPECT_EQ(redirected.report, "80x25");
}

TEST(PosixConsole, ReadKeyTakesOneKeyWithoutEchoOrEnter) {
  Pty pty;
  ChildResult keyed = in_child(
      [&](int report) {
        take_terminal(pty.slave);
        HostServices dos(make_host({}));
        uint8_t key = dos.read_key();
        termios mode;
        tcgetattr(0, &mode);
        say(report, std::string(1, char(key)) + ((mode.c_lflag & ICANON) ? " restored" : " raw"));
      },
      [&](pid_t) {
        ASSERT_TRUE(pty.await_keys_mode());
        ASSERT_EQ(::write(pty.master, "x", 1), 1);
      });
  EXPECT_TRUE(keyed.exited_cleanly());
  EXPECT_EQ(keyed.report, "x restored");
  EXPECT_EQ(pty.pending_output(), "");  // no echo

  ChildResult at_end = in_child([](int report) {
    int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    say(report, std::to_string(HostServices(make_host({})).read_key()));
  });
  EXPECT_EQ(at_end.report, "0");
}

TEST(PosixConsole, FlushKeysDiscardsTypedAhead) {
  Pty pty;
  ChildResult flushed = in_child(
      [&](int report) {
        take_terminal(pty.slave);
        pollfd typed{0, POLLIN, 0};
        say(report, poll(&typed, 1, 5000) == 1 ? "typed" : "nothing");
        HostServices dos(make_host({}));
        dos.flush_keys();
        say(report, poll(&typed, 1, 0) == 0 ? ", flushed" : ", kept");
      },
      [&](pid_t child) {
        ASSERT_TRUE(pty.await_session(child));
        ASSERT_EQ(::write(pty.master, "ab\n", 3), 3);
      });
  EXPECT_EQ(flushed.report, "typed, flushed");
}

// In a child of its own session without a terminal, so that a hold ends at once.
void without_terminal() {
  setsid();
  int null = ::open("/dev/null", O_RDWR);
  dup2(null, 0);
}

// The requests as letters: B(reak), P(ause), S(witch the printer copy).
std::string letters(const KeyRequests& taken) {
  return std::string(taken.break_request ? "B" : "") + (taken.pause_request ? "P" : "") +
         (taken.printer_toggle ? "S" : "");
}

TEST(PosixKeys, TheWatchRecordsEachPressInTheOrderThatMatters) {
  struct Case {
    std::vector<int> keys;  // the signals of the keys, between two statement checks
    std::string taken;
  };
  const Case cases[] = {
      {{SIGINT}, "B"},
      {{SIGTSTP}, "P"},
      {{SIGQUIT}, "S"},
      {{SIGQUIT, SIGQUIT}, ""},  // each press switches: twice leaves the copy as it was
      {{SIGQUIT, SIGQUIT, SIGQUIT}, "S"},
      {{SIGTSTP, SIGINT}, ""},  // the break ends the pending pause and is no break request
      {{SIGTSTP, SIGINT, SIGINT}, "B"},
      {{SIGINT, SIGTSTP}, "BP"},  // a pause after the break holds before it
      {{SIGTSTP, SIGTSTP}, "P"},
      {{SIGTSTP, SIGQUIT, SIGINT, SIGQUIT}, ""},
  };
  ChildResult child = in_child([&](int report) {
    without_terminal();
    HostServices dos(make_host({}));
    dos.watch_keys(true);
    for (const Case& c : cases) {
      for (int key : c.keys) raise(key);
      KeyRequests taken = dos.take_key_requests();
      if (taken.pause_request) dos.hold_until_key();
      say(report, letters(taken) + "/" + letters(dos.take_key_requests()) + " ");
    }
  });
  std::string expected;
  for (const Case& c : cases) expected += c.taken + "/ ";  // taken once, then nothing
  EXPECT_TRUE(child.exited_cleanly());
  EXPECT_EQ(child.report, expected);
}

TEST(PosixKeys, TakenKeysDoNothingUntilTheWatchAndTakeTheirEffectOnceGivenBack) {
  for (int signal_number : {SIGINT, SIGQUIT}) {
    ChildResult child = in_child([&](int report) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      without_terminal();
      HostServices dos(make_host({}));
      dos.take_keys(true);
      for (int key : {SIGINT, SIGTSTP, SIGQUIT}) raise(key);  // start-up: nothing recorded
      dos.watch_keys(true);
      say(report, "survived " + letters(dos.take_key_requests()) + ";");
      dos.watch_keys(false);
      raise(signal_number);
      say(report, " taken " + letters(dos.take_key_requests()) + ";");
      dos.take_keys(false);
      raise(signal_number);
      say(report, " not given back");
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal_number)
        << signal_number;
    EXPECT_EQ(child.report, "survived ; taken ;") << signal_number;
  }
  // A key that this process was started ignoring is not its own: it stays ignored.
  ChildResult ignored = in_child([](int report) {
    without_terminal();
    signal(SIGINT, SIG_IGN);
    HostServices dos(make_host({}));
    dos.watch_keys(true);
    raise(SIGINT);
    say(report, "break " + letters(dos.take_key_requests()) + ";");
    dos.take_keys(false);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    say(report, now.sa_handler == SIG_IGN ? " ignored" : " changed");
  });
  EXPECT_EQ(ignored.report, "break ; ignored");
}

// What is left in the terminal's input, read without waiting; and whether the terminal has
// its line editing back.
std::string left_in_input() {
  termios mode;
  tcgetattr(0, &mode);
  std::string left = (mode.c_lflag & ICANON) ? "restored" : "raw";
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &mode);
  char bytes[64];
  ssize_t got = ::read(0, bytes, sizeof bytes);
  left += ", left \"" + std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0) + "\"";
  return left;
}

// In a child on the pty: hold (after `before`), then tell whether a break request is left,
// and what is left in the terminal.
void hold_and_report(const std::string& slave, int report,
                     const std::function<void(HostServices&)>& before = {}) {
  take_terminal(slave);
  HostServices dos(make_host({}));
  dos.watch_keys(true);
  if (before) before(dos);
  dos.hold_until_key();
  KeyRequests left = dos.take_key_requests();
  say(report, std::string(left.break_request ? "break " : "no-break ") + left_in_input());
}

TEST(PosixKeys, PauseEndsWithAKeyOrTheInterruptKey) {
  Pty key_pty;
  ChildResult by_key = in_child([&](int report) { hold_and_report(key_pty.slave, report); },
                                [&](pid_t) {
                                  ASSERT_TRUE(key_pty.await_keys_mode());
                                  ASSERT_EQ(::write(key_pty.master, "k", 1), 1);
                                });
  EXPECT_EQ(by_key.report, "no-break restored, left \"\"");
  EXPECT_EQ(key_pty.pending_output(), "");

  Pty break_pty;
  ChildResult by_break = in_child([&](int report) { hold_and_report(break_pty.slave, report); },
                                  [&](pid_t child) {
                                    ASSERT_TRUE(break_pty.await_keys_mode());
                                    kill(child, SIGINT);
                                  });
  EXPECT_TRUE(by_break.exited_cleanly());
  EXPECT_EQ(by_break.report, "no-break restored, left \"\"");

  // The break comes after the check took the pause and before the hold began.
  Pty late_pty;
  ChildResult late_break = in_child([&](int report) {
    hold_and_report(late_pty.slave, report, [](HostServices& dos) {
      raise(SIGTSTP);
      if (!dos.take_key_requests().pause_request) _exit(5);
      raise(SIGINT);
    });
  });
  EXPECT_TRUE(late_break.exited_cleanly());
  EXPECT_EQ(late_break.report, "no-break restored, left \"\"");

  // Ctrl+PrtSc is a key too: it ends the pause, and switches the copy.
  Pty quit_pty;
  ChildResult by_quit = in_child(
      [&](int report) {
        take_terminal(quit_pty.slave);
        HostServices dos(make_host({}));
        dos.watch_keys(true);
        dos.hold_until_key();
        KeyRequests left = dos.take_key_requests();
        say(report, std::string(left.printer_toggle ? "switched " : "not switched ") +
                        (left.break_request ? "break " : "no-break ") + left_in_input());
      },
      [&](pid_t child) {
        ASSERT_TRUE(quit_pty.await_keys_mode());
        kill(child, SIGQUIT);
      });
  EXPECT_TRUE(by_quit.exited_cleanly());
  EXPECT_EQ(by_quit.report, "switched no-break restored, left \"\"");

  // Without any terminal nothing could end the pause: it ends at once.
  ChildResult alone = in_child([](int report) {
    without_terminal();
    HostServices(make_host({})).hold_until_key();
    say(report, "returned");
  });
  EXPECT_EQ(alone.report, "returned");
}

// A key is all the terminal sends for one key press; what follows is another key's.
TEST(PosixKeys, AKeyIsConsumedWholeByThePauseAndThePrompt) {
  struct Case {
    std::string typed;
    std::string left;
  };
  const Case cases[] = {
      {"k", ""},
      {"\x1b[A", ""},            // an arrow
      {"\x1bOA", ""},            // an arrow in application mode
      {"\x1b[15~", ""},          // F5
      {"\x1b[1;5C", ""},         // Ctrl+Right
      {"\x1b[[A", ""},           // F1 on the Linux console
      {"\x1b", ""},              // Esc alone ends its key after a moment
      {"\x1bx", ""},             // Alt+x
      {"\x1b\x1b[A", ""},        // Alt+Up
      {"\xc3\xa9", ""},          // é in UTF-8
      {"\xe2\x82\xac", ""},      // €
      {"\x13", ""},              // Ctrl+S: a key, not the terminal's flow control
      {"ab", "b"},               // two keys typed at once: the second is left
      {"\x1b[Ax", "x"},
  };
  for (bool prompt : {false, true}) {
    for (const Case& c : cases) {
      Pty pty;
      ChildResult child = in_child(
          [&](int report) {
            take_terminal(pty.slave);
            HostServices dos(make_host({}));
            dos.watch_keys(true);
            if (prompt) {
              dos.read_key();
            } else {
              dos.hold_until_key();
            }
            say(report, left_in_input());
          },
          [&](pid_t) {
            ASSERT_TRUE(pty.await_keys_mode());
            ASSERT_EQ(::write(pty.master, c.typed.data(), c.typed.size()),
                      static_cast<ssize_t>(c.typed.size()));
          });
      EXPECT_EQ(child.report, "restored, left \"" + c.left + "\"")
          << (prompt ? "prompt " : "pause ") << ::testing::PrintToString(c.typed);
      EXPECT_EQ(pty.pending_output(), "") << "no echo";
    }
  }
}

// A key typed after the moment that one key press takes is the next key, whatever the one
// before it began with.
TEST(PosixKeys, AKeyTypedLaterIsNotTakenForPartOfTheOneBefore) {
  const std::string firsts[] = {"\x1b", "\x1b[", "\xe9", "\xc3"};  // Esc, a cut sequence,
                                                                     // Latin-1, a UTF-8 lead
  for (const std::string& first : firsts) {
    Pty pty;
    ChildResult child = in_child(
        [&](int report) {
          take_terminal(pty.slave);
          HostServices dos(make_host({}));
          dos.watch_keys(true);
          dos.hold_until_key();
          std::this_thread::sleep_for(150ms);  // the next key has come by now
          say(report, left_in_input());
        },
        [&](pid_t) {
          ASSERT_TRUE(pty.await_keys_mode());
          ASSERT_EQ(::write(pty.master, first.data(), first.size()),
                    static_cast<ssize_t>(first.size()));
          std::this_thread::sleep_for(50ms);
          ASSERT_EQ(::write(pty.master, "k", 1), 1);
        });
    EXPECT_EQ(child.report, "restored, left \"k\"") << ::testing::PrintToString(first);
  }
}

// The key that ends a pause may take a moment (a slow line); a break that comes meanwhile
// comes after the pause, and is a break request.
TEST(PosixKeys, ABreakWhileThePausesKeyIsReadIsABreakRequest) {
  Pty pty;
  ChildResult child = in_child(
      [&](int report) {
        hold_and_report(pty.slave, report, [](HostServices&) {
          termios mode;  // 300 bits per second: a key's next byte may take 100 ms
          tcgetattr(0, &mode);
          cfsetispeed(&mode, B300);
          cfsetospeed(&mode, B300);
          tcsetattr(0, TCSANOW, &mode);
        });
      },
      [&](pid_t pid) {
        ASSERT_TRUE(pty.await_keys_mode());
        int slave = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);  // Esc: more of the key may follow
        int waiting = 1;
        for (int i = 0; i < 500 && waiting > 0; ++i) {
          std::this_thread::sleep_for(1ms);
          ASSERT_EQ(ioctl(slave, FIONREAD, &waiting), 0);
        }
        ::close(slave);
        ASSERT_EQ(waiting, 0) << "the Esc was read";
        kill(pid, SIGINT);
      });
  EXPECT_TRUE(child.exited_cleanly());
  EXPECT_EQ(child.report, "break restored, left \"\"");
}

// Whatever ends the run while the terminal is in another mode: the modes from the start
// first, then the signal's usual effect.
TEST(PosixKeys, HangUpOrTerminationGivesTheTerminalItsModesBack) {
  enum class Waiting { prompt, pause, raw_console };
  for (int signal_number : {SIGTERM, SIGHUP}) {
    for (Waiting waiting : {Waiting::prompt, Waiting::pause, Waiting::raw_console}) {
      Pty pty;
      termios start;
      ASSERT_EQ(tcgetattr(pty.master, &start), 0);
      ASSERT_NE(start.c_lflag & ECHOCTL, 0u);
      ChildResult child = in_child(
          [&](int) {
            take_terminal(pty.slave);
            HostServices dos(make_host({}));
            dos.watch_keys(true);  // the keys' echo off
            if (waiting == Waiting::prompt) dos.read_key();
            if (waiting == Waiting::pause) dos.hold_until_key();
            if (waiting == Waiting::raw_console) {
              Answer<uint16_t> word = dos.device_info(standard_output);
              dos.set_device_info(standard_output, (word.value | device_raw) & 0xFF);
              pause();
            }
          },
          [&](pid_t child_pid) {
            ASSERT_TRUE(pty.await_keys_mode());
            kill(child_pid, signal_number);
          });
      EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal_number);
      termios end;
      ASSERT_EQ(tcgetattr(pty.master, &end), 0);
      EXPECT_EQ(end.c_lflag, start.c_lflag) << signal_number << " " << int(waiting);
      EXPECT_EQ(end.c_iflag, start.c_iflag) << signal_number << " " << int(waiting);
    }
  }
}

// Whether two terminal modes agree in all that a program sets.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// The controlling terminal echoes nothing while the keys are watched, whichever standard
// handle is on it (or none: /dev/tty); its mode is back at the end.
TEST(PosixKeys, NothingIsEchoedWhileWatched) {
  enum class On { input, output_only, no_handle };
  for (On on : {On::input, On::output_only, On::no_handle}) {
    Pty pty;
    termios start;
    ASSERT_EQ(tcgetattr(pty.master, &start), 0);
    ChildResult child = in_child([&](int report) {
      take_terminal(pty.slave);
      int null = ::open("/dev/null", O_RDWR);
      if (on != On::input) dup2(null, 0);
      if (on == On::no_handle) dup2(null, 1);
      auto echoed = [&] {
        termios mode;
        tcgetattr(pty.master, &mode);
        bool quiet = !(mode.c_lflag & (ECHO | ECHOCTL | ECHONL));
        return quiet ? "quiet" : same_mode(mode, start) ? "echoed" : "changed";
      };
      {
        HostServices dos(make_host({}));
        dos.take_keys(true);
        say(report, std::string(echoed()) + " ");
        dos.device_info(standard_input);
        dos.device_info(standard_output);
        dos.watch_keys(true);
        say(report, std::string(echoed()) + " ");
        dos.take_keys(false);
        say(report, echoed());
      }
    });
    EXPECT_EQ(child.report, "echoed quiet echoed") << int(on);
  }
}

// At the key prompt Ctrl+PrtSc is a key like any other: it ends the prompt, and switches
// the copy as ever. A break is no key.
TEST(PosixKeys, TheQuitKeyEndsTheKeyPrompt) {
  Pty pty;
  ChildResult child = in_child(
      [&](int report) {
        take_terminal(pty.slave);
        HostServices dos(make_host({}));
        dos.watch_keys(true);
        uint8_t key = dos.read_key();
        say(report, std::to_string(key) + " " + letters(dos.take_key_requests()) + " " +
                        left_in_input());
      },
      [&](pid_t child_pid) {
        ASSERT_TRUE(pty.await_keys_mode());
        kill(child_pid, SIGINT);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(pty.line_editing()) << "the break did not end the prompt";
        kill(child_pid, SIGQUIT);
      });
  EXPECT_TRUE(child.exited_cleanly());
  EXPECT_EQ(child.report, "0 BS restored, left \"\"");  // 0: an extended key, as on DOS
}

// A run that a shell moved to the background (the shell took the terminal back) gives the
// terminal its modes back wherever it does so, without being stopped for it: its own modes
// go back, one that the shell set meanwhile stays.
TEST(PosixKeys, GivingTheModesBackFromTheBackgroundNeverStopsTheRun) {
  enum class Site { watch, raw_console, prompt, pause };
  for (Site site : {Site::watch, Site::raw_console, Site::prompt, Site::pause}) {
    for (bool shell_sets_its_mode : {false, true}) {
      Pty pty;
      termios start;
      ASSERT_EQ(tcgetattr(pty.master, &start), 0);
      termios shells = start;  // its line editor's
      shells.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      ChildResult shell = in_child([&](int report) {
        take_terminal(pty.slave);
        signal(SIGTTOU, SIG_IGN);  // as shells do
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) _exit(2);
        pid_t run = fork();
        if (run == 0) {  // a job of its own, in the terminal's foreground
          setpgid(0, 0);
          tcsetpgrp(0, getpid());
          signal(SIGTTOU, SIG_DFL);
          {
            HostServices dos(make_host({}));
            dos.watch_keys(true);
            if (site == Site::raw_console) {
              Answer<uint16_t> word = dos.device_info(standard_output);
              dos.set_device_info(standard_output, (word.value | device_raw) & 0xFF);
            }
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) _exit(2);
            if (site == Site::prompt) dos.read_key();        // ended by Ctrl+PrtSc
            if (site == Site::pause) dos.hold_until_key();   // ended by Ctrl+Break
            if (site == Site::watch || site == Site::raw_console) {
              if (::read(go[0], &byte, 1) != 1) _exit(2);
            }
          }  // the watch's mode and the raw console's go back here
          say(report, "given back");
          _exit(0);
        }
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) _exit(2);
        bool reads_a_key = site == Site::prompt || site == Site::pause;
        if (reads_a_key && !pty.await_keys_mode()) _exit(2);
        tcsetpgrp(0, getpgrp());  // the shell takes the terminal back
        if (shell_sets_its_mode) tcsetattr(0, TCSANOW, &shells);
        if (reads_a_key) kill(run, site == Site::prompt ? SIGQUIT : SIGINT);
        if (::write(go[1], &byte, 1) != 1) _exit(2);
        int status = 0;
        waitpid(run, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
          say(report, "stopped");
          kill(run, SIGKILL);
        }
      });
      std::string where = std::to_string(int(site)) + (shell_sets_its_mode ? " shell's" : "");
      EXPECT_EQ(shell.report, "given back") << where;
      termios end;
      ASSERT_EQ(tcgetattr(pty.master, &end), 0);
      EXPECT_TRUE(same_mode(end, shell_sets_its_mode ? shells : start)) << where;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Options, command tail, clock

TEST(PosixOptions, ComeFromArgumentsAndEnvironment) {
  std::optional<std::string> saved_drives, saved_lpt1, saved_locking;
  if (const char* v = getenv("QUIBREL_DRIVES")) saved_drives = v;
  if (const char* v = getenv("QUIBREL_LPT1")) saved_lpt1 = v;
  if (const char* v = getenv("QUIBREL_LOCKING")) saved_locking = v;

  char program[] = "quibrel", config[] = "cfg.txt", upload[] = "up.zip";
  char* argv[] = {program, config, upload, nullptr};
  setenv("QUIBREL_DRIVES", "C=/srv/bbs", 1);
  setenv("QUIBREL_LPT1", "/tmp/printer", 1);
  setenv("QUIBREL_LOCKING", "file", 1);
  HostOptions set = host_options_from(3, argv);
  EXPECT_EQ(set.command_tail, "cfg.txt up.zip");
  EXPECT_EQ(set.drives, "C=/srv/bbs");
  EXPECT_EQ(set.lpt1, "/tmp/printer");
  EXPECT_EQ(set.locking, HostOptions::Locking::lock_file);

  unsetenv("QUIBREL_DRIVES");
  unsetenv("QUIBREL_LPT1");
  unsetenv("QUIBREL_LOCKING");
  HostOptions unset = host_options_from(1, argv);
  EXPECT_EQ(unset.command_tail, "");
  EXPECT_FALSE(unset.drives);
  EXPECT_EQ(unset.lpt1, "/dev/lp0");
  EXPECT_EQ(unset.locking, HostOptions::Locking::automatic);
  EXPECT_EQ(unset.lock_wait, std::chrono::seconds(10));
  EXPECT_FALSE(unset.refused_setting);

  // The locking takes its documented values only, as written; anything else ends the run.
  struct Locking {
    const char* value;
    HostOptions::Locking locking;
    bool refused;
  };
  for (const Locking& c : {Locking{"", HostOptions::Locking::automatic, false},
                           Locking{"auto", HostOptions::Locking::automatic, false},
                           Locking{"file", HostOptions::Locking::lock_file, false},
                           Locking{"FILE", HostOptions::Locking::automatic, true},
                           Locking{"file ", HostOptions::Locking::automatic, true},
                           Locking{"garbage", HostOptions::Locking::automatic, true}}) {
    setenv("QUIBREL_LOCKING", c.value, 1);
    HostOptions options = host_options_from(1, argv);
    EXPECT_EQ(options.locking, c.locking) << '"' << c.value << '"';
    EXPECT_EQ(options.refused_setting.has_value(), c.refused) << '"' << c.value << '"';
  }
  setenv("QUIBREL_LOCKING", "x\ty", 1);
  EXPECT_EQ(host_options_from(1, argv).refused_setting,
            "QUIBREL_LOCKING \"x?y\" is neither auto nor file");
  unsetenv("QUIBREL_LOCKING");

  if (saved_drives) setenv("QUIBREL_DRIVES", saved_drives->c_str(), 1);
  if (saved_lpt1) setenv("QUIBREL_LPT1", saved_lpt1->c_str(), 1);
  if (saved_locking) setenv("QUIBREL_LOCKING", saved_locking->c_str(), 1);
}

TEST(PosixCommandTail, JoinsTheArgumentsAsFarAsTheCommandArea) {
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  const std::string long_word(200, 'w');
  const Case cases[] = {
      {{}, ""},
      {{"cfg"}, "cfg"},
      {{"cfg", "up load.zip"}, "cfg up load.zip"},
      {{"", "x", ""}, " x "},
      {{long_word}, std::string(127, 'w')},
      {{"cfg", long_word, "never"}, "cfg " + std::string(123, 'w')},
      {{std::string(126, 'a'), "b"}, std::string(126, 'a') + " "},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"quibrel"};
    for (const std::string& word : c.arguments) argv.push_back(word.c_str());
    EXPECT_EQ(posix::command_tail_of(static_cast<int>(argv.size()), argv.data()), c.tail);
    HostOptions options;
    options.command_tail = c.tail;
    EXPECT_EQ(HostServices(make_host(options)).command_tail(), c.tail);
  }
  // Thousands of words are not even looked at past the area.
  std::vector<const char*> many(200000, "word");
  EXPECT_EQ(posix::command_tail_of(static_cast<int>(many.size()), many.data()).size(), 127u);
}

TEST(PosixClock, IsLocalTimeWithHundredths) {
  HostServices dos(make_host({}));
  DateTime now = dos.now();
  time_t host = time(nullptr);
  tm fields{};
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  fields.tm_isdst = -1;
  EXPECT_LE(std::abs(double(mktime(&fields) - host)), 1.0);
  EXPECT_GE(now.hundredths, 0);
  EXPECT_LE(now.hundredths, 99);
}

TEST(DosVersion, OffersSharingModes) {
  EXPECT_GE(HostServices(make_host({})).version().major, 3);
}

}  // namespace
}  // namespace dos
