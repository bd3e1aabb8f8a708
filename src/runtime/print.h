// Print output: print statements to the screen or to a file channel.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/errors.h"

namespace runtime {

struct Runtime;

// What follows an item: nothing (";"), or the line end that ends the statement.
enum class Separator : uint8_t { semicolon, end_of_statement };

void select_print_channel(Runtime& rt, int16_t file_number, const Where& where);
void print_text(Runtime& rt, std::string_view text, Separator separator,
                const Where& where);
void print_integer(Runtime& rt, int16_t value, Separator separator,
                   const Where& where);

// The target goes back to the screen, as after any raised error.
void reset_print_target(Runtime& rt);

// Bytes given to the screen, drawn on the terminal or written to redirected standard
// output; used by print statements and by a channel on "SCRN:".
void screen_write(Runtime& rt, std::string_view bytes);

}  // namespace runtime
