/*
 * Reads from open channels by line or by record. The line reader takes single bytes through
 * read_byte and may put one back; the record reader seeks and reads on the DOS handle itself,
 * finding its place from the channel's record_counter.
 */
#include "runtime/reading.h"

#include <algorithm>

#include "runtime/channels.h"
#include "runtime/dos_access.h"
#include "runtime/dos_failures.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace runtime {

std::string read_line(Runtime& rt, int16_t file_number, const Where& where) {
  Channel* channel = file_number >= 1 && file_number <= 255 ? rt.channels.find(file_number) : nullptr;
  if (!channel) raise_error(error_bad_file_name_or_number, where);
  if (channel->writes()) raise_error(error_input_past_end, where);

  auto byte = read_byte(rt, *channel, where);
  // Only an end before the first byte is an error; a last line without a CR is returned normally.
  if (!byte) raise_error(error_input_past_end, where);

  // Collected in pieces of 255 characters that are joined to the line.
  constexpr size_t piece_size = 255;
  std::string line;
  std::string piece;
  auto take = [&](uint8_t c) {
    piece += static_cast<char>(c);
    // A line of 600 bytes is joined as 255, 255 and, after the loop, 90.
    if (piece.size() == piece_size) {
      append_text(line, piece, where);
      piece.clear();
    }
  };
  // A line takes no more bytes from its file than a text holds, the dropped NULs counted
  // too: an endless stream of them (a device) ends as an over-long line does.
  size_t taken = 0;
  bool after_line_feed = false;
  for (; byte; byte = read_byte(rt, *channel, where)) {
    uint8_t c = *byte;
    // A CR right after a LF is kept as text, so LF CR does not end the line.
    if (c == 0x0D && !after_line_feed) {
      auto next = read_byte(rt, *channel, where);
      // The LF of a CR LF pair is swallowed; another byte belongs to the next line.
      if (next && *next != 0x0A) unread_byte(*channel);
      break;
    }
    if (++taken > max_text_length) raise_error(error_illegal_function_call, where);
    // Skipped before the flag below changes, so a NUL between LF and CR does not separate them.
    if (c == 0x00) continue;
    after_line_feed = c == 0x0A;
    take(c);
  }
  append_text(line, piece, where);
  return line;
}

void get_record(Runtime& rt, int16_t file_number, std::span<uint8_t> into, int16_t length,
                const Where& where) {
  Channel* channel = rt.channels.find(file_number);
  if (!channel) raise_error(error_bad_file_name_or_number, where);
  if (channel->open_mode != OpenMode::random) raise_error(error_bad_file_mode, where);
  // A shorter length is allowed: positions are still computed from the full record length.
  if (length > channel->record_length) raise_error(error_bad_record_length, where);
  if (length < 0 || static_cast<size_t>(length) > into.size())
    raise_error(error_illegal_function_call, where);

  channel->at_end = false;
  // Counter 3 with length 128 gives offset 384. The 64-bit product cannot wrap before the limit is
  // tested.
  uint64_t offset = static_cast<uint64_t>(channel->record_counter) *
                    static_cast<uint64_t>(channel->record_length);
  if (offset > UINT32_MAX) raise_error(error_bad_record_number, where);
  auto moved = dos_of(rt).seek(channel->file_handle, static_cast<int64_t>(offset), dos::Origin::start);
  if (moved.critical) raise_critical(rt, *moved.critical, channel->is_device, where);
  if (!moved.ok()) raise_error(error_bad_record_number, where);

  auto destination = into.first(static_cast<size_t>(length));
  auto got = dos_of(rt).read(channel->file_handle, destination);
  if (!got.ok()) raise_dos_failure(rt, got.critical, channel->is_device, where);
  if (channel->record_counter == INT32_MAX) raise_error(error_bad_record_number, where);
  ++channel->record_counter;
  // A short read is no error: 40 bytes of 128 leave 88 zeros and set at_end, and the counter has
  // still advanced.
  if (got.value < destination.size()) {
    std::fill(destination.begin() + got.value, destination.end(), uint8_t{0});
    channel->at_end = true;
  }
}

}  // namespace runtime
