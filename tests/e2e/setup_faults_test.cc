// Set-ups that a careless sysop or a broken host makes: what is not a file under a file's
// name (a FIFO that an idle writer holds, /dev/zero), a log that is a FIFO, settings that
// are not what the sysop meant, and names beside a missing log or node.dat that share their
// 8-and-3 forms. Each ends in a clear report within the bound of a wait, or does the job
// in the right file: never a hang, a silent success or another file written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

const std::string earlier = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";

// A run that reads what never sends a byte waits 10 s for it, and no more.
constexpr auto longest_run = 12s;

struct SetUpCase {
  const char* name;
  void (*make)(const fs::path& root);  // changes the usual host tree and its log
  std::vector<std::string> environment = {};  // {root} stands for the sandbox
  std::string_view report = {};               // the run-time error reported; empty: none
  std::string err = {};                       // standard error, {root} again the sandbox
  const char* logged = nullptr;          // the file that gets the line, or the FIFO
  const char* fifo = nullptr;            // made after `make`, its other end held
  Hold hold = Hold::nothing;
  const char* created_empty = nullptr;   // a file the run creates without a byte
  std::string_view head = job_head;      // the line's start
  bool posix_only = true;                // FIFOs, devices and the POSIX settings
};
void PrintTo(const SetUpCase& row, std::ostream* out) { *out << row.name; }

void no_change(const fs::path&) {}
void remove_node_dat(const fs::path& r) { fs::remove(r / "bbs/node.dat"); }
void remove_who_is_on(const fs::path& r) { fs::remove(r / "bbs/mwork/whoson.1"); }
void remove_log(const fs::path& r) { fs::remove(r / "quibrel.log"); }

const SetUpCase set_ups[] = {
    // What never sends a byte, or never stops sending NULs.
    {.name = "node_dat_is_a_fifo_an_idle_writer_holds",
     .make = remove_node_dat,
     .report = "Device timeout",
     .fifo = "bbs/node.dat",
     .hold = Hold::writer},
    {.name = "who_is_on_file_is_a_fifo_an_idle_writer_holds",
     .make = remove_who_is_on,
     .report = "Device timeout",
     .fifo = "bbs/mwork/whoson.1",
     .hold = Hold::writer},
    {.name = "who_is_on_file_is_a_link_to_dev_zero",
     .make =
         [](const fs::path& r) {
           remove_who_is_on(r);
           fs::create_symlink("/dev/zero", r / "bbs/mwork/whoson.1");
         },
     .report = "Illegal function call"},
    // A log that is a FIFO: with no reader the line would be lost.
    {.name = "log_is_a_fifo_without_a_reader",
     .make = remove_log,
     .report = "Device timeout",
     .fifo = "quibrel.log"},
    {.name = "log_is_a_fifo_whose_reader_takes_nothing",
     .make = remove_log,
     .report = "Device timeout",
     .fifo = "quibrel.log",
     .hold = Hold::full_reader},
    {.name = "log_is_a_fifo_with_a_reader",
     .make = remove_log,
     .logged = "quibrel.log",
     .fifo = "quibrel.log",
     .hold = Hold::reader},
    // Settings that are not what the sysop meant.
    {.name = "drive_mapped_to_a_missing_directory",
     .make = no_change,
     .environment = {"QUIBREL_DRIVES=C=/;D={root}/nothere"},
     .err = "quibrel: QUIBREL_DRIVES entry \"D={root}/nothere\" maps drive D to a directory "
            "that does not exist\n"},
    {.name = "drive_mapped_to_a_file",
     .make = no_change,
     .environment = {"QUIBREL_DRIVES=C={root}/q.cfg"},
     .err = "quibrel: QUIBREL_DRIVES entry \"C={root}/q.cfg\" maps drive C to something that "
            "is not a directory\n"},
    {.name = "locking_misspelt",
     .make = no_change,
     .environment = {"QUIBREL_LOCKING=garbage"},
     .err = "quibrel: QUIBREL_LOCKING \"garbage\" is neither auto nor file\n"},
    {.name = "locking_in_capitals",
     .make = no_change,
     .environment = {"QUIBREL_LOCKING=FILE"},
     .err = "quibrel: QUIBREL_LOCKING \"FILE\" is neither auto nor file\n"},
    // Longer names beside a missing file that the run creates are not that file.
    {.name = "rotated_log_beside_a_missing_one",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           write_file(r / "quibrel.log-20240101", earlier);
         },
     .logged = "quibrel.log",
     .posix_only = false},
    {.name = "editors_backup_beside_a_missing_log",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           write_file(r / "quibrel.log~", earlier);
         },
     .logged = "quibrel.log",
     .posix_only = false},
    {.name = "longer_name_beside_a_missing_log",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           write_file(r / "Quibrel.logfile", earlier);
         },
     .logged = "quibrel.log",
     .posix_only = false},
    {.name = "directory_beside_a_missing_log",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           fs::create_directory(r / "quibrel.logs");
         },
     .logged = "quibrel.log",
     .posix_only = false},
    {.name = "backup_beside_a_missing_node_dat",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           fs::rename(r / "bbs/node.dat", r / "bbs/node.dat~");
           write_file(r / "bbs/mwork/whoson.0", "Nobody\r\n");
         },
     .logged = "quibrel.log",
     .created_empty = "bbs/node.dat",
     .head = "Nobody uploaded FILE.ZIP",
     .posix_only = false},
};

using SetUpFault = QuibrelWith<SetUpCase>;

TEST_P(SetUpFault, EndsInAReportOrLogsInTheRightFile) {
  const SetUpCase& row = GetParam();
  if (row.posix_only) SKIP_UNDER_WINE("FIFOs, host devices and the POSIX settings");
  host_tree(root());
  put("quibrel.log", earlier);
  row.make(root());
  std::optional<HeldEnd> held;
  if (row.fifo) held.emplace(at(row.fifo), row.hold);
  Snapshot before = snapshot(root());

  Options options;
  options.cwd = root();
  for (const std::string& variable : row.environment)
    options.environment.push_back(replace_all(variable, "{root}", root().string()));
  Result result = Started(job, options).finish(longest_run);

  bool refused = !row.report.empty() || !row.err.empty();
  EXPECT_EQ(result.ending, refused ? "exit 255" : "exit 0");
  if (row.report.empty()) {
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_TRUE(is_report(result.out, row.report));
  }
  EXPECT_EQ(result.err, replace_all(row.err, "{root}", root().string()));

  Snapshot after = snapshot(root());
  if (row.logged && row.fifo) {
    EXPECT_TRUE(is_log_line(held->taken(), row.head, result.before, result.after));
  } else if (row.logged) {
    EXPECT_FALSE(before.count(row.logged)) << "the line goes into a new file";
    EXPECT_TRUE(is_log_line(read_file(at(row.logged)), row.head, result.before, result.after));
    after.erase(row.logged);
  }
  if (row.created_empty) {
    EXPECT_EQ(read_file(at(row.created_empty)), "");
    after.erase(row.created_empty);
  }
  EXPECT_EQ(after, before) << "everything else as it was";
}

INSTANTIATE_TEST_SUITE_P(e2e, SetUpFault, ::testing::ValuesIn(set_ups), row_name);

}  // namespace
}  // namespace quibrel_e2e
