/*
 * Turns the finished dry run into the text shown to the user: labelled items, wrapped under a
 * fixed text column, that follow the run from its words to its exit code. Writer takes the steps
 * noted during the run and the file intents kept by DryRunServices, and skips the sections the run
 * did not reach. Lines and item lay out the text, while shown and escaped make values printable
 * before they are wrapped. The same facts are then matched to the Troubleshooting rows. A setting
 * refused before any run gets a shorter report built from the same pieces.
 */
#include "check/report.h"

#include <cstdio>
#include <vector>

namespace check {
namespace {

using recorder::Step;

// The report's columns: a label, then its text from this column, wrapped before the last
// (the 79th, which only a word cut there reaches).
constexpr size_t text_column = 20;
constexpr size_t last_column = 79;

// How a text is wrapped: at any blank, or not inside the double quotes of a value shown
// (whose own quotes are escaped), so that a value is broken only where it must be.
enum class Wrap { at_blanks, values_whole };

// The text's words: cut at its blanks, those of a value shown kept together.
std::vector<std::string_view> words_of(std::string_view text, Wrap wrap) {
  // The loop runs one step past the end so that the last word is pushed like the others. Two
  // blanks in a row give an empty word, which add() puts out as one more blank, so the spacing of
  // a text survives as long as it stays on one line.
  std::vector<std::string_view> words;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // Toggling is enough because escaped() turns a quote inside a value into \x22: the quotes left
    // in the text are the ones shown() put around it.
    if (i < text.size() && text[i] == '"' && wrap == Wrap::values_whole) quoted = !quoted;
    if (i == text.size() || (text[i] == ' ' && !quoted)) {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// Lines of text from `column` on: each word where it fits, else on the next line under the
// first; a value too long for a line broken at its blanks, a word too long for one (a long
// path) cut at the last column. Only a cut word fills a line to the last column, so that a
// reader knows to join that line to the next without a blank.
class Lines {
 public:
  // The first line comes in with its label already padded. The object keeps a reference to the
  // output, which must outlive it, and the last line reaches that output in the destructor.
  Lines(std::string& out, std::string line) : out_(out), line_(std::move(line)) {}
  ~Lines() {
    // A line of blanks alone is dropped, such as the fresh one left when a cut ended exactly with
    // the last word. A line with a label is kept even if no text followed.
    if (line_.find_first_not_of(' ') != std::string::npos) out_ += line_ + "\n";
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // Tries the gentlest break first: this line, then a fresh one, then the blanks inside a quoted
  // value, and last a cut. The recursion goes one level deep, since parts cut at blanks hold no
  // blank themselves.
  void add(std::string_view word) {
    if (fits(word)) return put(word);
    if (!empty()) next();
    if (fits(word)) return put(word);
    if (word.find(' ') != std::string_view::npos) {
      for (std::string_view part : words_of(word, Wrap::at_blanks)) add(part);
      return;
    }
    while (!fits(word)) {
      size_t room = last_column - line_.size() - gap();
      put(word.substr(0, room));
      next();
      word.remove_prefix(room);
    }
    if (word.empty()) {
      // Happens when the length is a multiple of the room, such as 59. With first_ false the next
      // word gets a gap before it, so it does not read as a continuation of the cut word.
      first_ = false;  // the cut ended the word: what follows begins after a blank
      return;
    }
    put(word);
  }

 private:
  // Both tests are needed: a label longer than the text column leaves no words put yet but a line
  // that is already too far along, and such a line is worth ending before a word is cut.
  bool empty() const { return line_.size() <= text_column && first_; }
  size_t gap() const { return first_ ? 0 : 1; }
  bool fits(std::string_view word) const {
    return line_.size() + gap() + word.size() < last_column;
  }
  void put(std::string_view word) {
    line_.append(gap(), ' ');
    line_ += word;
    first_ = false;
  }
  void next() {
    out_ += line_ + "\n";
    line_.assign(text_column, ' ');
    first_ = true;
  }

  std::string& out_;
  std::string line_;
  bool first_ = true;
};

// The text after a label, wrapped, its further lines under its first.
void item(std::string& out, std::string_view label, std::string_view text,
          Wrap wrap = Wrap::values_whole) {
  std::string line(label);
  // Short labels are padded to the text column. One of 20 characters or more still gets a single
  // blank after it, and its text starts further right.
  line.resize(std::max(line.size() + 1, text_column), ' ');
  Lines lines(out, line);
  if (text.empty()) return;
  for (std::string_view word : words_of(text, wrap)) lines.add(word);
}

// A line from the first column, wrapped at blanks within the last.
std::string folded(std::string_view text) {
  std::string out, line;
  while (!text.empty()) {
    size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    // Unlike Lines, this may fill the last column. A word too long for a line also meets this
    // test, so whatever was gathered is flushed before the word is cut and the order of the text
    // holds.
    if (!line.empty() && line.size() + 1 + word.size() > last_column) {
      out += line + "\n";
      line.clear();
    }
    if (word.size() > last_column) {  // longer than a line: cut
      out += std::string(word.substr(0, last_column)) + "\n";
      // Only the piece put out is removed. The rest of the word stays at the head of the text and
      // is taken up as a word again on the next turn.
      text = text.substr(last_column);
      continue;
    }
    if (!line.empty()) line += ' ';
    line += word;
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  }
  return out + line + "\n";
}

std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// A DOS answer in words.
template <class T>
std::string in_words(const dos::Answer<T>& answer) {
  // The critical error goes first: when there is one, it is what the report names and the plain
  // error code is not looked at. The answer's value is not used, so the same words serve opens and
  // creates.
  if (answer.critical) {
    switch (answer.critical->code) {
      case dos::critical_write_protected: return "critical error: the disk is write-protected";
      case dos::critical_not_ready: return "critical error: not ready (it would not answer)";
      case dos::critical_out_of_paper: return "critical error: out of paper";
      case dos::critical_read_fault: return "critical error: read fault";
      case dos::critical_write_fault: return "critical error: write fault";
      default: return "critical error " + hex(answer.critical->code, 2) + "h";
    }
  }
  switch (answer.error) {
    case dos::error_file_not_found: return "DOS error 2, file not found";
    case dos::error_path_not_found: return "DOS error 3, path not found (a directory on the way)";
    case dos::error_too_many_open_files: return "DOS error 4, too many open files";
    case dos::error_access_denied: return "DOS error 5, access denied";
    case dos::error_invalid_drive: return "DOS error 0Fh, no such drive";
    default: return "DOS error " + hex(answer.error, 2) + "h";
  }
}

// Why a create the run would make fails. A create that finds no file where an entry stands
// meets a link to nothing: the exclusive create refuses the link, and the file it names
// is not there (a log whose target was rotated away).
std::string create_refusal(const dos::Answer<dos::Unit>& created) {
  std::string why = "and could not be created: " + in_words(created);
  // The remark about the link is tied to the plain error code, so it must not follow a text in
  // which in_words() described a critical error instead.
  if (!created.critical && created.error == dos::error_file_not_found)
    why += " (the name is a link to a file that is not there)";
  return why;
}

std::string quoted_line(std::string_view line) {
  // The CR LF comes off before escaping, else it would show as \x0D\x0A inside the quotes. A line
  // cut short has no such end, and the text says so.
  bool ended = line.ends_with("\r\n");
  if (ended) line.remove_suffix(2);
  return shown(line) + (ended ? ", and CR LF" : ", without a line end");
}

std::string heading(const std::string& command_tail) {
  return folded("What `quibrel " + escaped(command_tail) + "` would do here, step by step") +
         "(a dry run: nothing is created, written or locked)\n\n";
}

// A row of the Troubleshooting table, its cells as README.md has them.
void quote(std::string& out, const Row& row, std::string_view label) {
  // The cells are prose, so they wrap at any blank. Under values_whole a quote in them would hold
  // the words after it together as if they were a value.
  item(out, label, "README.md: " + std::string(row.symptom), Wrap::at_blanks);
  item(out, "  cause", row.cause, Wrap::at_blanks);
  item(out, "  fix", row.fix, Wrap::at_blanks);
}

// Builds one report from one finished run. It refers to the run and its files without copying
// them, so both must outlive it, and since out_ only grows, write() is meant to be called once per
// object.
class Writer {
 public:
  explicit Writer(const DryRunResult& run) : run_(run), files_(run.services->files()) {}

  // The sections follow the order of the run, and the notes decide which appear: a step that was
  // not noted was not reached, so its section is left out.
  std::string write() {
    out_ += heading(run_.command_tail);
    words();
    if (!value(Step::config_filename).empty()) configuration_file();
    if (note(Step::node_dir)) node_dat();
    if (note(Step::node_number)) who_is_on_file();
    if (log()) log_file();
    line();
    output();
    system_log();
    troubleshooting();
    verdict();
    return out_;
  }

 private:
  // Null means that the run did not note this step. value() turns that into an empty string, so
  // where "not reached" and "reached but empty" must differ, ask note().
  const std::string* note(Step step) const { return run_.notes->value(step); }
  std::string value(Step step) const {
    const std::string* noted = note(step);
    return noted ? *noted : std::string();
  }
  // The file the run opened as its `index`th: the configuration file, node.dat, the
  // who-is-on file, the log.
  const FileIntent* file(size_t index) const {
    // The index leans on the order in which the run first opens its files, as DryRunServices keeps
    // them. If the run opened another file in between, the indexes used here would have to move
    // with it. A run that ended early has fewer files and gives null.
    return index < files_.size() ? &files_[index] : nullptr;
  }
  const FileIntent* log() const {
    // The fourth file counts as the log only if its first open asked to write. That flag is set by
    // DryRunServices::open when the name is new to it.
    const FileIntent* log = file(3);
    return log && log->for_writing ? log : nullptr;
  }
  const std::optional<ErrorMet>& error() const { return run_.notes->error(); }

  void words() {
    if (value(Step::config_filename).empty()) {
      item(out_, "words", "none: the command line holds no word");
      return;
    }
    item(out_, "words",
         "config_filename " + shown(value(Step::config_filename)) + ", upload_filename " +
             shown(value(Step::upload_filename)));
    if (run_.command_line_cut)
      item(out_, "  cut short",
           "the arguments reach past DOS's command line of 126 characters: quibrel reads "
           "the upload's name as " + shown(value(Step::upload_filename)));
    if (run_.upload_with_blank)
      item(out_, "  more words",
           "the command line holds more than two words (an upload's name with a blank): "
           "quibrel reads its second alone as the upload's name");
  }

  // Where a file is: its full DOS name and the host path it comes to.
  void place(const FileIntent* file) {
    if (!file) return;
    item(out_, "  full DOS name", file->full_name);
    item(out_, "  host path",
         file->host_path ? *file->host_path : "none: a directory on the way is not there");
  }

  void configuration_file() {
    item(out_, "configuration file", value(Step::config_filename));
    const FileIntent* config = file(0);
    place(config);
    // A trapped error ends in the usage screen and not in a report, so it is explained here beside
    // the file. If no file was opened at all, the text begins with the run's message.
    if (error() && error()->trapped) {
      std::string why = config ? in_words(config->opened) + "; " : std::string();
      item(out_, "  cannot be opened",
           why + "the run meets \"" + std::string(runtime::error_message(error()->code)) +
               "\" and shows its usage screen instead of a report");
    }
    config_line("  line 1", Step::node_dir_as_read, Step::node_dir, "the node directory");
    config_line("  line 2", Step::work_root_as_read, Step::work_root, "the work root");
  }

  void config_line(std::string_view label, Step as_read, Step closed, std::string_view role) {
    // The two notes are separate steps: a run can have read the line without having closed it with
    // a backslash, and then only the text as read is shown.
    if (!note(as_read)) return;
    std::string text = shown(value(as_read));
    if (note(closed)) text += ", with its backslash " + shown(value(closed));
    item(out_, label, text + " (" + std::string(role) + ")");
  }

  void node_dat() {
    // No separator is added, because the node directory noted at this step already ends in its
    // backslash.
    item(out_, "node.dat", value(Step::node_dir) + "node.dat");
    const FileIntent* node = file(1);
    place(node);
    // The create is tested first because opened keeps the answer of the first open, which can be a
    // refusal even where the create after it succeeds.
    if (node && node->created) {
      item(out_, "  missing",
           node->created->ok() ? "would be created empty, and the node number read as 0"
                               : create_refusal(*node->created));
    } else if (node && !node->opened.ok()) {
      item(out_, "  cannot be opened", in_words(node->opened));
    }
    if (note(Step::node_number)) item(out_, "  node number", value(Step::node_number));
  }

  void who_is_on_file() {
    std::string number = value(Step::node_number);
    item(out_, "who-is-on file", value(Step::work_root) + "mwork\\whoson." + number);
    const FileIntent* who_is_on = file(2);
    place(who_is_on);
    if (who_is_on && !who_is_on->opened.ok())
      item(out_, "  cannot be opened", in_words(who_is_on->opened));
    if (note(Step::caller_name))
      item(out_, "  caller's name",
           shown(recorder::printable(value(Step::caller_name))) + ", as it would be logged");
  }

  void log_file() {
    // The caller must have checked log(): it is null when the run did not get as far as opening
    // the log for writing.
    const FileIntent& log = *this->log();
    item(out_, "log", "quibrel.log, in the working directory");
    place(&log);
    if (log.created) {
      item(out_, "  missing", log.created->ok() ? "would be created" : create_refusal(*log.created));
    } else if (!log.opened.ok()) {
      // The order of the cases matters from here: a failed open rules out the rest, and room_end
      // == 0 is false when no limit is known, so a device without one falls to the next case.
      item(out_, "  cannot be written", in_words(log.opened));
    } else if (log.not_a_file && log.room_end == 0) {
      item(out_, "  appended",
           "to what stands there, not a file: a device that refuses every write (as /dev/full "
           "does)");
    } else if (log.not_a_file) {
      item(out_, "  appended", "to what stands there, not a file: the line goes to what reads it");
    } else {
      item(out_, "  appended",
           log.size ? std::to_string(*log.size) + " bytes now" : "to the file there");
    }
    // A byte position means something in a file alone, so it is left out for a device or a FIFO.
    if (log.written_at && !log.not_a_file) line_place(log);
    if (log.outlook) lock(*log.outlook, log.created.has_value());
    // The line is noted without its CR LF, hence the 2. A line of 78 characters wants 80 bytes;
    // with room for 50, written holds 50 and the report says that the write stops after 50 of its
    // 80.
    size_t wanted = value(Step::log_line).size() + 2;
    if (log.written_at && log.written.size() < wanted && !log.not_a_file)
      item(out_, "  no room",
           "the disk or a file-size limit would stop the write after " +
               std::to_string(log.written.size()) + " of its " + std::to_string(wanted) +
               (!log.taken_back ? " bytes"
                : log.created    ? " bytes, and the new log be cut back to empty"
                                 : " bytes, and the log be cut back to its bytes of before"));
  }

  void line_place(const FileIntent& log) {
    uint64_t at = *log.written_at;
    std::string where = "byte " + std::to_string(at);
    // With a size of 1000 and a write at byte 990, the 10 bytes from there on would be written
    // over. Where the size is unknown or equal to the position, the line goes to the end.
    if (log.size && at < *log.size) {
      where += ", over the Ctrl-Z there: the " + std::to_string(*log.size - at) +
               " bytes from it to the end would be written over";
    } else {
      where += ", the end";
    }
    item(out_, "  the line at", where);
  }

  void lock(const dos::WriteOutlook& outlook, bool log_made) {
    using Guard = dos::WriteOutlook::Guard;
    std::string how;
    switch (outlook.guard) {
      case Guard::nothing:
        // A log the run would create does not exist yet, so the lack of a lock does not show that
        // a device stands there. DryRunServices::lock_for_writing draws the same line.
        how = log_made ? "none the host can tell of" : "nothing to lock: a FIFO or a device";
        break;
      case Guard::record_lock:
        how = "a record lock on the whole file (" + outlook.lock_call + ")";
        break;
      case Guard::lock_file_and_record_lock:
        how = "the lock file " + outlook.lock_file + " and a record lock (" + outlook.lock_call +
              ")" +
              (outlook.shared_file_system ? ", since other machines may share this file system"
                                          : ", as QUIBREL_LOCKING=file asks");
        break;
    }
    if (outlook.guard != Guard::nothing) {
      // The holder is asked for first, since a lock that someone holds may yet come free while
      // quibrel waits. Only without a holder does the lock's own answer decide the words.
      if (!outlook.holder.empty()) {
        how += "; held now by " + outlook.holder + ": quibrel would wait up to " +
               std::to_string(run_.lock_wait_seconds) + " seconds for it";
      } else if (outlook.lock.ok() && !outlook.remark.empty()) {
        how += "; it can be taken after this:";
      } else if (outlook.lock.ok()) {
        how += "; it can be taken now";
      } else {
        how += "; it cannot be taken";
      }
    }
    item(out_, "  lock", how);
    // The empty label puts the remark under the text of the lock, where the colon of "it can be
    // taken after this:" leads into it.
    if (!outlook.remark.empty()) item(out_, "", outlook.remark);
  }

  void line() {
    const FileIntent* log = this->log();
    // The CR LF at the end shows that the whole line was taken, as a write that stopped short
    // keeps only its first bytes. In that case the noted line is shown instead, marked as not
    // written.
    if (log && log->written_at && log->written.ends_with("\r\n")) {
      item(out_, "line", quoted_line(log->written));
    } else if (note(Step::log_line)) {
      item(out_, "line", quoted_line(value(Step::log_line) + "\r\n") + ", had it been written");
    }
  }

  void output() {
    const std::string& printed = run_.services->output();
    if (printed.empty()) return;
    std::string rule(last_column, '-');
    item(out_, "output",
         "quibrel would print this on standard output, byte for byte between "
         "the two rules:");
    // Appended as it is, past item(), because wrapping or escaping would change the bytes that the
    // text above promises to show.
    out_ += rule + "\n" + printed + rule + "\n";
    if (run_.services->waits_for_key())
      item(out_, "", "and then wait for a key: standard input and output are a terminal");
  }

  void system_log() {
    const std::vector<dos::Notice>& notices = run_.services->notices();
    if (notices.empty()) return;
    // The first notice alone picks the wording, even if the run gave several.
    std::string what = notices.front() == dos::Notice::failure
                           ? "a copy of the report, as an error,"
                           : "a warning of the usage screen";
    item(out_, "system log",
         run_.system_log.empty()
             ? "nothing goes there: QUIBREL_SYSLOG=off"
             : what + " would go to the system log at " + run_.system_log +
                   ", with the configuration file, the working directory and the host's cause");
  }

  Facts facts() const {
    Facts facts;
    facts.error = error();
    facts.config_filename = value(Step::config_filename);
    facts.config_drive_directory = run_.config_drive_directory;
    const FileIntent* node = file(1);
    facts.node_dat_made = node && node->created && node->created->ok();
    const FileIntent* log = this->log();
    facts.log_made = log && log->created && log->created->ok();
    facts.log_lock_held = log && log->outlook && !log->outlook->holder.empty();
    facts.waits_for_key = run_.services->waits_for_key();
    std::string upload = value(Step::upload_filename);
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // From C:\UP\A/B.ZIP this leaves A/B.ZIP, whose slash sets the fact below.
    std::string base = upload.substr(upload.rfind('\\') + 1);  // as the log line has it
    facts.upload_with_slash = note(Step::log_line) && base.find('/') != std::string::npos;
    // The byte at written_at is the Ctrl-Z itself, hence the + 1. With a size of 1000, a write at
    // 999 covers the Ctrl-Z alone and does not count; one at 990 has text after it and does.
    facts.text_after_ctrl_z =
        log && log->written_at && log->size && *log->size > *log->written_at + 1;
    // This fact and the next hold only once the log line was made up: a run that ended before had
    // no line for the upload's name to go wrong in.
    facts.upload_with_blank = run_.upload_with_blank && note(Step::log_line);
    facts.command_line_cut = run_.command_line_cut && note(Step::log_line);
    return facts;
  }

  void troubleshooting() {
    Troubles troubles = troubles_of(facts());
    if (troubles.end) {
      quote(out_, row_of(*troubles.end), "troubleshooting");
    } else if (error()) {
      // Said only when there was an error. A run without one that matches no row gets no entry
      // here.
      item(out_, "troubleshooting", "no row of README.md's table names this report");
    }
    for (Trouble trouble : troubles.also) quote(out_, row_of(trouble), "see also");
  }

  void verdict() {
    std::string text;
    // Exit code 0 stands for two outcomes, the usage screen and a logged line. The noted log line
    // tells them apart.
    if (run_.exit_code == 0 && !note(Step::log_line)) {
      text = "quibrel would show its usage screen and log nothing: exit code 0";
    } else if (run_.exit_code == 0) {
      text = "quibrel would log the line: exit code 0";
    } else {
      text = "quibrel would report the error and log nothing: exit code " +
             std::to_string(run_.exit_code);
      const FileIntent* log = this->log();
      // The dry run takes the lock's answer of this moment and does not wait, while quibrel would,
      // so with a holder the failure is only one of two possible ends.
      if (log && log->outlook && !log->outlook->holder.empty())
        text += "; unless the holder lets go of the lock within " +
                std::to_string(run_.lock_wait_seconds) + " seconds: then it would log the line";
    }
    item(out_, "verdict", text);
  }

  const DryRunResult& run_;
  const std::vector<FileIntent>& files_;
  std::string out_;
};

}  // namespace

std::string shown(std::string_view value) {
  std::string text = "\"";
  text += escaped(value);
  return text += '"';
}

std::string escaped(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    auto byte = static_cast<unsigned char>(c);
    // A backslash that would read as the start of \xHH is one itself.
    bool starts_escape = c == '\\' && i + 1 < value.size() && value[i + 1] == 'x';
    // The test uses the unsigned byte: a plain char may be negative from 0x80 up and would count
    // as below 0x20. Those bytes pass unchanged. A backslash is escaped only before an x, so a
    // literal \x41 becomes \x5Cx41 while ordinary DOS paths stay readable.
    if (byte < 0x20 || byte == 0x7F || c == '"' || starts_escape) {
      text += "\\x" + hex(byte, 2);
    } else {
      text += c;
    }
  }
  return text;
}

std::string report_of(const DryRunResult& run) { return Writer(run).write(); }

std::string refused_setting_report(const std::string& command_tail, const std::string& line) {
  std::string out = heading(command_tail);
  item(out, "settings",
       "quibrel would refuse them at its start, with this line on standard "
       "error:");
  item(out, "", "quibrel: " + line);
  Facts facts;
  facts.refused_setting = line;
  // The refused setting is the one fact given, as no run took place. The dereference relies on
  // troubles_of() naming an end for it, so that row must stay in the table.
  quote(out, row_of(*troubles_of(facts).end), "troubleshooting");
  item(out, "verdict", "quibrel would end at its start and log nothing: exit code 255");
  return out;
}

}  // namespace check
