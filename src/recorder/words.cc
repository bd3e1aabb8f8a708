#include "recorder/recorder.h"

#include "runtime/startup.h"
#include "runtime/text.h"

namespace recorder {

using runtime::increment;
using runtime::statement_check;

std::string command_text(std::string_view tail) {
  constexpr size_t tail_area = 127;  // the bytes after the program name, CR included
  tail = tail.substr(0, tail_area);
  size_t start = tail.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  std::string text;
  for (char c : tail.substr(start)) {
    if (c == '\r' || c == '\0' || text.size() == tail_area - 1) break;
    text += runtime::upper_char(c);
  }
  return text;
}

void split_words(Runtime& rt, std::string_view command, int16_t& word_count, WordList& word_list,
                 int16_t words_allowed) {
  statement_check(rt);
  word_count = 0;
  statement_check(rt);
  bool in_word = false;
  int16_t length = static_cast<int16_t>(command.size());
  for (int16_t i = 1; i <= length; i = increment(i)) {
    statement_check(rt);
    char c = command[static_cast<size_t>(i) - 1];
    if (c == ' ' || c == '\t') {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (word_count == words_allowed) return;
      word_count = increment(word_count);
      in_word = true;
    }
    statement_check(rt);
    runtime::append_text(word_list[static_cast<size_t>(word_count)], std::string_view(&c, 1));
  }
}

}  // namespace recorder
