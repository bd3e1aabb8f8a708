// The upload recorder: the run and its steps.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "runtime/system_texts.h"

namespace recorder {

using runtime::Runtime;

inline constexpr int16_t version_number = 1;
inline constexpr int16_t max_words = 5;
// The longest log line: a name of 30, " uploaded ", a base name of 126, " at ", the time,
// " on ", the date and CR LF. The log channel's buffer holds it, so that every line reaches
// the file in one write: a run that dies at any point leaves whole lines only.
inline constexpr int16_t longest_log_line = 30 + 10 + 126 + 4 + 8 + 4 + 10 + 2;
inline constexpr int16_t log_record_length = longest_log_line;

// Command-line words in slots 1 to 5; slot 0 is never written.
using WordList = std::array<std::string, 6>;

// The values the run tells an observer of its steps (runtime::RunObserver), as it takes them.
enum class Step : uint8_t {
  config_filename,
  upload_filename,
  node_dir_as_read,   // configuration line 1, before its closing backslash
  work_root_as_read,  // line 2
  node_dir,
  work_root,
  node_number,
  caller_name,
  log_line,  // without its line end
};

// A value noted for the observer, if there is one; each note stands inside the statement
// that takes the value, so that the run's steps stay as they are.
inline void note(Runtime& rt, Step step, std::string_view value) {
  if (rt.observer) rt.observer->noted(static_cast<int>(step), value);
}
inline std::string noted(Runtime& rt, Step step, std::string value) {
  note(rt, step, value);
  return value;
}
inline int16_t noted(Runtime& rt, Step step, int16_t value) {
  if (rt.observer) note(rt, step, std::to_string(value));
  return value;
}
// Slots 1 and 2 noted as the words they are.
inline const WordList& noted_words(Runtime& rt, const WordList& word_list) {
  note(rt, Step::config_filename, word_list[1]);
  note(rt, Step::upload_filename, word_list[2]);
  return word_list;
}

void split_words(Runtime& rt, std::string_view command, int16_t& word_count, WordList& word_list,
                 int16_t words_allowed);

// The whole run, from the first statement to the end of the program.
void run(Runtime& rt);

// The usage screen and the end of the program.
[[noreturn]] void usage_screen(Runtime& rt);
// The usage screen where the configuration file cannot be opened (error `code`): the sysop
// is warned of it too.
[[noreturn]] void usage_screen_for_unopened(Runtime& rt, uint16_t code);

// Node lookup: the node number from the first record of node_dir + "node.dat".
int16_t node_lookup(Runtime& rt, const std::string& node_dir);
// Caller lookup: the first line of the node's who-is-on file under work_root.
std::string caller_lookup(Runtime& rt, const std::string& work_root, int16_t node_number);
// The node number as it ends the who-is-on file's name: "12", "-1".
std::string node_text(int16_t node_number);
// The caller's name: the line's first 30 characters without blanks at either end.
std::string caller_name_of(const std::string& who_is_on_line);

int16_t count_char(Runtime& rt, const std::string& text, const std::string& character);
// The file name after its last backslash.
std::string base_name_of(Runtime& rt, const std::string& upload_filename);
// The text with every control byte but the tab, and DEL, written as "?": a log line never
// holds a byte that would end it early, end the file or reach the sysop's terminal.
std::string printable(std::string_view text);
// The log line without its line end; the caller's name and the base name as printable shows them.
std::string compose_log_line(Runtime& rt, const std::string& caller_name,
                             const std::string& base_name);

}  // namespace recorder
