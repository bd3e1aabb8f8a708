// The dry run over the in-memory DOS: the same run as a real one, with its creates, writes
// and locks kept as intents and the disk left as it was; and the rows it quotes, as
// README.md has them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "check/dry_run.h"
#include "check/report.h"
#include "check/troubleshooting.h"
#include "support.h"

using testing_support::Host;
using testing_support::node_record;

namespace {

// Runs the program from equal starting disks, once for real and once as a dry run, and demands the
// same exit code and screen text while the dry run's disk keeps its exact contents. MemoryAnswers
// replies to the questions about the host, DryRun joins it to the services and the notes, and each
// Case row prepares both hosts alike. Further tests check the noted values and file intents, the
// quoting of shown text, and the troubleshooting rows against README.md.
constexpr const char* log_name = "C:\\WORK\\QUIBREL.LOG";

// The questions of a dry run answered from an in-memory disk, which they leave as it is: a
// write open or a create is tried on a copy of it.
class MemoryAnswers final : public check::HostQuestions {
 public:
  explicit MemoryAnswers(dos::MemoryServices& disk) : disk_(disk) {}

  std::optional<std::string> host_path(const std::string& full_name, dos::IfMissing) override {
    return "memory:" + dos::dos_spelling(full_name);
  }
  // The copy takes the open with the full access asked for, so a refusal, as for a read-only file,
  // comes out as in a real run without touching disk_.
  dos::Answer<dos::Handle> open_to_look(const std::string& full_name, uint8_t open_byte,
                                        dos::IfMissing if_missing) override {
    dos::MemoryServices copy = disk_;
    dos::Answer<dos::Handle> answer = copy.open(full_name, open_byte, if_missing);
    if (!answer.ok()) return answer;
    // Clears the three access bits and keeps the sharing bits: 0x42 (read-write, deny none)
    // becomes 0x40 (read-only, deny none). The handle must come from disk_, because the copy and
    // its handles are gone on return.
    return disk_.open(full_name, static_cast<uint8_t>(open_byte & ~0x07), if_missing);
  }
  dos::Answer<dos::Unit> create_to_look(const std::string& full_name) override {
    dos::MemoryServices copy = disk_;
    dos::Answer<dos::Handle> answer = copy.create(full_name);
    // Passes on only the errors; the new handle belongs to the copy and would mean nothing to
    // disk_.
    return {{}, answer.error, answer.critical};
  }
  // Ignores the name and answers from held and room_end, so a test must set both before it calls
  // run().
  dos::WriteOutlook write_outlook(const std::string&) override {
    dos::WriteOutlook outlook;
    outlook.guard = dos::WriteOutlook::Guard::record_lock;
    if (held) {
      outlook.holder = "another node";
      outlook.lock = {{}, dos::error_lock_violation};
    }
    outlook.room_end = room_end;
    return outlook;
  }

  bool held = false;
  // A file size, not a count of free bytes: the nine bytes of "Earlier\r\n" with 20 bytes of room
  // give 29. Left empty, it sets no limit.
  std::optional<uint64_t> room_end;

 private:
  // A reference, so the looks work on the very disk that the test compares afterwards; the host
  // must outlive this object.
  dos::MemoryServices& disk_;
};

// Every file of the disk with its bytes.
std::map<std::string, std::string> files_of(const dos::MemoryServices& disk) {
  std::map<std::string, std::string> files;
  for (const std::string& name : disk.file_names()) files[name] = disk.file_text(name);
  return files;
}

// A run over a dry run of `host`'s DOS, to its end.
struct DryRun {
  explicit DryRun(Host& host) : answers(host.dos), services(host.faulty, answers) {}

  // The program's end arrives as a RunEnded exception, whose code becomes the result.
  int run() {
    runtime::Runtime rt(services);
    rt.observer = &notes;
    try {
      runtime::run_program(rt, recorder::run);
    } catch (const check::RunEnded& ended) {
      return ended.code;
    }
  }

  // Must stay declared before services: members are built in this order, and services is
  // constructed from answers.
  MemoryAnswers answers;
  check::DryRunServices services;
  check::Notes notes;
};

// set_up is called once for each of the two hosts, so it may depend on nothing but the host it is
// given.
struct Case {
  const char* name;
  void (*set_up)(Host& host);
  bool lock_held = false;                     // another node holds the log throughout
  std::optional<size_t> room = std::nullopt;  // bytes by which the disk's files can grow
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the struct's raw bytes.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

void nothing(Host&) {}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
const Case cases[] = {
    {"worked_example_log_created", nothing},
    {"log_appended_to",
     [](Host& host) {
       host.dos.add_file(log_name, "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n");
     }},
    {"log_with_a_ctrl_z_near_its_end",
     [](Host& host) { host.dos.add_file(log_name, "One\r\n\x1Atwo"); }},
    {"node_dat_created",
     [](Host& host) {
       host.dos.remove_file("C:\\BBS\\NODE.DAT");
       // With NODE.DAT gone the node number is 0, so the caller is looked up in WHOSON.0 and not
       // in WHOSON.1.
       host.dos.add_file("C:\\BBS\\MWORK\\WHOSON.0", "Nobody\r\n");
     }},
    {"who_is_on_file_missing",
     [](Host& host) { host.dos.remove_file("C:\\BBS\\MWORK\\WHOSON.1"); }},
    {"configuration_file_missing", [](Host& host) { host.dos.set_command_tail("none.cfg x"); }},
    {"log_read_only", [](Host& host) { host.dos.add_file(log_name, "", true); }},
    {"log_held_by_another_node", nothing, true},
    {"no_room_for_the_line", [](Host& host) { host.dos.add_file(log_name, "Earlier\r\n"); }, false,
     20},
};

class DryRunOf : public ::testing::TestWithParam<Case> {};

TEST_P(DryRunOf, DoesWhatTheRunDoesAndLeavesTheDiskAsItWas) {
  const Case& row = GetParam();
  Host real;
  Host dry;
  row.set_up(real);
  row.set_up(dry);
  if (row.lock_held) {
    // Only the real host needs the refusing lock; the dry run hears of the holder through
    // answers.held. The extended error is set on both, so that their reports can agree.
    real.faulty.on_lock(
        [](dos::Handle) { return dos::Answer<dos::Unit>({}, dos::error_lock_violation); });
    real.faulty.set_extended_error(dos::extended_lock_violation);
    dry.faulty.set_extended_error(dos::extended_lock_violation);
  }
  // Taken before either run, since the real one may change the log and the old text is needed to
  // work out the expected result.
  std::string log_before = real.log();
  if (row.room) real.dos.set_disk_space(*row.room);
  std::map<std::string, std::string> disk_before = files_of(dry.dos);

  DryRun check(dry);
  check.answers.held = row.lock_held;
  if (row.room) check.answers.room_end = log_before.size() + *row.room;
  int code = check.run();

  EXPECT_EQ(files_of(dry.dos), disk_before) << "nothing created, written or cut";
  EXPECT_EQ(dry.dos.open_handles(), 0);
  // The real run happens only here; the comparisons below read the console and the log that it
  // leaves.
  EXPECT_EQ(code, real.run());
  // A report goes to the console, the usage screen to standard output: never both.
  EXPECT_EQ(check.services.output(), real.dos.console() + real.dos.redirected_output());
  const std::vector<check::FileIntent>& files = check.services.files();
  if (code == 0 && real.dos.has_file(log_name)) {
    // The log is the last file the run turns to, so its intent stands at the end.
    const check::FileIntent& log = files.back();
    ASSERT_TRUE(log.written_at);
    // Rebuilds the log from the intent: the old bytes up to written_at, then the new ones. A write
    // that begins before the old end therefore drops the old tail, which plain appending would
    // miss.
    EXPECT_EQ(log_before.substr(0, *log.written_at) + log.written, real.log());
  }
}

INSTANTIATE_TEST_SUITE_P(Check, DryRunOf, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DryRun, NotesTheRunsValuesAndItsIntents) {
  Host host;
  host.dos.remove_file("C:\\BBS\\NODE.DAT");
  host.dos.add_file("C:\\BBS\\MWORK\\WHOSON.0", "  Ann \x01 Lee  \r\n");
  host.dos.add_file("C:\\WORK\\Q.CFG", "C:\\BBS\r\nC:\\BBS\\\r\n");
  DryRun check(host);
  ASSERT_EQ(check.run(), 0);
  using recorder::Step;
  // The caller's outer blanks go but the control byte stays in caller_name; only the log line
  // shows it as a question mark.
  const std::map<Step, std::string> expected = {
      {Step::config_filename, "Q.CFG"},
      {Step::upload_filename, "C:\\UP\\FILE.ZIP"},
      {Step::node_dir_as_read, "C:\\BBS"},
      {Step::work_root_as_read, "C:\\BBS\\"},
      {Step::node_dir, "C:\\BBS\\"},
      {Step::work_root, "C:\\BBS\\"},
      {Step::node_number, "0"},
      {Step::caller_name, "Ann \x01 Lee"},
      {Step::log_line, "Ann ? Lee uploaded FILE.ZIP at 14:03:27 on 03-15-1999"},
  };
  for (const auto& [step, value] : expected) {
    ASSERT_TRUE(check.notes.value(step)) << static_cast<int>(step);
    EXPECT_EQ(*check.notes.value(step), value) << static_cast<int>(step);
  }
  const std::vector<check::FileIntent>& files = check.services.files();
  // Intents stand in the order the run reaches the files: NODE.DAT at 1, the log at 3.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].full_name, "C:\\BBS\\NODE.DAT");
  ASSERT_TRUE(files[1].created);
  EXPECT_TRUE(files[1].created->ok()) << "node.dat would be made, and read as empty";
  ASSERT_TRUE(files[3].created);
  EXPECT_EQ(files[3].written, "Ann ? Lee uploaded FILE.ZIP at 14:03:27 on 03-15-1999\r\n");
  EXPECT_FALSE(host.dos.has_file("C:\\BBS\\NODE.DAT"));
  EXPECT_FALSE(host.dos.has_file(log_name));
}

TEST(DryRun, ShowsValuesWithTheirBlanksAndControlBytes) {
  EXPECT_EQ(check::shown("C:\\BBS "), "\"C:\\BBS \"");
  EXPECT_EQ(check::shown("a\tb\"c\x7F"), "\"a\\x09b\\x22c\\x7F\"");
  // A name that spells an escape is not shown as the byte it spells.
  EXPECT_NE(check::shown("A\\x22B"), check::shown("A\"B"));
  // The backslash before x22 is itself written as \x5C, its ASCII code, which keeps this name
  // apart from one with a real quote.
  EXPECT_EQ(check::shown("A\\x22B"), "\"A\\x5Cx22B\"");
  EXPECT_EQ(check::shown("C:\\UP\\X.ZIP"), "\"C:\\UP\\X.ZIP\"");
}

// The Troubleshooting table's rows of README.md, one per line as it stands there.
std::set<std::string> readme_rows() {
  std::ifstream readme(QUIBREL_README);
  std::set<std::string> rows;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    // Any second-level heading switches the state, so the next section ends the table; a "### "
    // heading does not match and leaves it as it is.
    if (line.starts_with("## ")) in_table = line == "## Troubleshooting";
    if (in_table && line.starts_with("| ")) rows.insert(line);
  }
  return rows;
}

TEST(Troubleshooting, EveryRowQuotedStandsInTheReadmeAsQuoted) {
  std::set<std::string> rows = readme_rows();
  // The header, and a separator written with blanks, are collected too; a table without data
  // therefore gives at most two lines.
  ASSERT_GT(rows.size(), 2u) << "no Troubleshooting table in " << QUIBREL_README;
  for (const check::Row& row : check::rows()) {
    // Joins the cells with the README's exact spacing, so a changed blank fails too. The check
    // goes one way: a README row that the program does not quote passes.
    std::string line = "| " + std::string(row.symptom) + " | " + std::string(row.cause) + " | " +
                       std::string(row.fix) + " |";
    EXPECT_TRUE(rows.count(line)) << "README.md has no row\n" << line;
  }
}

}  // namespace
