// quibrel-check on the example tree and on a tree with each fault of README.md's
// Troubleshooting table: it writes nothing (the tree byte for byte as before; strace sees no
// create, write, lock, truncation, removal or touch), and its verdict is what quibrel then
// does: the exit code, the output byte for byte, the line, the row that explains it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "check_support.h"

namespace quibrel_e2e {
namespace {

// Holds quibrel-check to two promises: it changes nothing, and it foresees what quibrel then does.
// For each row of `cases` the test builds a host tree, brings in the row's fault, runs
// quibrel-check under strace, and then runs quibrel itself on the same tree. The check goes first
// because quibrel may write to the log or make files. Helpers take the printed report apart, so
// that its exit code, output, log line and quoted rows can be compared with the real run. Three
// further tests cover the usage and version texts, a terminal and a read-only mount.
const std::string earlier = "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n";

// ---- The faults.

// The line a lock file holds: the owner's process id, its start, host name and boot id; the
// start, host and boot this process's.
std::string owner_line(pid_t pid) {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // The second field, the program's name in parentheses, may itself hold blanks and parentheses.
  // Counting therefore starts after the last ")" and the blank behind it, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field, start;
  // Stops with `start` at field 22, the process's start time in clock ticks since boot.
  for (int number = 3; number <= 22 && fields >> field; ++number) start = field;
  utsname names{};
  uname(&names);
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(boot_file, boot);
  return cat(std::to_string(pid), " ", start, " ", names.nodename, " ", boot, "\n");
}

// A process that has ended: its number, free again.
pid_t ended_process() {
  pid_t pid = fork();
  // _exit leaves out the exit handlers and the flushing of buffers that the child has inherited
  // from the test program; with exit, pending output could appear twice.
  if (pid == 0) _exit(0);
  // Until it is waited for, an ended child stays a zombie and its number still names a process.
  waitpid(pid, nullptr, 0);
  return pid;
}

// Whose line quibrel.log.lck holds when the runs begin. Both kinds of owner have this process's
// start, host and boot, so the process id alone makes the difference: the test's own, alive
// through both runs, or that of a child already reaped.
enum class LockFile { none, of_this_process, of_an_ended_run };

// One row of the table: the fault, how both programs are run, and what is expected of them. Each
// field but `name` has a default, so a row with a name alone runs `job` in the usual tree and
// expects exit 0 with no row quoted. Rows use designated initializers, which must follow the order
// of the fields here; moving a field means reordering the rows that set it.
struct CheckCase {
  const char* name;
  void (*make)(const fs::path& root) = nullptr;  // changes the usual host tree and its log
  std::vector<std::string> args = job;           // {root} stands for the sandbox
  std::vector<std::string> environment = {};     // {root} again
  const char* cwd = "";                          // below the sandbox
  int exit_code = 0;
  std::vector<std::string> rows = {};  // the rows quoted, by their symptoms, as README.md has them
  const char* fifo = nullptr;          // made after `make`, its other end held
  Hold hold = Hold::nothing;
  bool log_record_locked = false;  // by the test, throughout
  LockFile lock_file = LockFile::none;
  bool as_nobody = false;  // run as an ordinary user: permissions bind
  std::optional<rlim_t> file_size_limit = std::nullopt;
  const char* inject = nullptr;  // a fault strace makes in both runs
  bool small_disk = false;       // the log on a full tmpfs
};
// gtest finds this through the type's namespace. Without it a failure would show the row as raw
// bytes.
void PrintTo(const CheckCase& row, std::ostream* out) { *out << row.name; }

void remove_log(const fs::path& r) { fs::remove(r / "quibrel.log"); }
// The text goes in as given, line ends included, so a case can choose LF, a single line or nothing
// at all.
void configure(const fs::path& r, const std::string& lines) { write_file(r / "q.cfg", lines); }

// Lines 1 and 2 of q.cfg naming the sandbox's bbs by its host path, `after` added to line 1.
std::string absolute_lines(const fs::path& r, std::string_view after) {
  return cat((r / "bbs").string(), after, "\r\n", (r / "bbs").string(), "\r\n");
}

// The rows as README.md has them.
const std::string usage_row = "The usage screen, exit 0, though a configuration file was named";
const std::string no_line_row = "Exit 0, and no line in the log";
const std::string lock_held_row = "`Permission denied ... at address 1F2A:0073`, after 10 seconds";

const CheckCase cases[] = {
    {.name = "example_tree"},
    {.name = "example_tree_without_a_log", .make = remove_log},
    {.name = "log_with_text_after_a_ctrl_z",
     .make =
         [](const fs::path& r) {
           // `earlier` is 50 bytes long, so the Ctrl-Z is at offset 50 and the seven bytes behind
           // it are the text the quoted row speaks of.
           write_file(r / "quibrel.log", cat(earlier, "\x1A", "kept?\r\n"));
         },
     .rows = {"Text after a Ctrl-Z near the log's end is gone"}},
    {.name = "upload_named_by_a_host_path",
     .args = {"q.cfg", "/srv/up/file.zip"},
     .rows = {"The log line names the upload with its directories, `/SRV/UP/FILE.ZIP`"}},
    {.name = "upload_name_with_a_blank",
     .args = {"q.cfg", "my upload.zip"},
     .rows = {"The log line names only the first word of an upload whose name has a blank "
              "(`my upload.zip` logged as `MY`), exit 0"}},
    {.name = "upload_name_past_the_command_line",
     .args = {"q.cfg", cat(std::string(140, 'n'), ".zip")},
     .rows = {"The log line names an upload whose name is cut short, exit 0"}},
    // The usage screen.
    {.name = "configuration_file_missing",
     .args = {"nothere.cfg", "file.zip"},
     .rows = {usage_row, no_line_row}},
    {.name = "configuration_file_of_nine_characters",
     .make = [](const fs::path& r) { fs::copy_file(r / "q.cfg", r / "quibrelconf.cfg"); },
     .args = {"quibrelconf.cfg", "file.zip"},
     .rows = {usage_row, "The usage screen for `quibrelconf.cfg`", no_line_row}},
    {.name = "configuration_file_under_a_dot_directory",
     .make = [](const fs::path& r) { write_file(r / ".bbs/q.cfg", absolute_lines(r, "")); },
     .args = {"{root}/.bbs/q.cfg", "file.zip"},
     .rows = {usage_row, "The usage screen for `/home/sysop/.bbs/q.cfg`", no_line_row}},
    {.name = "configuration_file_by_host_path_under_a_drive",
     .make = [](const fs::path& r) { configure(r, "C:\\BBS\r\nC:\\BBS\r\n"); },
     .args = {"{root}/q.cfg", "file.zip"},
     .environment = {"QUIBREL_DRIVES=C={root}"},
     .rows = {usage_row,
              "The usage screen for `/srv/bbs/q.cfg` under `QUIBREL_DRIVES='C=/srv/bbs'`",
              no_line_row}},
    // Settings refused at the start.
    {.name = "no_word_but_an_empty_one",
     .args = {""},
     .rows = {"The usage screen, exit 0, for `quibrel ''` or no word at all", no_line_row}},
    {.name = "drives_malformed",
     .environment = {"QUIBREL_DRIVES=C:/nowhere"},
     .exit_code = 255,
     .rows = {"`quibrel: QUIBREL_DRIVES entry \"C:/nowhere\" is not LETTER=DIRECTORY, as in "
              "C=/srv/bbs;D=/mnt/files` on standard error, exit 255, nothing written"}},
    {.name = "drive_mapped_to_a_missing_directory",
     .environment = {"QUIBREL_DRIVES=C=/;D={root}/bsb"},
     .exit_code = 255,
     .rows = {"`quibrel: QUIBREL_DRIVES entry \"D=/srv/bsb\" maps drive D to a directory that "
              "does not exist` (or `to something that is not a directory`) on standard error, "
              "exit 255"}},
    {.name = "locking_in_capitals",
     .environment = {"QUIBREL_LOCKING=FILE"},
     .exit_code = 255,
     .rows = {"`quibrel: QUIBREL_LOCKING \"FILE\" is neither auto nor file` on standard error, "
              "exit 255"}},
    // What never answers, or answers without end.
    {.name = "node_dat_a_fifo_an_idle_writer_holds",
     .make = [](const fs::path& r) { fs::remove(r / "bbs/node.dat"); },
     .exit_code = 255,
     .rows = {"`Device timeout ... at address 1F4E:001F` or `1F4E:0033`"},
     .fifo = "bbs/node.dat",
     .hold = Hold::writer},
    {.name = "who_is_on_file_a_fifo_an_idle_writer_holds",
     .make = [](const fs::path& r) { fs::remove(r / "bbs/mwork/whoson.1"); },
     .exit_code = 255,
     .rows = {"`Device timeout ... at address 1F4E:001F` or `1F4E:0033`"},
     .fifo = "bbs/mwork/whoson.1",
     .hold = Hold::writer},
    {.name = "log_a_fifo_no_process_reads",
     .make = remove_log,
     .exit_code = 255,
     .rows = {"`Device timeout ... at address 1F2A:006A`"},
     .fifo = "quibrel.log"},
    {.name = "log_a_fifo_a_logger_reads",
     .make = remove_log,
     .fifo = "quibrel.log",
     .hold = Hold::reader},
    {.name = "who_is_on_file_a_link_to_dev_zero",
     .make =
         [](const fs::path& r) {
           // The name has to be free first: create_symlink fails on one that exists.
           fs::remove(r / "bbs/mwork/whoson.1");
           fs::create_symlink("/dev/zero", r / "bbs/mwork/whoson.1");
         },
     .exit_code = 255,
     .rows = {"`Illegal function call ... at address 1F4E:0033`"}},
    // The configuration file and the host's files.
    {.name = "configuration_of_one_line",
     .make = [](const fs::path& r) { configure(r, "bbs\r\n"); },
     .exit_code = 255,
     .rows = {"`Input past end of file ... at address 1F2A:005A`"}},
    {.name = "configuration_with_lf_line_ends",
     .make = [](const fs::path& r) { configure(r, "bbs\nbbs\n"); },
     .exit_code = 255,
     .rows = {"`Input past end of file ... at address 1F2A:005A`"}},
    {.name = "configuration_empty",
     .make = [](const fs::path& r) { configure(r, ""); },
     .exit_code = 255,
     .rows = {"`Input past end of file ... at address 1F2A:0058`"}},
    {.name = "configuration_line_1_over_32767_bytes",
     .make = [](const fs::path& r) { configure(r, cat(std::string(40000, 'x'), "\r\nbbs\r\n")); },
     .exit_code = 255,
     .rows = {"`Illegal function call ... at address 1F2A:0058` or `1F2A:005A`"}},
    {.name = "configuration_line_2_over_32767_bytes",
     .make = [](const fs::path& r) { configure(r, cat("bbs\r\n", std::string(40000, 'x'), "\r\n")); },
     .exit_code = 255,
     .rows = {"`Illegal function call ... at address 1F2A:0058` or `1F2A:005A`"}},
    {.name = "who_is_on_file_empty",
     .make = [](const fs::path& r) { write_file(r / "bbs/mwork/whoson.1", ""); },
     .exit_code = 255,
     .rows = {"`Input past end of file ... at address 1F4E:0033`"}},
    {.name = "who_is_on_file_beginning_with_a_ctrl_z",
     .make = [](const fs::path& r) { write_file(r / "bbs/mwork/whoson.1", "\x1AGuest\r\n"); },
     .exit_code = 255,
     .rows = {"`Input past end of file ... at address 1F4E:0033`"}},
    {.name = "node_directory_missing",
     .make = [](const fs::path& r) { configure(r, "nobbs\r\nbbs\r\n"); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:001B`"}},
    {.name = "node_directory_ending_in_a_slash",
     .make = [](const fs::path& r) { configure(r, absolute_lines(r, "/")); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:001B`"}},
    {.name = "node_directory_ending_in_a_blank",
     .make = [](const fs::path& r) { configure(r, absolute_lines(r, " ")); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:001B`"}},
    {.name = "node_directory_the_root_by_a_slash",
     .make = [](const fs::path& r) { configure(r, "/\r\nbbs\r\n"); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:001B`"}},
    {.name = "work_root_missing",
     .make = [](const fs::path& r) { configure(r, "bbs\r\nnobbs\r\n"); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:0030`"}},
    {.name = "work_root_ending_in_a_slash",
     .make = [](const fs::path& r) { configure(r, cat("bbs\r\n", (r / "bbs").string(), "/\r\n")); },
     .exit_code = 255,
     .rows = {"`Path not found ... at address 1F4E:0030`"}},
    {.name = "node_directory_wrong_so_node_dat_made",
     .make =
         [](const fs::path& r) {
           fs::create_directories(r / "elsewhere");
           configure(r, "elsewhere\r\nbbs\r\n");
         },
     .exit_code = 255,
     .rows =
         {"`File not found ... at address 1F4E:0030`, and a new empty `node.dat` where none was"}},
    {.name = "who_is_on_file_missing",
     .make = [](const fs::path& r) { fs::remove(r / "bbs/mwork/whoson.1"); },
     .exit_code = 255,
     .rows = {"`File not found ... at address 1F4E:0030`"}},
    {.name = "node_directory_on_an_unmapped_drive",
     .make = [](const fs::path& r) { configure(r, "D:\\BBS\r\nD:\\BBS\r\n"); },
     .exit_code = 255,
     .rows = {"`Device unavailable ... at address 1F4E:001B` or `1F4E:0030`"}},
    {.name = "work_root_on_an_unmapped_drive",
     .make = [](const fs::path& r) { configure(r, cat((r / "bbs").string(), "\r\nD:\\\r\n")); },
     .exit_code = 255,
     .rows = {"`Device unavailable ... at address 1F4E:001B` or `1F4E:0030`"}},
    {.name = "run_outside_every_mapped_drive_with_relative_lines",
     .make =
         [](const fs::path& r) {
           // Drive C is the sandbox's bbs, so C:\Q.CFG is this file. The run starts in `outside`,
           // which no drive covers, and there the relative name "bbs" has no DOS path.
           write_file(r / "bbs/q.cfg", "bbs\r\nbbs\r\n");
           fs::create_directories(r / "outside");
         },
     .args = {"C:\\Q.CFG", "file.zip"},
     .environment = {"QUIBREL_DRIVES=C={root}/bbs"},
     .cwd = "outside",
     .exit_code = 255,
     .rows = {"`Device unavailable ... at address 1F4E:001B` or `1F4E:0030`"}},
    {.name = "run_outside_every_mapped_drive",
     .make =
         [](const fs::path& r) {
           // The same place as in the case before, but the lines are full DOS paths, so the node
           // directory and the work root are both found. What still depends on the current
           // directory is the log, hence the later address, 1F2A:006A.
           write_file(r / "bbs/q.cfg", "C:\\\r\nC:\\\r\n");
           fs::create_directories(r / "outside");
         },
     .args = {"C:\\Q.CFG", "file.zip"},
     .environment = {"QUIBREL_DRIVES=C={root}/bbs"},
     .cwd = "outside",
     .exit_code = 255,
     .rows = {"`Device unavailable ... at address 1F2A:006A`"}},
    {.name = "node_directory_of_a_name_dos_refuses",
     .make =
         [](const fs::path& r) {
           // "bbs_nodes" has nine characters before the dot, one more than DOS allows. The
           // directory is renamed, not just misnamed in q.cfg, so that it exists on the host and
           // the name alone is at fault.
           fs::rename(r / "bbs", r / "bbs_nodes.d");
           configure(
               r, cat((r / "bbs_nodes.d").string(), "\r\n", (r / "bbs_nodes.d").string(), "\r\n"));
         },
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F4E:001B`"}},
    {.name = "node_directory_beginning_with_a_dot",
     .make =
         [](const fs::path& r) {
           // Here too the host has the directory with all its files; the leading dot is what DOS
           // refuses.
           fs::rename(r / "bbs", r / ".bbs");
           configure(r, cat((r / ".bbs").string(), "\r\n", (r / ".bbs").string(), "\r\n"));
         },
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F4E:001B`"}},
    // Links to nothing: the create meets the link, and the open after it no file.
    {.name = "log_a_link_to_a_rotated_away_file",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           fs::create_directories(r / "logs");
           fs::create_symlink(r / "logs/quibrel.log", r / "quibrel.log");
         },
     .exit_code = 255,
     .rows = {"`File not found ... at address 1F2A:006A`"}},
    {.name = "node_dat_a_link_to_a_missing_file",
     .make =
         [](const fs::path& r) {
           fs::remove(r / "bbs/node.dat");
           fs::create_symlink(r / "bbs/gone.dat", r / "bbs/node.dat");
         },
     .exit_code = 255,
     .rows = {"`File not found ... at address 1F4E:001B`"}},
    // A device that refuses every write.
    {.name = "log_a_link_to_dev_full",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           fs::create_symlink("/dev/full", r / "quibrel.log");
         },
     .exit_code = 255,
     .rows = {"`Device I/O error ... at address 1F2A:0071`"}},
    // A working directory that its user may write and enter, but not read.
    {.name = "working_directory_without_read_permission",
     .make =
         [](const fs::path& r) {
           remove_log(r);
           fs::permissions(r, fs::perms::owner_all | fs::perms::group_write |
                                  fs::perms::group_exec | fs::perms::others_write |
                                  fs::perms::others_exec);
         },
     .as_nobody = true},
    // The log's lock.
    {.name = "work_root_with_a_plus",
     .make =
         [](const fs::path& r) {
           fs::create_directories(r / "bb+s/mwork");
           configure(r, "bbs\r\nbb+s\r\n");
         },
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F4E:0030`"}},
    {.name = "work_root_above_the_drive_s_root",
     .make = [](const fs::path& r) { configure(r, "bbs\r\nC:\\..\\x\r\n"); },
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F4E:0030`"}},
    {.name = "work_root_beginning_with_a_dot",
     .make =
         [](const fs::path& r) {
           fs::create_directories(r / ".bbs/mwork");
           configure(r, "bbs\r\n.bbs\r\n");
         },
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F4E:0030`"}},
    {.name = "working_directory_deeper_than_a_dos_name_reaches",
     .make =
         [](const fs::path& r) {
           fs::create_directories(r / "dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/"
                                      "dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/"
                                      "dddddddd");
           configure(r, "D:\\BBS\r\nD:\\BBS\r\n");
         },
     .args = {"D:\\Q.CFG", "file.zip"},
     .environment = {"QUIBREL_DRIVES=C=/;D={root}"},
     .cwd = "dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/dddddddd/"
            "dddddddd/dddddddd/dddddddd/dddddddd",
     .exit_code = 255,
     .rows = {"`Bad file name ... at address 1F2A:006A`"}},
    {.name = "log_locked_by_another_process_throughout",
     .exit_code = 255,
     .rows = {lock_held_row},
     .log_record_locked = true},
    {.name = "lock_file_of_a_run_that_still_runs",
     .make = remove_log,
     .environment = {"QUIBREL_LOCKING=file"},
     .exit_code = 255,
     .rows = {lock_held_row, "An empty `quibrel.log` after a run that reported an error"},
     .lock_file = LockFile::of_this_process},
    {.name = "lock_file_of_a_run_that_has_ended",
     .environment = {"QUIBREL_LOCKING=file"},
     .lock_file = LockFile::of_an_ended_run},
    {.name = "lock_call_failing",
     .exit_code = 255,
     .rows = {"`Permission denied ... at address 1F2A:0073`, at once"},
     .inject = "inject=fcntl:error=ENOLCK"},
    // Permissions, and room for the line.
    {.name = "log_read_only",
     .make =
         [](const fs::path& r) {
           // Replaces the whole mode, so no write bit is left for anyone. The case is not run as
           // another user: the refusal is expected for root as well.
           fs::permissions(r / "quibrel.log",
                           fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
     .exit_code = 255,
     .rows = {"`Path/File access error ... at address 1F2A:006A`"}},
    {.name = "log_directory_not_writable",
     .make =
         [](const fs::path& r) {
           // With the log gone, a run has to create it, and that takes write permission on the
           // directory. Mode 0755 lets another user read and enter the sandbox but make nothing
           // there.
           remove_log(r);
           fs::permissions(r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
         },
     .exit_code = 255,
     .rows = {"`Path/File access error ... at address 1F2A:006A`"},
     .as_nobody = true},
    {.name = "node_dat_not_readable",
     .make = [](const fs::path& r) { fs::permissions(r / "bbs/node.dat", fs::perms::owner_write); },
     .exit_code = 255,
     .rows = {"`Path/File access error ... at address 1F4E:001B` or `1F4E:0030`"},
     .as_nobody = true},
    {.name = "who_is_on_file_not_readable",
     .make =
         [](const fs::path& r) {
           // The owner's write bit is the one bit left. Root would read the file all the same,
           // which is why the case runs as another user.
           fs::permissions(r / "bbs/mwork/whoson.1", fs::perms::owner_write);
         },
     .exit_code = 255,
     .rows = {"`Path/File access error ... at address 1F4E:001B` or `1F4E:0030`"},
     .as_nobody = true},
    {.name = "file_size_limit_reached",
     .make =
         [](const fs::path& r) {
           // Lines of 50 bytes are added until the log has 65536 or more: 1311 of them make 65550.
           // The limit below is 65586, so 36 bytes are left, too few for a whole line.
           std::string log;
           while (log.size() < 65536) log += earlier;
           write_file(r / "quibrel.log", log);
         },
     .exit_code = 255,
     .rows = {"`Disk full ... at address 1F2A:0073`"},
     .file_size_limit = 65536 + earlier.size()},
    {.name = "disk_full",
     .make =
         [](const fs::path& r) {  // the line needs a page more, and none is free
           // 4084 and 2 bytes make 4086, ten short of a page of 4096. The time stamp alone takes
           // 26, so the new line cannot end within the page the log already has.
           write_file(r / "disk/quibrel.log", cat(std::string(4096 - 12, 'x'), "\r\n"));
         },
     .cwd = "disk",
     .exit_code = 255,
     .rows = {"`Disk full ... at address 1F2A:0073`"},
     .small_disk = true},
};

// Fixture of the table's test. Both programs go through run_as_the_case, so they get the same
// arguments, environment, directory, user and size limit, and a difference between them comes from
// the programs and not from the way they were started.
class Check : public e2e, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // The run of `program` (quibrel-check, or quibrel) that the case asks for.
  Result run_as_the_case(const std::string& program, const std::vector<std::string>& wrapper) {
    const CheckCase& row = GetParam();
    Options options;
    options.cwd = at(row.cwd);
    options.program = program;
    options.wrapper = wrapper;
    options.file_size_limit = row.file_size_limit;
    if (row.as_nobody) options.user = 65534;
    // The sandbox has no path yet when the table is filled, so {root} is replaced here, for each
    // run.
    for (const std::string& variable : row.environment)
      options.environment.push_back(replace_all(variable, "{root}", root().string()));
    // LeakSanitizer cannot stop the world under ptrace: its check at the end is left out.
    if (!wrapper.empty()) options.environment.push_back("LSAN_OPTIONS=detect_leaks=0");
    std::vector<std::string> args;
    for (const std::string& arg : row.args)
      args.push_back(replace_all(arg, "{root}", root().string()));
    return Started(args, options).finish(longest_run);
  }
};

// The rows of the table that a Windows host can have: no QUIBREL_DRIVES or QUIBREL_LOCKING
// (which quibrel.exe does not read), FIFO, link, user, fault injection or file-size limit.
// The held log and the lock a Windows node holds are windows_test.cc's.
const std::set<std::string> rows_windows_has = {
    "example_tree",
    "example_tree_without_a_log",
    "log_with_text_after_a_ctrl_z",
    "upload_named_by_a_host_path",
    "configuration_file_missing",
    "configuration_file_of_nine_characters",
    "configuration_of_one_line",
    "configuration_with_lf_line_ends",
    "configuration_empty",
    "who_is_on_file_empty",
    "who_is_on_file_beginning_with_a_ctrl_z",
    "node_directory_missing",
    "node_directory_ending_in_a_slash",
    "node_directory_ending_in_a_blank",
    "node_directory_the_root_by_a_slash",
    "work_root_missing",
    "node_directory_wrong_so_node_dat_made",
    "who_is_on_file_missing",
    "node_directory_of_a_name_dos_refuses",
    "node_directory_beginning_with_a_dot",
    "log_read_only",
    "disk_full",
};

TEST_P(Check, WritesNothingAndForeseesWhatQuibrelDoes) {
  const CheckCase& row = GetParam();
  // Under Wine (quibrel-check.exe and quibrel.exe: QUIBREL_CHECK_BINARY and QUIBREL_BINARY),
  // the rows a Windows host can have, the tree's snapshot alone showing that nothing changed.
  const bool wine = under_wine();
  if (wine && !rows_windows_has.count(row.name)) GTEST_SKIP() << "a case Windows does not have";
  if (!wine) {
    NEEDS_STRACE();
  }
  if (row.as_nobody && geteuid() != 0) GTEST_SKIP() << "runs as another user: needs root";
  std::optional<SmallDisk> disk;
  host_tree(root());
  put("quibrel.log", earlier);
  if (row.small_disk) {
    disk.emplace(at("disk"));
    if (!disk->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    put("q.cfg", absolute_lines(root(), ""));
    fs::copy_file(at("q.cfg"), at("disk/q.cfg"));
  }
  if (row.make) row.make(root());
  if (disk) disk->fill();
  // Another user passes into the sandbox, and writes only where the case lets it.
  if (row.as_nobody) fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
  std::optional<HeldEnd> fifo;
  if (row.fifo) fifo.emplace(at(row.fifo), row.hold);
  std::optional<LockedLog> locked;
  if (row.log_record_locked) locked.emplace(at("quibrel.log"));
  if (row.lock_file != LockFile::none)
    put("quibrel.log.lck",
        owner_line(row.lock_file == LockFile::of_this_process ? getpid() : ended_process()));
  fs::path log = at(row.cwd) / "quibrel.log";
  std::string log_before = fs::is_regular_file(log) ? read_file(log) : std::string();
  Snapshot before = snapshot(root());

  TempDir scratch;
  fs::permissions(scratch.path(), fs::perms::all);  // strace writes here as the run's user
  fs::path trace = scratch.path() / "trace";
  std::vector<std::string> strace;
  if (!wine) strace = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e", traced_calls};
  std::vector<std::string> fault;
  if (row.inject) fault = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", row.inject};
  if (row.inject) strace.insert(strace.end(), {"-e", row.inject});
  Result check = run_as_the_case(check_binary(), strace);

  EXPECT_EQ(check.ending, cat("exit ", std::to_string(row.exit_code))) << check.out;
  if (!wine) {
    EXPECT_EQ(changing_calls(trace), std::vector<std::string>{}) << "quibrel-check changes nothing";
  }
  EXPECT_EQ(snapshot(root()), before) << "the tree is as it was";
  if (fifo && row.hold == Hold::reader) {
    EXPECT_EQ(fifo->taken(), "") << "nothing for the logger";
  }
  EXPECT_EQ(rows_quoted(check.out), row.rows) << check.out;

  Result quibrel = run_as_the_case("", fault);
  EXPECT_EQ(quibrel.ending, check.ending) << quibrel.out;
  EXPECT_EQ(quibrel.err, check.err) << "the same line on standard error, or none";
  if (quibrel.out.empty()) {
    EXPECT_FALSE(output_shown(check.out)) << check.out;
  } else {
    EXPECT_EQ(output_shown(check.out), quibrel.out) << check.out;
  }
  std::optional<std::string> head = line_head(check.out);
  if (quibrel.ending == "exit 0" && quibrel.out.empty()) {
    ASSERT_TRUE(head) << check.out;
    std::string logged;
    if (fifo) {
      logged = fifo->taken();
    } else {
      std::optional<size_t> offset = line_offset(check.out);
      ASSERT_TRUE(offset) << check.out;
      std::string after = read_file(log);
      EXPECT_EQ(after.substr(0, *offset), log_before.substr(0, *offset));
      logged = after.substr(std::min(*offset, after.size()));
    }
    EXPECT_TRUE(is_log_line(logged, *head, quibrel.before, quibrel.after)) << check.out;
  }
}

// Makes one test of each row. gtest wants the names unique and made of letters, digits and
// underscores, which the rows' names have to respect.
INSTANTIATE_TEST_SUITE_P(e2e, Check, ::testing::ValuesIn(cases), row_name);

TEST_F(e2e, CheckTellsItsUseAndThePackagesVersion) {
  Options options;
  options.cwd = root();
  options.program = check_binary();
  // Text, as the C run-time writes it: CR LF on Windows.
  const std::string end = under_wine() ? "\r\n" : "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "x.zip"}, {}}) {
    Result help = Started(args, options).finish();
    EXPECT_EQ(help.ending, "exit 0");
    EXPECT_TRUE(
        help.out.starts_with(cat("Usage: quibrel-check config_filename [upload_filename]", end)))
        << help.out;
  }
  for (const char* asked : {"--version", "-V"}) {
    Result version = Started({asked}, options).finish();
    EXPECT_EQ(version.ending, "exit 0");
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex(cat("quibrel-check [0-9]+\\.[0-9]+\\.[0-9]+", end))))
        << version.out;
  }
  EXPECT_EQ(snapshot(root()), Snapshot{});
}

// A configuration file whose name begins with a dash is reached after "--", and checked as
// quibrel would run with it; another word with a dash is an option quibrel-check refuses.
TEST_F(e2e, CheckTakesAConfigurationFileNamedWithADashAfterTwoDashes) {
  host_tree(root());
  fs::copy_file(at("q.cfg"), at("-h"));
  Options options;
  options.cwd = root();
  options.program = check_binary();
  Result check = Started({"--", "-h", "file.zip"}, options).finish(longest_run);
  EXPECT_EQ(check.ending, "exit 0") << check.out;
  EXPECT_EQ(item(check.out, "words"), "config_filename \"-H\", upload_filename \"FILE.ZIP\"");
  EXPECT_EQ(line_head(check.out), "Guest uploaded FILE.ZIP") << check.out;
  Result refused = Started({"-x", "file.zip"}, options).finish();
  EXPECT_EQ(refused.ending, "exit 2");
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("unknown option -x"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(at("quibrel.log")));
}

// Every line of a report stays within 79 columns: long words, names and paths are cut at
// the line's end, and joined again give the value.
TEST_F(e2e, CheckKeepsItsLinesWithin79Columns) {
  host_tree(root());
  configure(root(), absolute_lines(root(), ""));
  std::string deep = "deep";
  while (deep.size() < 80) deep += "/level";
  fs::create_directories(at(deep));
  put("bbs/mwork/whoson.1", cat(std::string(70, 'G'), "\r\n"));
  Options options;
  options.cwd = at(deep);
  options.program = check_binary();
  std::string upload = cat("c:\\up\\", std::string(100, 'a'), "\\x.zip");
  Result check = Started({(root() / "q.cfg").string(), upload}, options).finish(longest_run);
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  std::vector<std::string> host_paths = items(check.out, "  host path");
  ASSERT_FALSE(host_paths.empty()) << check.out;
  std::string log = (at(deep) / "quibrel.log").string();
  if (under_wine()) {  // the host's root is drive Z: there
    std::replace(log.begin(), log.end(), '/', '\\');
    log = "Z:" + log;
  }
  EXPECT_EQ(host_paths.back(), log) << "the log's, cut and joined";
}

// A lock file that names no owner, just made: quibrel waits until it is old enough to be
// broken, and the check says the lock can be taken after that, not "now".
TEST_F(e2e, CheckSaysALockFileToBeBrokenComesBeforeTheLock) {
  SKIP_UNDER_WINE("lock files are the POSIX back end's");
  host_tree(root());
  put("quibrel.log", earlier);
  put("quibrel.log.lck", "not an owner's line\n");
  Options options;
  options.cwd = root();
  options.environment = {"QUIBREL_LOCKING=file"};
  options.program = QUIBREL_CHECK_BINARY;
  Result check = Started(job, options).finish(longest_run);
  std::vector<std::string> lock = items(check.out, "  lock");
  ASSERT_EQ(lock.size(), 1u) << check.out;
  EXPECT_TRUE(std::regex_search(lock[0], std::regex("; it can be taken after this: the lock "
                                                     "file .*, would be broken once [0-9]+ s old$")))
      << check.out;
  EXPECT_EQ(lock[0].find("now"), std::string::npos) << check.out;
  options.program.clear();
  Result quibrel = Started(job, options).finish(longest_run);
  EXPECT_EQ(quibrel.ending, "exit 0");
  EXPECT_EQ(check.ending, quibrel.ending);
}

// A dead run's lock file with a breaking guard beside it, left by a run that died breaking
// it: quibrel removes a stale guard first and logs; a fresh one keeps the lock file until
// the guard is stale, past the run's wait. The check foresees both, and names the guard.
TEST_F(e2e, CheckForeseesABreakingGuardLeftBesideTheLockFile) {
  SKIP_UNDER_WINE("lock files are the POSIX host's");
  struct GuardCase {
    int seconds_old;
    const char* ending;
    const char* said;
  };
  for (const GuardCase& row : {GuardCase{120, "exit 0", " s old, would be removed"},
                               GuardCase{0, "exit 255", "a run breaks the lock file now"}}) {
    SCOPED_TRACE(cat("a guard ", std::to_string(row.seconds_old), " s old"));
    host_tree(root());
    put("quibrel.log", earlier);
    put("quibrel.log.lck", owner_line(ended_process()));
    put("quibrel.log.lck.brk", "");
    timespec stamp[2] = {{time(nullptr) - row.seconds_old, 0}, {time(nullptr) - row.seconds_old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("quibrel.log.lck.brk").c_str(), stamp, 0), 0);
    Options options;
    options.cwd = root();
    options.environment = {"QUIBREL_LOCKING=file"};
    options.program = QUIBREL_CHECK_BINARY;
    Result check = Started(job, options).finish(longest_run);
    std::string lock = item(check.out, "  lock");
    EXPECT_NE(lock.find("the breaking guard " + at("quibrel.log.lck.brk").string()),
              std::string::npos)
        << check.out;
    EXPECT_NE(lock.find(row.said), std::string::npos) << check.out;
    options.program.clear();
    Result quibrel = Started(job, options).finish(longest_run);
    EXPECT_EQ(quibrel.ending, row.ending);
    EXPECT_EQ(check.ending, quibrel.ending) << check.out;
    EXPECT_EQ(output_shown(check.out).value_or(""), quibrel.out) << check.out;
    EXPECT_EQ(fs::exists(at("quibrel.log.lck.brk")), row.seconds_old == 0);
    fs::remove(at("quibrel.log.lck"));
    fs::remove(at("quibrel.log.lck.brk"));
  }
}

// A working directory that the run's user may enter and write but not read, under a
// file-size limit smaller than the line: the run makes the log and meets the limit, and
// the check foresees both, the lock and the room looked at there as anywhere.
TEST_F(e2e, CheckInAnUnreadableWorkingDirectoryForeseesTheLimitAndTheEmptyLog) {
  SKIP_UNDER_WINE("file modes of directories and RLIMIT_FSIZE are POSIX's");
  if (geteuid() != 0) GTEST_SKIP() << "runs as another user: needs root";
  host_tree(root());
  fs::permissions(root(), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  Options options;
  options.cwd = root();
  options.user = 65534;
  options.wrapper = size_limited(10);
  options.program = QUIBREL_CHECK_BINARY;
  Result check = Started(job, options).finish(longest_run);
  EXPECT_FALSE(fs::exists(at("quibrel.log")));
  options.program.clear();
  Result quibrel = Started(job, options).finish(longest_run);
  EXPECT_EQ(quibrel.ending, "exit 255");
  EXPECT_EQ(check.ending, quibrel.ending) << check.out;
  EXPECT_EQ(output_shown(check.out), quibrel.out) << check.out;
  EXPECT_EQ(item(check.out, "  the line at"), "byte 0, the end") << check.out;
  EXPECT_EQ(item(check.out, "  lock").find("FIFO"), std::string::npos) << check.out;
  EXPECT_EQ(rows_quoted(check.out),
            (std::vector<std::string>{"`Disk full ... at address 1F2A:0073`",
                                      "An empty `quibrel.log` after a run that reported an error"}))
      << check.out;
  EXPECT_EQ(read_file(at("quibrel.log")), "");
}

// A log whose line goes over a Ctrl-Z with text after it, under every file-size limit from
// below the line's place to past its end: quibrel leaves the log byte for byte as before
// (or logs the line), and quibrel-check foresees which, and how many bytes would go in
// before the stop.
TEST_F(e2e, RestoreUnderEveryFileSizeLimitKeepsTheOldTailAndTheCheckCountsAsTheRun) {
  SKIP_UNDER_WINE("RLIMIT_FSIZE is POSIX's");
  host_tree(root());
  const std::string head = cat(std::string(46, 'x'), "\r\n");
  const std::string old_log = cat(head, "\x1A", "ab\x1A", "cd");
  const size_t line_size = std::string("Guest uploaded FILE.ZIP at 00:00:00 on 00-00-0000\r\n").size();
  for (size_t limit = head.size(); limit <= old_log.size() + line_size; ++limit) {
    SCOPED_TRACE(cat("file-size limit ", std::to_string(limit)));
    put("quibrel.log", old_log);
    Options options;
    options.cwd = root();
    options.wrapper = size_limited(limit);
    options.program = QUIBREL_CHECK_BINARY;
    Result check = Started(job, options).finish(longest_run);
    options.program.clear();
    Result quibrel = Started(job, options).finish(longest_run);
    EXPECT_EQ(check.ending, quibrel.ending) << check.out;
    std::string after = read_file(at("quibrel.log"));
    if (quibrel.ending == "exit 0") {
      EXPECT_EQ(after.substr(0, head.size()), head);
      EXPECT_EQ(after.size(), head.size() + line_size);
      continue;
    }
    EXPECT_EQ(after, old_log) << "the old tail put back whole";
    size_t going_in = std::min(limit, head.size() + line_size) - head.size();
    EXPECT_NE(item(check.out, "  no room")
                  .find(cat("after ", std::to_string(going_in), " of its ",
                            std::to_string(line_size), " bytes")),
              std::string::npos)
        << check.out;
  }
}

// On a terminal, the report is followed by the key prompt: shown with its row, never waited for.
TEST_F(e2e, CheckOnATerminalShowsTheKeyPromptAndWaitsForNoKey) {
  SKIP_UNDER_WINE("Wine's console draws the report with escape sequences of its own");
  host_tree(root());
  fs::remove(at("bbs/mwork/whoson.1"));
  Terminal check(job, root(), std::nullopt, Terminal::In::terminal, std::nullopt,
                 Terminal::Job::alone, {}, QUIBREL_CHECK_BINARY);
  EXPECT_EQ(check.wait_end(5s), "exit 255");
  Terminal quibrel(job, root(), std::nullopt);
  ASSERT_TRUE(quibrel.read_until(key_prompt, 5s)) << quibrel.output();
  ASSERT_TRUE(quibrel.await_keys_mode());  // keys typed before the prompt reads are dropped
  quibrel.send("x");
  EXPECT_EQ(quibrel.wait_end(5s), "exit 255");
  EXPECT_EQ(output_shown(check.output()), quibrel.output());
  EXPECT_EQ(rows_quoted(check.output()),
            (std::vector<std::string>{"`File not found ... at address 1F4E:0030`",
                                      "The run hangs after a report, showing \"Hit any key to "
                                      "return to system\""}));
}

// A tree that nothing can write to: quibrel-check runs every step there as on any other,
// and foresees what quibrel meets there; the tree and the file system stay untouched.
TEST_F(e2e, CheckOnAReadOnlyBindMountForeseesWhatQuibrelDoesThere) {
  SKIP_UNDER_WINE("a read-only mount, which Windows has not");
  fs::path tree = at("tree");
  fs::path read_only = at("read_only");
  host_tree(tree);
  write_file(tree / "quibrel.log", earlier);
  fs::create_directories(read_only);
  if (mount(tree.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here (root may mount)";
  struct Unmount {
    const fs::path& at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{read_only};
  ASSERT_EQ(mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  Snapshot before = snapshot(tree);
  Options options;
  options.cwd = read_only;
  options.program = QUIBREL_CHECK_BINARY;
  Result check = Started(job, options).finish(longest_run);
  EXPECT_EQ(snapshot(tree), before);
  options.program.clear();
  Result quibrel = Started(job, options).finish(longest_run);
  EXPECT_EQ(quibrel.ending, "exit 255");
  EXPECT_EQ(check.ending, quibrel.ending);
  EXPECT_EQ(output_shown(check.out), quibrel.out) << check.out;
  EXPECT_EQ(item(check.out, "  host path"), (read_only / "q.cfg").string()) << "every step shown";
  EXPECT_EQ(item(check.out, "  node number"), "1");
  EXPECT_NE(check.out.find("README.md: `Permission denied ... at address 1F2A:006A`"),
            std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace quibrel_e2e
