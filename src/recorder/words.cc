/*
 * Cuts a command line into words at blanks and tabs in one pass, handing a step's address to each
 * check, increment and append so that an error is reported there.
 */
#include "recorder/recorder.h"
#include "recorder/steps.h"

#include "runtime/startup.h"
#include "runtime/text.h"

namespace recorder {

using runtime::increment;
using runtime::statement_check;

void split_words(Runtime& rt, std::string_view command, int16_t& word_count, WordList& word_list,
                 int16_t words_allowed) {
  statement_check(rt, at::words_before_count);
  word_count = 0;
  statement_check(rt, at::words_before_scan);
  bool in_word = false;
  int16_t length = static_cast<int16_t>(command.size());
  for (int16_t i = 1; i <= length; i = increment(i, at::words_next_character)) {
    statement_check(rt, at::words_before_character);
    char c = command[static_cast<size_t>(i) - 1];
    if (c == ' ' || c == '\t') {
      in_word = false;
      continue;
    }
    if (!in_word) {
      // A word beyond words_allowed ends the scan and the rest is dropped: with 2 allowed, "a b c"
      // gives a and b.
      if (word_count == words_allowed) return;
      word_count = increment(word_count, at::words_next_word);
      in_word = true;
    }
    statement_check(rt, at::words_before_append);
    // Words are stored from index 1, since word_count has already been raised. Characters are
    // added to what the element holds, so the list must come in with empty words.
    runtime::append_text(word_list[static_cast<size_t>(word_count)], std::string_view(&c, 1),
                         at::words_append);
  }
}

}  // namespace recorder
