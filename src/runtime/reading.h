// Line and record reading from open channels.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/errors.h"

namespace runtime {

struct Runtime;

// The next line of an input channel, without its line end.
std::string read_line(Runtime& rt, int16_t file_number, const Where& where);

// The next record of a random channel into the first `length` bytes of `into`; a short
// read is filled with zero bytes.
void get_record(Runtime& rt, int16_t file_number, std::span<uint8_t> into, int16_t length,
                const Where& where);

}  // namespace runtime
