// The built quibrel, run in a fresh directory holding a small host tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

// ---- The usage screen: nothing to do, or no configuration file to be had.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // When set, drive C is mapped to a directory beside the working directory, so the place the
  // program starts in has no drive letter.
  bool cwd_outside_drives = false;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages. It has to stay in the namespace of the row type, or the default printer takes over.
void PrintTo(const UsageCase& row, std::ostream* out) { *out << row.name; }

using ShowsUsage = QuibrelWith<UsageCase>;

// Usage counts as a normal ending, so the status is 0. Only the text on standard output tells it
// from a job done, and the two snapshots show that no file was made or changed.
TEST_P(ShowsUsage, PrintsTheTwelveLinesAndTouchesNothing) {
  if (GetParam().cwd_outside_drives) SKIP_UNDER_WINE("QUIBREL_DRIVES: drive letters are the system's own");
  host_tree(root());
  Options options;
  if (GetParam().cwd_outside_drives) {
    // Made before the first snapshot is taken, so that the new directory does not count as
    // something the run left behind.
    fs::create_directory(at("elsewhere"));
    options.drives = cat("C=", at("elsewhere").string());
  }
  Snapshot before = snapshot(root());
  Result result = quibrel(GetParam().args, options);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, usage_screen);
  EXPECT_EQ(snapshot(root()), before);
}

// Blanks and tabs count as no words. The configuration rows each name something that cannot be
// opened as a file, from a missing name to a pattern and a drive that has no mapping. The last row
// passes the ordinary job, so that only its drive map can bring up the usage screen.
INSTANTIATE_TEST_SUITE_P(
    e2e, ShowsUsage,
    ::testing::Values(UsageCase{"no_words", {}}, UsageCase{"blanks_and_tabs", {"  ", "\t"}},
                      UsageCase{"tab_only", {"\t"}},
                      UsageCase{"config_missing", {"nothere.cfg", "c:\\up\\file.zip"}},
                      UsageCase{"config_path_missing", {"nodir\\q.cfg", "x"}},
                      UsageCase{"config_is_a_directory", {"bbs", "x"}},
                      UsageCase{"config_name_refused", {"verylongname.txt", "x"}},
                      UsageCase{"config_pattern", {"q*.cfg", "x"}},
                      UsageCase{"config_on_unmapped_drive", {"d:q.cfg", "x"}},
                      UsageCase{"cwd_outside_every_drive", job, true}),
    row_name);

// ---- A drive map that is not what the sysop meant ends the run before anything else.

struct DriveMapCase {
  const char* name;
  // The value given to QUIBREL_DRIVES, where semicolons separate the entries.
  std::string drives;
  std::string err;  // after "quibrel: QUIBREL_DRIVES "
};
void PrintTo(const DriveMapCase& row, std::ostream* out) { *out << row.name; }

using FaultyDriveMap = QuibrelWith<DriveMapCase>;

// The message goes to standard error alone, and standard output stays empty. Both are compared
// whole, so a second line or a report in the DOS manner would fail the row.
TEST_P(FaultyDriveMap, EndsTheRunWithOneLineOnStandardError) {
  SKIP_UNDER_WINE("QUIBREL_DRIVES: drive letters are the system's own");
  host_tree(root());
  // With node.dat in place, a run that went on too far could open it and leave no trace. Its
  // absence makes such a run show in the snapshot.
  fs::remove(at("bbs/node.dat"));  // a run would create it
  Snapshot before = snapshot(root());
  Options options;
  options.cwd = root();
  options.drives = GetParam().drives;
  Result result = run(job, options);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, cat("quibrel: QUIBREL_DRIVES ", GetParam().err, "\n"));
  EXPECT_EQ(snapshot(root()), before);
}

// The part of the message shared by the rows whose entry is no pair. Each row puts the quoted
// entry in front of it.
const std::string not_a_pair = " is not LETTER=DIRECTORY, as in C=/srv/bbs;D=/mnt/files";

// "C:/nowhere" has a colon where the equals sign belongs. A variable that is set but empty is a
// fault too, unlike one that is not set, which gives C=/. For a letter given twice the message
// quotes the later entry, "C=/tmp", not the first.
INSTANTIATE_TEST_SUITE_P(
    e2e, FaultyDriveMap,
    ::testing::Values(
        DriveMapCase{"dos_path_for_a_pair", "C:/nowhere",
                     cat("entry \"C:/nowhere\"", not_a_pair)},
        DriveMapCase{"bare_directory", "/srv/bbs", cat("entry \"/srv/bbs\"", not_a_pair)},
        DriveMapCase{"empty", "",
                     "holds no drive; give LETTER=DIRECTORY entries, or unset it for C=/"},
        DriveMapCase{"letter_twice", "C=/;D=/srv;C=/tmp",
                     "entry \"C=/tmp\" maps drive C a second time"}),
    row_name);

// ---- The job: one line appended to quibrel.log.

TEST_F(e2e, ShippedExampleLogsTheUpload) {
  fs::copy(QUIBREL_EXAMPLES, root(), fs::copy_options::recursive);
  Snapshot before = snapshot(root());
  Result result = quibrel({"quibrel.cfg", "c:\\up\\file.zip"});
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  // The time in the line is held against the moments just before and after the run, since the
  // exact second cannot be known beforehand.
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
  Snapshot after = snapshot(root());
  // The log is the one permitted difference. With it taken out, the trees must match entry for
  // entry, so a changed node.dat or a stray new file still fails.
  after.erase("quibrel.log");
  EXPECT_EQ(after, before) << "the host's files are only read";
}

// The example hook, run as a host runs it: from another directory, with the upload's host
// path; the line logged, and a failure written down for the sysop (the report, the usage
// screen that quibrel ends with exit 0) with a status that tells it, never a wait for a key.
TEST_F(e2e, ExampleHookRecordsTheUploadAndKeepsFailuresForTheSysop) {
  SKIP_UNDER_WINE("the hook is a POSIX shell script");
  fs::copy(QUIBREL_EXAMPLES, root(), fs::copy_options::recursive);
  fs::create_directories(at("incoming"));
  const std::string hook = cat(QUIBREL_EXAMPLES, "/upload-hook.sh");
  // A host path with forward slashes. The program itself cuts a name only at backslashes (see
  // drive_and_slashes_kept), so a logged FILE.ZIP without directories shows that the hook took the
  // path off.
  const std::string upload = at("incoming/file.zip").string();
  // Kept apart from the options because the terminal run at the end needs the same settings, there
  // as words for env.
  const std::vector<std::string> settings = {cat("BBS_DIR=", root().string()),
                                             cat("QUIBREL_PROGRAM=", quibrel_binary())};
  Options options;
  options.cwd = at("incoming");
  options.program = hook;
  options.environment = settings;
  const fs::path failures = at("quibrel-failures.log");

  Result logged = Started({upload}, options).finish();
  EXPECT_EQ(logged.ending, "exit 0") << logged.err;
  EXPECT_EQ(logged.out, "");
  EXPECT_EQ(logged.err, "");
  // Kept to compare with after the failing runs, which must add nothing to the log.
  std::string log = read_file(at("quibrel.log"));
  EXPECT_TRUE(is_log_line(log, job_head, logged.before, logged.after));
  EXPECT_FALSE(fs::exists(failures));

  // Node 1 now has no who-is-on file, so the program ends with its File not found report and
  // status 255, which the hook passes on.
  fs::remove(at("bbs/mwork/whoson.1"));
  Result reported = Started({upload}, options).finish();
  EXPECT_EQ(reported.ending, "exit 255");
  EXPECT_EQ(reported.out, "") << "nothing for the caller's screen";
  // The record opens with the words given to quibrel and the status, then a blank line and the
  // report as printed. The address is part of the expected text, so a change to the step's address
  // has to be made here as well.
  const std::string report =
      "quibrel.cfg file.zip: exit 255\n\nFile not found in line No line number in module "
      "QUIBREL  at address 1F4E:0030\n";
  EXPECT_NE(reported.err.find(report), std::string::npos) << reported.err;
  EXPECT_NE(read_file(failures).find(report), std::string::npos);
  EXPECT_EQ(read_file(at("quibrel.log")), log);

  // The hook's second word names the configuration. The program answers a missing one with the
  // usage screen and exit 0, which the host would take for success, so the hook has to turn it
  // into status 1.
  Result usage = Started({upload, "nothere.cfg"}, options).finish();
  EXPECT_EQ(usage.ending, "exit 1") << "the usage screen is a failure to the host";
  EXPECT_NE(read_file(failures).find("nothere.cfg file.zip: exit 1\n"), std::string::npos);
  EXPECT_NE(read_file(failures).find("\nUsage:\n"), std::string::npos);

  // On the host's terminal: the report waits for no key.
  std::vector<std::string> env = {"/usr/bin/env"};
  // The words become env BBS_DIR=... QUIBREL_PROGRAM=... followed by the hook: env sets the
  // variables and then runs what follows them.
  env.insert(env.end(), settings.begin(), settings.end());
  Terminal door({upload}, at("incoming"), std::nullopt, Terminal::In::terminal, std::nullopt,
                Terminal::Job::alone, env, hook);
  // No key is sent in this test, so a prompt would hold the program past the five seconds and the
  // ending would not be exit 255.
  EXPECT_EQ(door.wait_end(5s), "exit 255") << door.output();
  EXPECT_EQ(read_file(at("quibrel.log")), log);
}

TEST_F(e2e, LogLineLongerThanTheChannelBufferIsWrittenWhole) {
  host_tree(root());
  // "Guest uploaded " is 15 bytes, the name 100 and the time and date with their line end 28, so
  // the line comes to 143 bytes.
  std::string name(100, 'A');
  Result result = quibrel({"q.cfg", cat("c:\\up\\", name)});
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), cat("Guest uploaded ", name), result.before,
                          result.after));
}

struct UploadWordCase {
  const char* name;
  std::vector<std::string> args;
  // The log line up to the time: caller, " uploaded " and the name as logged.
  std::string_view head;
};
void PrintTo(const UploadWordCase& row, std::ostream* out) { *out << row.name; }

using UploadWord = QuibrelWith<UploadWordCase>;

// The name is the second word after its last backslash, in capitals. A word that is missing or
// ends in a backslash gives an empty name, and the line is logged all the same.
TEST_P(UploadWord, LogsTheNameAfterTheLastBackslash) {
  // The rows that Wine cannot run are picked by name, so renaming one of them means changing it
  // here too.
  std::string_view row = GetParam().name;
  if (row == "bytes_above_7f_kept") SKIP_UNDER_WINE("the tail comes in the OEM code page");
  if (row == "blank_inside_an_argument_splits") SKIP_UNDER_WINE("the tail keeps the quotes");
  host_tree(root());
  Result result = quibrel(GetParam().args);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      is_log_line(read_file(at("quibrel.log")), GetParam().head, result.before, result.after));
}

// Only ASCII letters are raised: in the row with bytes above 7F the t becomes T while C3 A9 stays
// as it is. The arguments are read as one command tail split at blanks, so the single argument "my
// file.zip" gives MY as the second word and file.zip as an ignored third.
INSTANTIATE_TEST_SUITE_P(
    e2e, UploadWord,
    ::testing::Values(
        UploadWordCase{"no_second_word", {"q.cfg"}, "Guest uploaded "},
        UploadWordCase{"ends_in_backslash", {"q.cfg", "c:\\up\\"}, "Guest uploaded "},
        UploadWordCase{
            "drive_and_slashes_kept", {"q.cfg", "a:/up/file.zip"}, "Guest uploaded A:/UP/FILE.ZIP"},
        UploadWordCase{"bytes_above_7f_kept",
                       {"q.cfg", "c:\\up\\\xC3\xA9t\xC3\xA9.zip"},
                       "Guest uploaded \xC3\xA9T\xC3\xA9.ZIP"},
        UploadWordCase{
            "blank_inside_an_argument_splits", {"q.cfg", "my file.zip"}, "Guest uploaded MY"},
        UploadWordCase{"words_past_the_second_ignored",
                       {"q.cfg", "c:\\up\\\\file.zip", "three", "four", "five", "six", "seven"},
                       job_head}),
    row_name);

// ---- The node number and the who-is-on file it leads to.

struct NodeCase {
  const char* name;
  // The whole content of node.dat, which may be shorter than one record or longer.
  std::string node_dat;
  // The first line of the who-is-on file that should be chosen. "N" and the node number in its
  // name tell which file was read.
  std::string_view caller;
};
void PrintTo(const NodeCase& row, std::ostream* out) { *out << row.name; }

// A 256-byte record, zero but for the node number, which takes bytes 95 and 96 with the low byte
// first: 0x60 and 0x01 make 0x0160, which is 352.
std::string record_with(unsigned char low, unsigned char high) {
  std::string record(256, '\0');
  record[95] = static_cast<char>(low);
  record[96] = static_cast<char>(high);
  return record;
}

using NodeNumber = QuibrelWith<NodeCase>;

// The number from node.dat becomes the extension of whoson, cut to three characters. With a file
// in place for the right answer and for likely wrong ones, a misreading shows as another caller in
// the log and not just as a missing file.
TEST_P(NodeNumber, PicksTheWhoIsOnFile) {
  host_tree(root());
  put("bbs/node.dat", GetParam().node_dat);
  // Each file names itself; whoson.245 is what a high-byte-first read of 60 01 would reach,
  // whoson.1234 what a lookup preferring the 8-and-3 form over the exact name would.
  for (std::string_view node : {"0", "1", "7", "123", "1234", "352", "245", "-1", "-32"})
    put(cat("bbs/mwork/whoson.", node), cat("N", node, "\r\n"));
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")),
                          cat(GetParam().caller, " uploaded FILE.ZIP"), result.before,
                          result.after));
  // node.dat is only read. A short record must not be filled up on disk, even though its missing
  // bytes count as zero.
  EXPECT_EQ(read_file(at("bbs/node.dat")), GetParam().node_dat);
}

// The number is a signed 16-bit word: FF FF is -1, and 00 80 is -32768, whose first three
// characters are "-32". A file of 96 bytes has only the low byte, 7, and the high byte counts as
// zero. With 95 bytes both are missing, which gives node 0 although the bytes present are FF.
INSTANTIATE_TEST_SUITE_P(
    e2e, NodeNumber,
    ::testing::Values(NodeCase{"node_1", node_record(1), "N1"},
                      NodeCase{"low_byte_first_352", record_with(0x60, 0x01), "N352"},
                      NodeCase{"minus_1", record_with(0xFF, 0xFF), "N-1"},
                      NodeCase{"1234_cut_to_three_digits", node_record(1234), "N123"},
                      NodeCase{"minus_32768_cut_to_three", record_with(0x00, 0x80), "N-32"},
                      NodeCase{"96_bytes_only_byte_95", cat(std::string(95, '\xFF'), "\x07"), "N7"},
                      NodeCase{"95_bytes_zero_filled", std::string(95, '\xFF'), "N0"},
                      NodeCase{"second_record_not_read", cat(node_record(1), node_record(7)),
                               "N1"}),
    row_name);

// The open that creates node.dat leaves it empty, and reading a record from an empty file gives
// zero bytes, hence whoson.0.
TEST_F(e2e, MissingNodeDatIsCreatedEmptyAndNodeZeroRead) {
  host_tree(root());
  fs::remove(at("bbs/node.dat"));
  put("bbs/mwork/whoson.0", "Zero\r\n");
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), "Zero uploaded FILE.ZIP", result.before,
                          result.after));
  // Listing the directory checks the spelling of the new name as the host sees it, in lower case,
  // and that nothing else was left beside it.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(at("bbs"))) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"mwork", "node.dat"}));
  EXPECT_TRUE(fs::is_regular_file(at("bbs/node.dat")));
  EXPECT_EQ(read_file(at("bbs/node.dat")), "");
}

struct CallerCase {
  const char* name;
  std::string who_is_on;
  // The caller as logged, which may be empty; the line then begins with the blank before
  // "uploaded".
  std::string caller;
};
void PrintTo(const CallerCase& row, std::ostream* out) { *out << row.name; }

using CallerName = QuibrelWith<CallerCase>;

// The line is cut to 30 characters first and trimmed afterwards. In blank_at_30_trimmed the cut
// leaves "Mary Jones" and 20 of the 25 blanks, which the trim removes. In the other order "tail"
// would shield the blanks from the trim, and 20 of them would reach the log.
TEST_P(CallerName, IsTheFirstLineCutAndTrimmed) {
  host_tree(root());
  put("bbs/mwork/whoson.1", GetParam().who_is_on);
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")),
                          cat(GetParam().caller, " uploaded FILE.ZIP"), result.before,
                          result.after));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, CallerName,
    ::testing::Values(CallerCase{"blanks_trimmed", "  JOHN SMITH   \r\nNext\r\n", "JOHN SMITH"},
                      CallerCase{"cut_to_30", cat(std::string(300, 'X'), "\r\n"),
                                 std::string(30, 'X')},
                      CallerCase{"blank_at_30_trimmed",
                                 cat("Mary Jones", std::string(25, ' '), "tail\r\n"), "Mary Jones"},
                      CallerCase{"a_line_feed_ends_it", "Bob\nSmith\n", "Bob"},
                      CallerCase{"empty_first_line", "\r\nGuest\r\n", ""}),
    row_name);

// ---- Where the configuration lines lead.

struct DirectoryCase {
  const char* name;
  std::string config;  // {root} stands for the sandbox's host path
  // Paths below the sandbox and the bytes to put there. They are the only files of the row besides
  // q.cfg.
  std::vector<std::pair<std::string, std::string>> files;
  std::string cwd;               // below the sandbox; q.cfg and the log lie there
  // Null leaves the drive map unset. Such rows run under Wine too, while the others are skipped
  // there.
  const char* drives = nullptr;  // QUIBREL_DRIVES, {root} again the sandbox
};
void PrintTo(const DirectoryCase& row, std::ostream* out) { *out << row.name; }

using ConfigDirectory = QuibrelWith<DirectoryCase>;

// The tree is built from the row alone, without host_tree, so Guest can be found only along the
// path that the row describes. The first configuration line leads to node.dat, the second to the
// directory that holds mwork.
TEST_P(ConfigDirectory, LeadsToNodeDatAndTheCaller) {
  const DirectoryCase& row = GetParam();

  if (row.drives) SKIP_UNDER_WINE("QUIBREL_DRIVES: drive letters are the system's own");
  for (const auto& [name, bytes] : row.files) put(name, bytes);
  // This also creates the working directory, which in rows such as dos_drive_and_path no other
  // file brings into being, so it has to come before the run.
  put(cat(row.cwd, "/q.cfg"), replace_all(row.config, "{root}", root().string()));
  Options options;
  options.cwd = at(row.cwd);
  if (row.drives) options.drives = replace_all(row.drives, "{root}", root().string());
  Result result = quibrel(job, options);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  // The log belongs in the working directory, wherever the two configuration lines point.
  EXPECT_TRUE(is_log_line(read_file(at(cat(row.cwd, "/quibrel.log"))), job_head, result.before,
                          result.after));
}

// Names node 1, so the rows that use it need a whoson.1.
const std::string node_1 = node_record(1);

// Names match the host's whatever their case, and either slash separates directories. "C:bbs"
// starts from the working directory on C, while "D:" is the root of D, where the program has not
// moved. The last line needs no line end, and lines past the second are ignored. Files that say
// Wrong stand where a mistaken lookup would arrive.
INSTANTIATE_TEST_SUITE_P(
    e2e, ConfigDirectory,
    ::testing::Values(
        DirectoryCase{
            "long_host_name",
            "longdirname\r\nlongdirname\r\n",
            {{"longdirname/node.dat", node_1}, {"longdirname/mwork/whoson.1", "Guest\r\n"}},
            "."},
        // An empty extension is none: "bbs." is bbs.
        DirectoryCase{"names_with_an_empty_extension",
                      "bbs.\r\nbbs.\r\n",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      "."},
        DirectoryCase{"upper_case_host_names",
                      "bbs\r\nbbs\r\n",
                      {{"BBS/NODE.DAT", node_1}, {"BBS/MWork/WHOSON.1", "Guest\r\n"}},
                      "."},
        DirectoryCase{"dos_drive_and_path",
                      "C:\\BBS\r\nc:\\bbs\\\r\n",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      "work",
                      "C={root}"},
        // The root of drive C, not the working directory, whose node.dat leads elsewhere.
        DirectoryCase{"empty_lines_are_the_drive_root",
                      "\r\n\r\n",
                      {{"node.dat", node_1},
                       {"mwork/whoson.1", "Guest\r\n"},
                       {"work/node.dat", node_record(2)},
                       {"mwork/whoson.2", "Wrong\r\n"}},
                      "work",
                      "C={root}"},
        DirectoryCase{"drive_letter_without_a_path",
                      "C:bbs\r\nc:bbs\r\n",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      ".",
                      "C={root}"},
        DirectoryCase{"root_of_another_drive",
                      "D:\r\nd:\\\r\n",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      ".",
                      "C={root};D={root}/bbs"},
        // A sibling with the same 8-and-3 form, first in byte order, must not stand in for it.
        DirectoryCase{"long_working_directory_beside_a_look_alike",
                      "bbs\r\nbbs\r\n",
                      {{"longdirnamea/q.cfg", "bbs\r\nbbs\r\n"},
                       {"longdirnamea/bbs/node.dat", node_1},
                       {"longdirnamea/bbs/mwork/whoson.1", "Wrong\r\n"},
                       {"longdirnamez/bbs/node.dat", node_1},
                       {"longdirnamez/bbs/mwork/whoson.1", "Guest\r\n"}},
                      "longdirnamez"},
        DirectoryCase{"relative_to_the_working_directory",
                      "..\\bbs\r\n../bbs\r\nthird line, never read\r\n",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      "work"},
        DirectoryCase{"absolute_host_path_on_the_default_drive",
                      "{root}/bbs\r\n{root}/bbs",
                      {{"bbs/node.dat", node_1}, {"bbs/mwork/whoson.1", "Guest\r\n"}},
                      "."},
        DirectoryCase{"node_dir_and_work_root_apart",
                      "nodes\r\nhome\r\n",
                      {{"nodes/node.dat", node_1},
                       {"nodes/mwork/whoson.1", "Wrong\r\n"},
                       {"home/mwork/whoson.1", "Guest\r\n"}},
                      "."}),
    row_name);

// A directory that may be passed through but not listed gives the names a direct open finds.
TEST_F(e2e, DirectoryThatMayNotBeListedStillGivesItsFiles) {
  SKIP_UNDER_WINE("file modes of directories");
  const fs::path hidden = at("hidden");
  write_file(hidden / "bbs/node.dat", node_record(1));
  write_file(hidden / "bbs/mwork/whoson.1", "Guest\r\n");
  write_file(hidden / "q.cfg", cat((hidden / "bbs").string(), "\r\n", (hidden / "bbs").string(), "\r\n"));
  fs::create_directories(at("work"));
  // The run may have another user than the test, and it has to create its log here.
  fs::permissions(at("work"), fs::perms::all);
  // Mode 0711: other users can open a file whose name they know, but reading the directory's list
  // of names is refused to them.
  constexpr auto pass_only = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  // Done after the files are written. The sandbox itself is included, since each directory on the
  // way down to q.cfg takes part in the lookup.
  for (const fs::path& directory : {root(), hidden, hidden / "bbs", hidden / "bbs/mwork"})
    fs::permissions(directory, pass_only);
  Options options;
  options.cwd = at("work");
  if (geteuid() == 0) options.user = 65534;  // root lists anything: run as nobody
  Result result = quibrel({(hidden / "q.cfg").string(), "c:\\up\\file.zip"}, options);
  EXPECT_EQ(result.ending, "exit 0") << result.out;
  EXPECT_TRUE(is_log_line(read_file(at("work/quibrel.log")), job_head, result.before, result.after));
}

// ---- Appending to an existing log.

struct AppendCase {
  const char* name;
  std::string log;
  // Equal to the size of the old log for a plain append, or less when a Ctrl+Z marks an earlier
  // end.
  size_t offset;  // where the new line begins
};
void PrintTo(const AppendCase& row, std::ostream* out) { *out << row.name; }

// Filler of the given size with an end-of-file mark (1A) at each listed offset. The offsets must
// lie below the size, since they are not checked.
std::string filled_with_ctrl_z(size_t size, std::vector<size_t> at) {
  std::string bytes(size, 'x');
  for (size_t offset : at) bytes[offset] = '\x1A';
  return bytes;
}

using LogAppend = QuibrelWith<AppendCase>;

// The new line overwrites from the offset on and the file is not cut off behind it. What should be
// there is therefore three pieces: the old start, the new line and whatever of the old log lies
// beyond the line.
TEST_P(LogAppend, PlacesTheLineAndKeepsTheOldBytes) {
  const AppendCase& row = GetParam();
  host_tree(root());
  put("quibrel.log", row.log);
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  std::string log = read_file(at("quibrel.log"));
  // The 28 bytes are " at 01:02:03 on 01-02-2003" and the line end, so the line for the usual job
  // has 23 + 28 = 51 bytes.
  size_t line_size = job_head.size() + 28;
  // Old bytes that the line does not reach. With 300 bytes and offset 200 the line fills 200 to
  // 250, and the 49 bytes from 251 stay. The comparison also keeps substr from throwing when the
  // line ends past the old log.
  std::string tail =
      row.offset + line_size < row.log.size() ? row.log.substr(row.offset + line_size) : "";
  // Stops the test on a wrong size, because the pieces below are cut at offsets that a short log
  // would not have.
  ASSERT_EQ(log.size(), row.offset + line_size + tail.size()) << ::testing::PrintToString(log);
  EXPECT_EQ(log.substr(0, row.offset), row.log.substr(0, row.offset));
  EXPECT_TRUE(
      is_log_line(log.substr(row.offset, line_size), job_head, result.before, result.after));
  EXPECT_EQ(log.substr(row.offset + line_size), tail);
}

// A complete earlier line, which the lock, upper-case and read-only tests use as well.
const std::string earlier = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";

// A Ctrl+Z counts only within the last 128 bytes. Of 1000 bytes these begin at 872, so a mark at
// 500 is plain data and the line goes to the end, while of 900 and 950 the first one is taken. The
// 51 bytes written at 900 reach just as far as the second mark.
INSTANTIATE_TEST_SUITE_P(
    e2e, LogAppend,
    ::testing::Values(
        AppendCase{"empty", "", 0},
        AppendCase{"lines_kept", cat(earlier, earlier), 2 * earlier.size()},
        AppendCase{"final_ctrl_z_replaced", cat(earlier, "\x1A"), earlier.size()},
        AppendCase{"no_final_line_end", "Old", 3},
        AppendCase{"ctrl_z_before_last_128_bytes", filled_with_ctrl_z(1000, {500}), 1000},
        AppendCase{"first_ctrl_z_in_last_128", filled_with_ctrl_z(1000, {900, 950}), 900},
        AppendCase{"old_bytes_after_ctrl_z_stay", filled_with_ctrl_z(300, {200}), 200},
        AppendCase{"large", std::string(100000, 'x'), 100000}),
    row_name);

// The existing name is found whatever its case. On a host that tells case apart, a plain open of
// the lower-case name would start a second log beside it.
TEST_F(e2e, LogNamedInUpperCaseIsAppendedTo) {
  host_tree(root());
  put("QUIBREL.LOG", earlier);
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_FALSE(fs::exists(at("quibrel.log")));
  std::string log = read_file(at("QUIBREL.LOG"));
  EXPECT_TRUE(log.starts_with(earlier));
  EXPECT_TRUE(is_log_line(log.substr(earlier.size()), job_head, result.before, result.after));
}

TEST_F(e2e, LogLockedByAnotherNodeIsWaitedFor) {
  SKIP_UNDER_WINE("a POSIX record lock; windows_test.cc holds the log from Windows");
  host_tree(root());
  // Taken before the program starts, so its first try at the log meets the lock.
  LockedLog other(at("quibrel.log"));
  std::thread holder([&] {
    std::this_thread::sleep_for(3s);
    other.write_and_release(earlier);
  });
  // Runs while the holder sleeps, so the program has to keep trying for some three seconds before
  // it gets the log.
  Result result = quibrel(job);
  // Joined before the first check, since destroying a thread that is still joinable ends the whole
  // test program.
  holder.join();
  EXPECT_EQ(result.ending, "exit 0");
  std::string log = read_file(at("quibrel.log"));
  // The other node writes while the program waits, so the end of the log has to be looked for
  // after the lock is gone. An end found earlier would put the new line over this one.
  EXPECT_TRUE(log.starts_with(earlier)) << ::testing::PrintToString(log);
  // The check above does not stop the test, and substr throws when it starts past the end, so a
  // log that came out too short is cut at its own size.
  EXPECT_TRUE(is_log_line(log.substr(std::min(log.size(), earlier.size())), job_head, result.before,
                          result.after));
}

TEST_F(e2e, LogLockedThroughoutIsRefused) {
  SKIP_UNDER_WINE("a POSIX record lock; windows_test.cc holds the log from Windows");
  host_tree(root());
  put("quibrel.log", earlier);
  // Never released by hand: the lock lasts until this object goes out of scope, after the check
  // below.
  LockedLog other(at("quibrel.log"));
  expect_held_log_refused();
}

// The configuration file under other names that DOS gives it: with an empty extension
// ("q." is q), or the printer that QUIBREL_LPT1 makes a file, which is read from its start.
TEST_F(e2e, ConfigurationByANameWithAnEmptyExtension) {
  host_tree(root());
  // Renamed, not copied, so q.cfg cannot answer in its place.
  fs::rename(at("q.cfg"), at("q"));
  Result result = quibrel({"q.", "c:\\up\\file.zip"});
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
}

TEST_F(e2e, ConfigurationThroughAPrinterThatIsAFile) {
  host_tree(root());
  fs::rename(at("q.cfg"), at("printer.txt"));
  Options options;
  // The first printer, which DOS also calls PRN, becomes this file in the working directory.
  options.environment = {"QUIBREL_LPT1=printer.txt"};
  Result result = quibrel({"prn", "c:\\up\\file.zip"}, options);
  EXPECT_EQ(result.ending, "exit 0");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
  // Opening the printer for reading must neither empty the file nor append to it.
  EXPECT_EQ(read_file(at("printer.txt")), "bbs\r\nbbs\r\n");
}

// The read-only attribute binds root too, on every host: the DOS layer refuses the write
// open itself, also where the host would let it through (Wine run by root).
TEST_F(e2e, ReadOnlyLogIsRefusedAndKept) {
  host_tree(root());
  // The closing Ctrl+Z is where the new line would go, so the comparison of snapshots also shows
  // that the mark was not overwritten.
  put("quibrel.log", cat(earlier, "\x1A"));
  fs::permissions(at("quibrel.log"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Snapshot before = snapshot(root());
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, "Path/File access error"));
  EXPECT_EQ(snapshot(root()), before);
}

// ---- Untrapped errors: the report, exit 255, and no file written.

// A symbolic link to `target` where `path` was.
void link_in_place_of(const fs::path& path, const fs::path& target) {
  // Removing a path that does not exist is no error, which lets the rows for quibrel.log use this
  // before there is a log. A relative target counts from the link's own directory: "gone.dat"
  // means bbs/gone.dat, and "node.dat" makes the link name itself.
  fs::remove(path);
  fs::create_symlink(target, path);
}

// A Unix socket where `path` was, its listener gone.
void socket_in_place_of(const fs::path& path) {
  fs::remove(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = path.string();
  // A socket address has room for only a short path. The strict comparison leaves one byte for the
  // closing zero, which copy does not write but the zeroed structure already holds.
  ASSERT_LT(name.size(), sizeof address.sun_path);
  name.copy(address.sun_path, name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // It is bind that creates the file. Closing the descriptor leaves the name in place with nobody
  // to answer.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

struct FailureCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the root
  // as an argument.
  void (*setup)(const fs::path& root);  // changes the usual host tree
  // The error text that the report must carry.
  std::string_view text;
};
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// Each row spoils one step of an otherwise good run. A missing file and a missing directory on the
// way to it give different texts. Bare line feeds do not give the configuration its two lines,
// although one does end the caller's name. address_of looks rows up by name, so a renamed row has
// to be changed there too.
const FailureCase failures[] = {
    {"empty_config", [](const fs::path& r) { write_file(r / "q.cfg", ""); },
     "Input past end of file"},
    {"one_line_config", [](const fs::path& r) { write_file(r / "q.cfg", "bbs\r\n"); },
     "Input past end of file"},
    {"line_feed_lines_config", [](const fs::path& r) { write_file(r / "q.cfg", "bbs\nbbs\n"); },
     "Input past end of file"},
    {"who_is_on_missing", [](const fs::path& r) { fs::remove(r / "bbs/mwork/whoson.1"); },
     "File not found"},
    {"who_is_on_directory_missing", [](const fs::path& r) { fs::remove_all(r / "bbs/mwork"); },
     "Path not found"},
    {"who_is_on_empty", [](const fs::path& r) { write_file(r / "bbs/mwork/whoson.1", ""); },
     "Input past end of file"},
    {"who_is_on_begins_with_ctrl_z",
     [](const fs::path& r) { write_file(r / "bbs/mwork/whoson.1", "\x1AGuest\r\n"); },
     "Input past end of file"},
    {"who_is_on_is_a_directory",
     [](const fs::path& r) {
       // The file has to go first, since create_directory fails where a file already has the name.
       fs::remove(r / "bbs/mwork/whoson.1");
       fs::create_directory(r / "bbs/mwork/whoson.1");
     },
     "Path/File access error"},
    {"node_dat_is_a_directory",
     [](const fs::path& r) {
       fs::remove(r / "bbs/node.dat");
       fs::create_directory(r / "bbs/node.dat");
     },
     "Path/File access error"},
    {"node_dir_is_a_file", [](const fs::path& r) { write_file(r / "q.cfg", "q.cfg\r\nbbs\r\n"); },
     "Path not found"},
    {"log_is_a_directory", [](const fs::path& r) { fs::create_directory(r / "quibrel.log"); },
     "Path/File access error"},
    {"node_dir_missing", [](const fs::path& r) { write_file(r / "q.cfg", "nodir\r\nbbs\r\n"); },
     "Path not found"},
    {"node_dir_name_refused",
     [](const fs::path& r) { write_file(r / "q.cfg", "verylongname.txt\r\nbbs\r\n"); },
     "Bad file name"},
    {"who_is_on_path_refused",
     [](const fs::path& r) { write_file(r / "q.cfg", "bbs\r\nbbs\\a;b\r\n"); }, "Bad file name"},
    // Only a missing node.dat is created, never a file that a link names.
    {"node_dat_links_to_nothing",
     [](const fs::path& r) { link_in_place_of(r / "bbs/node.dat", "gone.dat"); }, "File not found"},
    {"node_dat_links_into_a_missing_directory",
     [](const fs::path& r) { link_in_place_of(r / "bbs/node.dat", "gone/node.dat"); },
     "File not found"},
    {"log_links_to_nothing",
     [](const fs::path& r) { link_in_place_of(r / "quibrel.log", "gone.log"); }, "File not found"},
    {"node_dat_links_in_a_loop",
     [](const fs::path& r) { link_in_place_of(r / "bbs/node.dat", "node.dat"); }, "Path not found"},
    {"who_is_on_links_in_a_loop",
     [](const fs::path& r) { link_in_place_of(r / "bbs/mwork/whoson.1", "whoson.1"); },
     "Path not found"},
    {"log_links_in_a_loop",
     [](const fs::path& r) {
       // Two links that name each other, so the loop is longer than a link to itself. Neither path
       // exists beforehand.
       link_in_place_of(r / "quibrel.log", "other.log");
       link_in_place_of(r / "other.log", "quibrel.log");
     },
     "Path not found"},
    // Nobody at the other end, as with a FIFO that nobody reads.
    {"node_dat_is_a_socket", [](const fs::path& r) { socket_in_place_of(r / "bbs/node.dat"); },
     "Device timeout"},
    {"who_is_on_is_a_socket",
     [](const fs::path& r) { socket_in_place_of(r / "bbs/mwork/whoson.1"); }, "Device timeout"},
    {"log_is_a_socket", [](const fs::path& r) { socket_in_place_of(r / "quibrel.log"); },
     "Device timeout"},
};

using Failure = QuibrelWith<FailureCase>;

// The snapshot is taken after the setup and so includes the damage. Equal snapshots then mean that
// no log was begun and that no target of a dangling link was created, even where the failure comes
// late in the run.
TEST_P(Failure, ReportsAndWritesNothing) {
  host_tree(root());
  GetParam().setup(root());
  Snapshot before = snapshot(root());
  Result result = quibrel(job);
  EXPECT_EQ(result.ending, "exit 255");
  EXPECT_TRUE(is_report(result.out, GetParam().text));
  EXPECT_EQ(snapshot(root()), before);
}

INSTANTIATE_TEST_SUITE_P(e2e, Failure, ::testing::ValuesIn(failures), row_name);

// The address of a row's report, run in a sandbox of its own.
std::string address_of(std::string_view name) {
  for (const FailureCase& row : failures) {
    if (row.name != name) continue;
    // A fresh tree for each call, so that one row's damage does not reach the next and the same
    // row can be run twice in one test.
    TempDir sandbox;
    host_tree(sandbox.path());
    row.setup(sandbox.path());
    Options options;
    options.cwd = sandbox.path();
    Result result = run(job, options);
    std::string address;
    // On a match the address is also copied out. Without one the test is marked as failed and the
    // run goes on with whatever the string holds.
    EXPECT_TRUE(is_report(result.out, row.text, &address)) << name;
    return address;
  }
  // Reached only when no row has the name, so a misspelt or renamed row fails the test instead of
  // comparing empty addresses.
  ADD_FAILURE() << "no row " << name;
  return "";
}

// Two runs in different sandboxes must give one address, so it cannot depend on the path.
// Different steps must differ even when the text is the same: empty_config and one_line_config
// both report Input past end of file, but for different lines.
TEST_F(e2e, ReportAddressIsStableForAStepAndDiffersBetweenSteps) {
  EXPECT_EQ(address_of("who_is_on_missing"), address_of("who_is_on_missing"));
  std::map<std::string, std::string> steps;
  for (std::string_view name : {"empty_config", "one_line_config", "node_dir_missing",
                                "who_is_on_missing", "who_is_on_empty", "log_is_a_directory"}) {
    std::string address = address_of(name);
    // The map goes from address to the row that first had it. When the address is already there,
    // emplace inserts nothing and returns the earlier entry, which lets the message name both
    // rows.
    auto [other, fresh] = steps.emplace(address, name);
    EXPECT_TRUE(fresh) << name << " and " << other->second << " share " << address;
  }
}

// ---- Standard output that nobody reads.

enum class Run { usage, job, failure };

struct OutputCase {
  const char* name;
  Output output;
  // The usage screen, the ordinary job, or a job that fails because whoson.1 has been removed.
  Run what;
  const char* ending;
};
void PrintTo(const OutputCase& row, std::ostream* out) { *out << row.name; }

using LostOutput = QuibrelWith<OutputCase>;

// A lost output must change neither the status nor the files. A program killed for writing to a
// closed pipe would have an ending other than the one in the row.
TEST_P(LostOutput, EndsNormallyAndWritesOnlyTheLog) {
  const OutputCase& row = GetParam();
  host_tree(root());
  if (row.what == Run::failure) fs::remove(at("bbs/mwork/whoson.1"));
  Snapshot before = snapshot(root());
  Options options;
  options.output = row.output;
  // No words at all bring up the usage screen; the two other kinds run the same job, and only the
  // tree differs.
  Result result = quibrel(row.what == Run::usage ? std::vector<std::string>{} : job, options);
  EXPECT_EQ(result.ending, row.ending);
  Snapshot after = snapshot(root());
  // Only the job may leave a log. For the other kinds the entry is not erased, so a log written by
  // mistake fails the comparison below.
  if (row.what == Run::job) {
    EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, result.before, result.after));
    after.erase("quibrel.log");
  }
  EXPECT_EQ(after, before);
}

// Each status is the one the same run has when its output is read. The closed rows start without
// descriptor 1, and POSIX gives an opened file the lowest free number, so without care the first
// file opened would receive what is meant for the screen.
INSTANTIATE_TEST_SUITE_P(
    e2e, LostOutput,
    ::testing::Values(
        OutputCase{"closed_pipe_usage", Output::closed_pipe, Run::usage, "exit 0"},
        OutputCase{"closed_pipe_report", Output::closed_pipe, Run::failure, "exit 255"},
        OutputCase{"null_device_report", Output::null_device, Run::failure, "exit 255"},
        // A closed handle 1 must not become the log's.
        OutputCase{"closed_usage", Output::closed, Run::usage, "exit 0"},
        OutputCase{"closed_job", Output::closed, Run::job, "exit 0"},
        OutputCase{"closed_report", Output::closed, Run::failure, "exit 255"}),
    row_name);

// ---- On a terminal.

TEST_F(e2e, TerminalShowsUsageWithoutPrompt) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  // No configuration is needed here: without words the program does not get as far as looking for
  // one.
  Terminal terminal({}, root(), std::nullopt);
  // Ending without a key being sent shows that the usage screen, unlike a report, does not wait.
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), usage_screen);
}

TEST_F(e2e, TerminalJobWritesNothingOnScreen) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  host_tree(root());
  // Taken by hand, because a terminal run does not return a Result with the times around it.
  time_t before = time(nullptr);
  Terminal terminal(job, root(), std::nullopt);
  EXPECT_EQ(terminal.wait_end(5s), "exit 0");
  EXPECT_EQ(terminal.output(), "");
  EXPECT_TRUE(is_log_line(read_file(at("quibrel.log")), job_head, before, time(nullptr)));
}

TEST_F(e2e, TerminalReportWaitsForOneKey) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal terminal(job, root(), std::nullopt);
  // Has to stop the test on failure: the next line takes the prompt's length off the output, which
  // would wrap around if less had come.
  ASSERT_TRUE(terminal.read_until(key_prompt, 5s)) << ::testing::PrintToString(terminal.output());
  std::string report = terminal.output().substr(0, terminal.output().size() - key_prompt.size());
  EXPECT_TRUE(is_report(report, "File not found"));
  // Time for a program that does not wait to end, as it would otherwise still count as running.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(terminal.running()) << "it waits for a key";
  terminal.signal(SIGINT);  // the interrupt key plays Ctrl+Break, which the ending ignores
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(terminal.running()) << "a break does not cut the prompt short";
  terminal.send("x");
  EXPECT_EQ(terminal.wait_end(5s), "exit 255");
  // After the prompt only a line end may follow, so neither the x nor any trace of the interrupt
  // appears on the screen.
  EXPECT_EQ(terminal.output(), cat(report, key_prompt, "\r\n")) << "the key is not echoed";
  termios mode = terminal.mode();
  // Reading one key without echo needs both flags off, so both must be on again after the program
  // has ended. Otherwise the caller's next program would get a terminal without echo and line
  // editing.
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON))
      << "the terminal's mode is given back";
}

// The key sent early waits in the terminal's input queue. The program has to empty that queue
// before it reads, or the report would be gone before anybody saw it.
TEST_F(e2e, TerminalPromptDiscardsKeysTypedAhead) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal terminal(job, root(), std::nullopt);
  terminal.send("a");  // before the program has even started
  ASSERT_TRUE(terminal.read_until(key_prompt, 5s)) << ::testing::PrintToString(terminal.output());
  // Long enough for a leftover key to end the program if it were still in the queue.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(terminal.running()) << "the key typed ahead does not answer the prompt";
  terminal.send("x");
  EXPECT_EQ(terminal.wait_end(5s), "exit 255");
}

// The wait needs a keyboard as well as a screen. With input from the null device the report still
// goes to the terminal, and the comparison takes the whole output, so a prompt behind it would
// show.
TEST_F(e2e, TerminalWithInputRedirectedDoesNotPrompt) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal terminal(job, root(), std::nullopt, Terminal::In::null_device);
  EXPECT_EQ(terminal.wait_end(5s), "exit 255");
  EXPECT_TRUE(is_report(terminal.output(), "File not found"));
}

// The opposite case: there is a keyboard, but the report goes to a file. A prompt there would hold
// up a caller who has nothing on the screen to answer.
TEST_F(e2e, TerminalWithOutputRedirectedDoesNotPrompt) {
  SKIP_UNDER_WINE("Wine's console draws with escape sequences of its own; see windows_test.cc");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  // A directory of its own, so that the captured output does not lie in the program's working
  // directory.
  TempDir capture;
  Terminal terminal(job, root(), std::nullopt, Terminal::In::terminal, capture.path() / "out");
  EXPECT_EQ(terminal.wait_end(5s), "exit 255");
  // Neither the report nor the prompt may find its way to the terminal when standard output leads
  // elsewhere.
  EXPECT_EQ(terminal.output(), "");
  EXPECT_TRUE(is_report(read_file(capture.path() / "out"), "File not found"));
}

}  // namespace
}  // namespace quibrel_e2e
