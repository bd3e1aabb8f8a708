// Any command tail splits into at most five upper-case words without blanks or tabs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/memory_services.h"
#include "recorder/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dos::MemoryServices dos;
  runtime::Runtime rt(dos);
  recorder::WordList words;
  int16_t count = 0;
  // The text made from the raw input must already fit the 126 characters of a DOS command tail
  // before it is split.
  std::string text = runtime::command_text_of(std::string(reinterpret_cast<const char*>(data), size));
  if (text.size() > 126) __builtin_trap();
  recorder::split_words(rt, text, count, words, recorder::max_words);
  // Words are numbered from 1, so slot 0 has to stay empty.
  if (count < 0 || count > recorder::max_words || !words[0].empty()) __builtin_trap();
  for (int16_t i = 1; i <= 5; ++i) {
    // Traps on an empty slot up to count or a filled one after it: with count 2, slots 1 and 2
    // hold text and 3 to 5 none.
    if ((i <= count) == words[static_cast<size_t>(i)].empty()) __builtin_trap();
    for (char c : words[static_cast<size_t>(i)])
      if (c == ' ' || c == '\t' || (c >= 'a' && c <= 'z')) __builtin_trap();
  }
  return 0;
}
