/*
 * Matches what a dry run found to the troubleshooting rows that explain it. troubles_of sorts the
 * facts into four outcomes (a refused setting, no word at all, a trapped error, and a run that
 * went on to a reported error or to none) and picks row keys for each. The helpers above it settle
 * the finer cases from the error's code, the address of the step that met it and the spelling of
 * names. A caller can then turn a key into its text with row_of, or walk the whole table with
 * rows. The table is constant and the functions keep no other state, so the same facts give the
 * same keys in the same order.
 */
#include "check/troubleshooting.h"

#include <algorithm>

#include "dos/dos_names.h"
#include "recorder/steps.h"

namespace check {
namespace {

namespace at = recorder::at;

// A step's report address as the rows quote it, and its offset alone.
std::string address(runtime::Where step) { return runtime::address_text(step.address()); }
// Cuts the first five characters, the segment and its colon, and keeps the rest. It relies on that
// fixed width: a shorter segment would lose digits of the offset, and a text under five characters
// would make substr throw.
std::string offset(runtime::Where step) { return address(step).substr(5); }

// One row for each Trouble, in the order of the enum. Lookup goes by the key in the first cell, so
// the order matters just to a caller that walks rows(). Some cells are joined at run time from
// step addresses, so the array is filled during static initialisation; code that runs in another
// source file's static initialiser must not count on finding it ready. Moving a step's address
// changes the quoted text by itself, with no edit here.
const Row table[] = {
    {Trouble::usage_screen, "The usage screen, exit 0, though a configuration file was named",
     "The file cannot be opened, and that is not reported: it is missing or unreadable, "
     "or its name is one DOS refuses (below), or it lies on an unmapped drive",
     "Check the name with `ls`, then the causes below"},
    {Trouble::usage_no_word, "The usage screen, exit 0, for `quibrel ''` or no word at all",
     "The command line holds no word: an empty argument is none, as DOS splits the command "
     "line at blanks (`quibrel '' file.zip` takes `file.zip` for the configuration file); "
     "often a variable of the host's hook that is empty or unset",
     "Pass the configuration file's name; in a hook, quote the host's variables and stop at "
     "an empty one (as examples/upload-hook.sh does)"},
    {Trouble::usage_nine_characters, "The usage screen for `quibrelconf.cfg`",
     "Nine characters before the dot: the ninth begins the extension, and the name's own "
     "dot is then a second one",
     "An 8.3 name: `quibrel.cfg`"},
    {Trouble::usage_leading_dot, "The usage screen for `/home/sysop/.bbs/q.cfg`",
     "A component that begins with a dot is refused",
     "Move the file, or map a drive to the directory: "
     "`QUIBREL_DRIVES='C=/;D=/home/sysop/.bbs'` and `quibrel D:Q.CFG`"},
    {Trouble::usage_host_path_under_drive,
     "The usage screen for `/srv/bbs/q.cfg` under `QUIBREL_DRIVES='C=/srv/bbs'`",
     "A host path is read under the drive's directory: `/srv/bbs/srv/bbs/q.cfg`",
     "Name it from the drive's root (`C:\\Q.CFG`, `/q.cfg`) or relative to the working "
     "directory"},
    {Trouble::drives_malformed,
     "`quibrel: QUIBREL_DRIVES entry \"C:/nowhere\" is not LETTER=DIRECTORY, as in "
     "C=/srv/bbs;D=/mnt/files` on standard error, exit 255, nothing written",
     "`QUIBREL_DRIVES` is malformed: an entry that is not `LETTER=DIRECTORY` (`C:/x`, a "
     "bare `/x`), a letter given twice, or an empty value (\"holds no drive\")",
     "Correct it as the line says, or unset it for `C=/`"},
    {Trouble::drives_directory,
     "`quibrel: QUIBREL_DRIVES entry \"D=/srv/bsb\" maps drive D to a directory that does "
     "not exist` (or `to something that is not a directory`) on standard error, exit 255",
     "A mapped directory is missing, misspelt, not mounted, or a file",
     "Correct the entry, or mount what it names"},
    {Trouble::locking_value,
     "`quibrel: QUIBREL_LOCKING \"FILE\" is neither auto nor file` on standard error, "
     "exit 255",
     "`QUIBREL_LOCKING` holds a value it does not take; it is read as written, in lower "
     "case",
     "`QUIBREL_LOCKING=file`, or unset it"},
    {Trouble::device_timeout_lookup,
     "`Device timeout ... at address " + address(at::node_dat_read) + "` or `" +
         address(at::who_is_on_read) + "`",
     "`node.dat` (`" + offset(at::node_dat_read) + "`) or the who-is-on file (`" +
         offset(at::who_is_on_read) +
         "`) is a FIFO or a device that sent nothing for 10 seconds (a writer that holds it "
         "open and writes nothing)",
     "Let the host write a regular file there"},
    {Trouble::device_timeout_log, "`Device timeout ... at address " + address(at::log_open) + "`",
     "`quibrel.log` is a FIFO that no process reads",
     "Start the logger that reads it, or remove the FIFO"},
    {Trouble::illegal_function_call_caller,
     "`Illegal function call ... at address " + address(at::who_is_on_read) + "`",
     "The who-is-on file's first line is longer than 32,767 bytes, NULs included: often a "
     "link to `/dev/zero` or a device",
     "Let the host write the caller's name there"},
    {Trouble::config_line_too_long,
     "`Illegal function call ... at address " + address(at::config_line_1) + "` or `" +
         address(at::config_line_2) + "`",
     "A configuration line is longer than 32,767 bytes (`" + offset(at::config_line_1) +
         "` the first, `" + offset(at::config_line_2) +
         "` the second): the file named is not a configuration file (a binary, an archive, "
         "the log)",
     "Name the configuration file: two short lines, CR LF after each"},
    {Trouble::config_one_line,
     "`Input past end of file ... at address " + address(at::config_line_2) + "`",
     "The configuration file has only one line, or its lines end with LF alone (one "
     "single line to DOS)",
     "`unix2dos quibrel.cfg` (package dos2unix), safe to run again on a file it converted"},
    {Trouble::config_empty,
     "`Input past end of file ... at address " + address(at::config_line_1) + "`",
     "The configuration file is empty",
     "Write the node directory and the work root into it, CR LF after each"},
    {Trouble::who_is_on_empty,
     "`Input past end of file ... at address " + address(at::who_is_on_read) + "`",
     "The who-is-on file of the node is empty, or begins with Ctrl-Z",
     "The host has not written the caller's name: check that it writes `mwork/whoson.N` "
     "before it runs quibrel"},
    {Trouble::node_dir_missing,
     "`Path not found ... at address " + address(at::node_dat_open) + "`",
     "The node directory (configuration line 1) does not exist; often a host path under a "
     "drive map that does not put it at `/` (`/srv/bbs` under `C=/srv/bbs` is "
     "`/srv/bbs/srv/bbs`); or the line ends in a slash or a blank, after which the "
     "backslash is added (`/srv/bbs/`, `/` and `/srv/bbs ` all fail so), or names a "
     "directory with `*` or `?`",
     "Correct line 1: no slash or blank at its end (`/srv/bbs`), and `C:\\`, `\\` or an "
     "empty line for a drive's own directory"},
    {Trouble::node_dat_link_to_nothing,
     "`File not found ... at address " + address(at::node_dat_open) + "`",
     "`node.dat` is a symbolic link to a file that does not exist: quibrel makes no "
     "`node.dat` through it",
     "Point the link at the host's `node.dat`"},
    {Trouble::work_root_missing,
     "`Path not found ... at address " + address(at::who_is_on_open) + "`",
     "The work root (line 2) or its `mwork` does not exist; or line 2 ends in a slash or a "
     "blank, after which the backslash is added (`/srv/bbs/` and `/srv/bbs ` fail so)",
     "Correct line 2: no slash or blank at its end (`/srv/bbs`); the who-is-on files lie in "
     "`mwork` under it"},
    {Trouble::node_dat_created_who_is_on_missing,
     "`File not found ... at address " + address(at::who_is_on_open) +
         "`, and a new empty `node.dat` where none was",
     "Line 1 names the wrong directory: quibrel created an empty `node.dat` there, read "
     "node 0 and looked for `whoson.0`",
     "Correct line 1 to the host's node directory, and delete the empty `node.dat` "
     "quibrel left"},
    {Trouble::who_is_on_missing,
     "`File not found ... at address " + address(at::who_is_on_open) + "`",
     "The who-is-on file of the node (`whoson.N`, its extension cut to 3 characters: node "
     "1234 reads `whoson.123`) does not exist",
     "Let the host write it, or correct line 2"},
    {Trouble::log_link_to_nothing, "`File not found ... at address " + address(at::log_open) + "`",
     "`quibrel.log` is a symbolic link to a file that does not exist (its target rotated "
     "away, or on a file system not mounted): quibrel makes no log through it",
     "Point the link at the live log (`ln -sfn /var/log/bbs/quibrel.log quibrel.log`), or "
     "create the file it names (`touch \"$(readlink quibrel.log)\"`)"},
    {Trouble::drive_unavailable_lookup,
     "`Device unavailable ... at address " + address(at::node_dat_open) + "` or `" +
         address(at::who_is_on_open) + "`",
     "A configuration line names a drive that is not in `QUIBREL_DRIVES` (`D:\\BBS` under "
     "the default `C=/`; line 1 shows at `" + offset(at::node_dat_open) + "`, line 2 at `" +
         offset(at::who_is_on_open) +
         "`), or the run started outside every mapped drive and a line is relative",
     "Map the drive (`QUIBREL_DRIVES='C=/;D=/srv/bbs'`), or start in a mapped directory"},
    {Trouble::drive_unavailable_log,
     "`Device unavailable ... at address " + address(at::log_open) + "`",
     "The run started outside every mapped drive (`QUIBREL_DRIVES='C=/srv/bbs'` and a run "
     "in `/var/log`): the log's name is relative, and there is no current directory to "
     "put it in; with absolute configuration lines, the usual set-up, this is where it "
     "shows",
     "Start the run in a mapped directory (the log's), or map a drive to it"},
    {Trouble::bad_file_name_node_dir,
     "`Bad file name ... at address " + address(at::node_dat_open) + "`",
     "A directory name DOS refuses: more than 8 characters before a dot "
     "(`/srv/bbs_nodes.d`), a leading dot (`/srv/.bbs`), one of `+ , : ; < = > [ ] \\|` "
     "or `\"`, or a full name over 128 characters",
     "Rename the directory, or map a drive to it (or nearer to a deep tree) and name it "
     "by the drive"},
    {Trouble::bad_file_name_work_root,
     "`Bad file name ... at address " + address(at::who_is_on_open) + "`",
     "The work root (line 2) names a directory DOS refuses: more than 8 characters before a "
     "dot, a leading dot (`/srv/.bbs`), a tab or one of `+ , : ; < = > [ ] \\|` or `\"`, a "
     "`..` above the root (`C:\\..\\x`), or a who-is-on file's full name over 128 characters",
     "Rename the directory, or map a drive to it and name it by the drive "
     "(`QUIBREL_DRIVES='C=/;D=/srv/.bbs'`, line 2 `D:\\`)"},
    {Trouble::log_name_too_long, "`Bad file name ... at address " + address(at::log_open) + "`",
     "The log's full DOS name would be over 128 characters: the run started in a directory "
     "whose DOS path is longer than 114 characters (`C:`, the path, `\\QUIBREL.LOG`)",
     "Start the run by a shorter path: map a drive to the log's directory, or nearer to it, "
     "and start there (`QUIBREL_DRIVES='C=/;L=/srv/a/deep/tree'`)"},
    {Trouble::lock_held,
     "`Permission denied ... at address " + address(at::run_end) + "`, after 10 seconds",
     "Another process held `quibrel.log` locked all that time (a program that keeps a "
     "record lock on it, a backup), or, where lock files are used, `quibrel.log.lck` of a "
     "run that still runs, or another machine's younger than 60 seconds",
     "`quibrel-check` names a record lock's holder, `fuser quibrel.log` the processes that "
     "have the log open (`lslocks` shows the holder of an open-file lock, as quibrel "
     "takes, as -1); a lock file names its holder: `cat quibrel.log.lck` (process id, "
     "start, host, boot id)"},
    {Trouble::lock_call_failed,
     "`Permission denied ... at address " + address(at::run_end) + "`, at once",
     "The lock call failed in a way a local disk never answers (`EIO`, or `ENOLCK` where "
     "record locks should be there), or the lock file that the run held was taken over by "
     "another machine's run before the write",
     "Check the file system (`dmesg`); on a tree that several machines share, set the "
     "same `QUIBREL_LOCKING` on every node"},
    {Trouble::lock_file_not_made,
     "`Path/File access error ... at address " + address(at::run_end) + "`",
     "Where lock files are used (`QUIBREL_LOCKING=file`, or a tree that several machines "
     "share), `quibrel.log.lck` cannot be made beside the log: the user that runs quibrel may "
     "write the log but not its directory, or a file-size limit (`ulimit -f`) is below the "
     "lock file's one line; or the write of the line was refused for another reason than "
     "room",
     "Let that user write the log's directory, or raise `ulimit -f`; else `dmesg`"},
    {Trouble::log_on_read_only_file_system,
     "`Permission denied ... at address " + address(at::log_open) + "`",
     "The log's directory is on a file system mounted read-only (a read-only bind mount, a "
     "snapshot, a file system the kernel made read-only after errors)",
     "Start the run in the log's directory on a writable file system (`mount -o "
     "remount,rw`), after `dmesg` for why it went read-only"},
    {Trouble::log_not_writable,
     "`Path/File access error ... at address " + address(at::log_open) + "`",
     "The log cannot be written: it is read-only (no write permission for anyone, even "
     "for root), or the directory does not let it be created",
     "`chmod u+w quibrel.log`, or run in a directory the host's user may write"},
    {Trouble::lookup_not_readable,
     "`Path/File access error ... at address " + address(at::node_dat_open) + "` or `" +
         address(at::who_is_on_open) + "`",
     "`node.dat` or the who-is-on file, or a directory on the way, may not be read by the "
     "user that runs quibrel",
     "Give that user read permission (and search permission on the directories)"},
    {Trouble::disk_full, "`Disk full ... at address " + address(at::run_end) + "`",
     "The disk, a quota or a file-size limit stopped the write of the log line (on a "
     "network file system: the server said so when the line was flushed); the log is left "
     "as it was",
     "Free space, or raise the quota or `ulimit -f`"},
    {Trouble::log_device_refuses,
     "`Device I/O error ... at address " + address(at::log_print) + "`",
     "`quibrel.log` is a device, or a link to one, that refused the line (`/dev/full`, a "
     "terminal that has gone): a device takes the line as it is printed",
     "Let `quibrel.log` be a regular file (remove the link), or a FIFO that a logger reads"},
    {Trouble::upload_with_directories,
     "The log line names the upload with its directories, `/SRV/UP/FILE.ZIP`",
     "Only backslashes divide directories in the upload's name",
     "Pass the name alone or a DOS path (see Running quibrel from a Linux host)"},
    {Trouble::waits_for_key,
     "The run hangs after a report, showing \"Hit any key to return to system\"",
     "Standard input and output are a terminal (a pseudo-terminal of the host) and the "
     "report waits for a key",
     "Start it with `</dev/null`"},
    {Trouble::no_line_exit_0, "Exit 0, and no line in the log",
     "The usage screen was shown (see above), or the run was stopped by Ctrl+C or SIGINT "
     "(\"*Break*\")",
     "Look at standard output"},
    {Trouble::empty_log_left, "An empty `quibrel.log` after a run that reported an error",
     "The log was missing: the run made it when it opened it, and then failed before its "
     "line (the report tells why)",
     "The empty log is harmless; the next run writes into it"},
    {Trouble::text_after_ctrl_z, "Text after a Ctrl-Z near the log's end is gone",
     "A Ctrl-Z among the last 128 bytes is DOS's end of the text: the new line is written "
     "over it and over what followed it (as DOS programs did), the rest of the file kept",
     "Keep no text after a Ctrl-Z in the log, or strip the Ctrl-Z (`tr -d '\\032'`)"},
    {Trouble::upload_with_blank,
     "The log line names only the first word of an upload whose name has a blank "
     "(`my upload.zip` logged as `MY`), exit 0",
     "A blank ends a word of the command line: the rest of the name is a third word, which "
     "quibrel does not read",
     "Let the host give uploads names without blanks (`rz` keeps them) before it runs "
     "quibrel: `mv \"$f\" \"${f// /_}\"`"},
    {Trouble::command_line_cut, "The log line names an upload whose name is cut short, exit 0",
     "DOS's command line holds 126 characters: what the configuration file's name and the "
     "upload's name take past that is never read",
     "Pass the upload's name alone (`file.zip`), not its whole path, and keep the "
     "configuration file's name short"},
};

// The components of a DOS path, at either separator.
std::vector<std::string_view> components_of(std::string_view name) {
  // The drive goes first, or "C:" would stick to the first component: C:.BBS\Q.CFG must give .BBS,
  // not C:.BBS, for the test of a leading dot to see it. The size test comes before the look at
  // the second character, so an empty or one-letter name passes through whole.
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  // The result is made of views without text of their own, so the string passed in must outlive
  // them.
  return dos::split(name, "\\/");
}

// Why a configuration file's name leads to the usage screen, where a row says more than
// that it cannot be opened.
std::optional<Trouble> usage_cause(const Facts& facts, const ErrorMet& error) {
  // The views stay good through this function because they are taken from the caller's facts, not
  // from a temporary copy.
  std::vector<std::string_view> parts = components_of(facts.config_filename);
  // The code splits the causes in two. A bad file name means DOS refused the spelling, so the
  // components are inspected; with another code the spelling was accepted, and what is left to
  // explain is where the name led.
  if (error.code == runtime::error_bad_file_name) {
    // This loop runs over all components before the length is looked at, so a leading dot wins
    // wherever it stands: /longdirname.d/.bbs/q.cfg is put down to .bbs, although the long
    // component comes first.
    for (std::string_view part : parts)
      if (part.starts_with('.')) return Trouble::usage_leading_dot;
    // Directories are measured as well as the file's own name, since a long component anywhere on
    // the path gets the name refused.
    for (std::string_view part : parts) {
      // The position of the first dot equals the number of characters before it. In
      // QUIBRELCONF.CFG it is 11, over the limit of 8, so the row applies; in QUIBREL.CFG it is 7
      // and passes. Exactly 8 is still allowed.
      size_t dot = part.find('.');
      // A component without a dot is passed over however long it is: the row's explanation rests
      // on the name's own dot becoming a second one, and here there is none.
      if (dot != std::string_view::npos && dot > 8) return Trouble::usage_nine_characters;
    }
    // Refused for another reason, such as a forbidden character. The caller still gives the
    // general row for the usage screen, so no guess is made here.
    return std::nullopt;
  }
  // A host path under a drive whose directory is not the root: /SRV/BBS/Q.CFG under
  // C=/srv/bbs is looked for as /srv/bbs/srv/bbs/q.cfg.
  if (!facts.config_drive_directory) return std::nullopt;
  // The comparison below is exact as to case. Just the directory is raised to upper case here, so
  // the configuration file's name has to arrive in upper case already, as in /SRV/BBS/Q.CFG.
  std::string directory = dos::upper_ascii(*facts.config_drive_directory);
  std::string name = facts.config_filename;
  // The host directory is written with slashes while the name may have either separator. The
  // change is made on a copy, so the facts keep the name as it was given.
  std::replace(name.begin(), name.end(), '\\', '/');
  // Without this, C:/SRV/BBS/Q.CFG would begin with the drive letter and could not match
  // /SRV/BBS/.
  if (name.size() >= 2 && name[1] == ':') name.erase(0, 2);
  // The added slash makes the match end at a whole component: /SRV/BBS/Q.CFG matches the directory
  // /srv/bbs, while /SRV/BBS2/Q.CFG does not.
  if (name.starts_with(directory + "/")) return Trouble::usage_host_path_under_drive;
  return std::nullopt;
}

// Tells the three rows for settings apart by the wording of the refusal, as no code comes with it.
// The line must come without the "quibrel: " prefix, or the first test fails; and whoever rewords
// those messages has to keep these phrases in step, since a mismatch shows up as the wrong row and
// not as an error.
Trouble setting_trouble(const std::string& line) {
  if (line.starts_with("QUIBREL_LOCKING")) return Trouble::locking_value;
  // The phrase " maps drive " alone is not enough. An entry that "maps drive D to a directory that
  // does not exist" has an unusable directory, but a line with " a second time" is about a
  // repeated letter, which the row for malformed drives covers.
  bool unusable_directory = line.find(" maps drive ") != std::string::npos &&
                            line.find(" a second time") == std::string::npos;
  // The malformed row is the fallback: an entry without LETTER=DIRECTORY, a repeated letter and an
  // empty value all end here, as would a new message that fits neither test above.
  return unusable_directory ? Trouble::drives_directory : Trouble::drives_malformed;
}

// The row of a report, by its error and the step it names.
std::optional<Trouble> report_trouble(const Facts& facts, const ErrorMet& error) {
  using namespace runtime;
  // The same code has different causes at different steps, so each case below asks where the error
  // was met. The address has to equal the step's own exactly; a neighbouring address counts as no
  // match.
  auto met = [&](Where step) { return error.address == step.address(); };
  switch (error.code) {
    case error_device_timeout:
      // Both reads share a row because its text names both offsets, and the sysop tells the two
      // files apart by the address in the report.
      if (met(at::node_dat_read) || met(at::who_is_on_read)) return Trouble::device_timeout_lookup;
      if (met(at::log_open)) return Trouble::device_timeout_log;
      break;
    case error_illegal_function_call:
      if (met(at::who_is_on_read)) return Trouble::illegal_function_call_caller;
      if (met(at::config_line_1) || met(at::config_line_2)) return Trouble::config_line_too_long;
      break;
    case error_input_past_end:
      // Input that ends at the second line means the first was read, so the file has content but
      // too few lines; ending at the first line, tested next, means there was nothing to read.
      if (met(at::config_line_2)) return Trouble::config_one_line;
      if (met(at::config_line_1)) return Trouble::config_empty;
      if (met(at::who_is_on_read)) return Trouble::who_is_on_empty;
      break;
    case error_path_not_found:
      if (met(at::node_dat_open)) return Trouble::node_dir_missing;
      if (met(at::who_is_on_open)) return Trouble::work_root_missing;
      break;
    case error_file_not_found:
      if (met(at::node_dat_open)) return Trouble::node_dat_link_to_nothing;
      if (met(at::log_open)) return Trouble::log_link_to_nothing;
      // Tested the other way round because two rows share this step. An address that is none of
      // the three leaves the switch and gets no row.
      if (!met(at::who_is_on_open)) break;
      return facts.node_dat_made ? Trouble::node_dat_created_who_is_on_missing
                                 : Trouble::who_is_on_missing;
    case error_device_unavailable:
      if (met(at::node_dat_open) || met(at::who_is_on_open))
        return Trouble::drive_unavailable_lookup;
      if (met(at::log_open)) return Trouble::drive_unavailable_log;
      break;
    case error_bad_file_name:
      if (met(at::node_dat_open)) return Trouble::bad_file_name_node_dir;
      if (met(at::who_is_on_open)) return Trouble::bad_file_name_work_root;
      if (met(at::log_open)) return Trouble::log_name_too_long;
      break;
    case error_permission_denied:
      // Refusal while the log is being opened is a matter of the file system; the same code at the
      // end of the run concerns the lock, which is why the step is looked at before the lock's
      // state.
      if (met(at::log_open)) return Trouble::log_on_read_only_file_system;
      if (!met(at::run_end)) break;
      // The address cannot tell a lock that someone else holds from a lock call that failed, so
      // the fact gathered by the dry run decides.
      return facts.log_lock_held ? Trouble::lock_held : Trouble::lock_call_failed;
    case error_path_file_access:
      // Three rows share this code: opening the log, making the lock file at the run's end, and
      // opening either lookup file.
      if (met(at::log_open)) return Trouble::log_not_writable;
      if (met(at::run_end)) return Trouble::lock_file_not_made;
      if (met(at::node_dat_open) || met(at::who_is_on_open)) return Trouble::lookup_not_readable;
      break;
    case error_disk_full:
      if (met(at::run_end)) return Trouble::disk_full;
      break;
    case error_device_io:
      if (met(at::log_print)) return Trouble::log_device_refuses;
      break;
    // Codes without a row are left alone, and the result is then empty, just as for a known code
    // at an unlisted step.
    default: break;
  }
  return std::nullopt;
}

}  // namespace

// The span looks straight into the static table, so it copies nothing and stays valid for the life
// of the program.
std::span<const Row> rows() { return table; }

// The reference points into the static table, so a caller may keep it.
const Row& row_of(Trouble trouble) {
  // The result of the search is used without a test for the end, which holds as long as the table
  // has a row for every Trouble. Whoever adds an enumerator must add its row too.
  return *std::find_if(std::begin(table), std::end(table),
                       [&](const Row& row) { return row.trouble == trouble; });
}

// The order of the tests is part of the result: each early return keeps rows of a later stage out
// of an outcome that did not get that far.
Troubles troubles_of(const Facts& facts) {
  Troubles troubles;
  // A refused setting stops quibrel at its start, so the other facts describe nothing that would
  // happen and are not looked at.
  if (facts.refused_setting) {
    troubles.end = setting_trouble(*facts.refused_setting);
    return troubles;
  }
  // No word: the usage screen, with no error met.
  if (!facts.error && facts.config_filename.empty()) {
    // This row stands for the end because no file was named, so advice about a file that cannot be
    // opened would mislead. Exit 0 without a log line is what the sysop sees as well, hence the
    // second row.
    troubles.end = Trouble::usage_no_word;
    troubles.also.push_back(Trouble::no_line_exit_0);
    return troubles;
  }
  // A trapped error shows the usage screen and prints no report. It therefore has to be caught
  // before report_trouble, which would explain a report that the sysop does not see.
  if (facts.error && facts.error->trapped) {
    troubles.end = Trouble::usage_screen;
    // The general row is the end and the particular cause comes right after it. With
    // /home/sysop/.bbs/q.cfg the keys are usage_screen, then usage_leading_dot, then
    // no_line_exit_0.
    if (auto cause = usage_cause(facts, *facts.error)) troubles.also.push_back(*cause);
    troubles.also.push_back(Trouble::no_line_exit_0);
    return troubles;
  }
  if (facts.error) {
    // This may stay empty when no row fits the code and step. The rows below are still added, so a
    // caller must be ready for an empty end beside a filled list.
    troubles.end = report_trouble(facts, *facts.error);
    // Asked within the error branch because the key prompt belongs to a report.
    if (facts.waits_for_key) troubles.also.push_back(Trouble::waits_for_key);
    // A log the run creates is worth a row just when an error follows, for then it is left without
    // its line. In a run that succeeds, a new log is the normal outcome.
    if (facts.log_made) troubles.also.push_back(Trouble::empty_log_left);
  }
  // From here on the rows concern the log line and the command line, and they are added with or
  // without a reported error. In a run without an error they are all there is: the end stays
  // empty, and an empty list as well means that no row applies.
  if (facts.upload_with_slash) troubles.also.push_back(Trouble::upload_with_directories);
  if (facts.text_after_ctrl_z) troubles.also.push_back(Trouble::text_after_ctrl_z);
  // Independent of the next test: a long command line with a blank in the upload's name can earn
  // both rows, in this order.
  if (facts.upload_with_blank) troubles.also.push_back(Trouble::upload_with_blank);
  if (facts.command_line_cut) troubles.also.push_back(Trouble::command_line_cut);
  return troubles;
}

}  // namespace check
