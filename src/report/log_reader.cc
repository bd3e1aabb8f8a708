/*
 * Cuts blocks of bytes into lines, parses them and hands the sink entries in batches and faults
 * singly, in the order of the lines. A line that lies whole in a block is parsed in place; one cut
 * by a block's end is gathered in partial_ over later calls of feed. Entries are views into that
 * text, so a batch must be passed on before its text goes away. finish follows the last feed.
 */
#include "report/log_reader.h"

#include <cstring>

namespace report {

namespace {

constexpr char end_of_text = 0x1A;  // Ctrl-Z
constexpr char carriage_return = '\r';
// A line with its CR, as long as an entry can be.
constexpr size_t longest_kept_line = longest_entry + 1;

}  // namespace

void LogReader::pass_entries() {
  if (batched_ > 0) sink_.entries(batch_.data(), batched_);
  batched_ = 0;
}

// The entries before it first, so that the sink sees the lines in their order.
void LogReader::bad_line(LineFault fault) {
  pass_entries();
  sink_.bad_line(line_number_, fault);
}

void LogReader::line(std::string_view bytes) {
  ++line_number_;
  if (bytes.size() > longest_kept_line) return bad_line(LineFault::too_long);
  if (bytes.empty() || bytes.back() != carriage_return) return bad_line(LineFault::no_line_end);
  // Parsed straight into the batch's next free slot; after a fault batched_ has not moved, so the
  // next line overwrites it.
  LineFault fault = parse_entry(bytes.substr(0, bytes.size() - 1), batch_[batched_]);
  if (fault != LineFault::none) return bad_line(fault);
  if (++batched_ == batch_size) pass_entries();
}

// Text left without a line feed counts as a line and is a fault, even if it ends in a CR.
void LogReader::end_partial_line() {
  if (partial_.empty() && !overlong_) return;
  ++line_number_;
  bad_line(overlong_ ? LineFault::too_long : LineFault::no_line_end);
  partial_.clear();
  overlong_ = false;
}

bool LogReader::feed(std::string_view block) {
  if (ended_) return false;
  // The mark and all after it are ignored, in this block and in later ones.
  if (const void* mark = std::memchr(block.data(), end_of_text, block.size())) {
    block = block.substr(0, static_cast<const char*>(mark) - block.data());
    ended_ = true;
  }
  const char* at = block.data();
  const char* end = at + block.size();
  while (at < end) {
    const char* line_feed = static_cast<const char*>(std::memchr(at, '\n', end - at));
    const char* stop = line_feed ? line_feed : end;
    if (partial_.empty() && !overlong_ && line_feed) {
      line({at, static_cast<size_t>(stop - at)});
    } else {
      if (!overlong_) {
        partial_.append(at, stop);
        // Its bytes are dropped and only the flag remembers the line until its line feed, so a
        // file without line feeds does not pile up in memory.
        if (partial_.size() > longest_kept_line) {
          overlong_ = true;
          partial_.clear();
        }
      }
      if (line_feed) {
        if (overlong_) {
          ++line_number_;
          bad_line(LineFault::too_long);
          overlong_ = false;
        } else {
          std::string whole = std::move(partial_);
          // A moved-from string has no specified content, and the next line depends on partial_
          // being empty.
          partial_.clear();
          line(whole);
          pass_entries();  // its entry's views are into whole
        }
      }
    }
    at = line_feed ? line_feed + 1 : end;
  }
  pass_entries();  // their views are into block
  if (ended_) end_partial_line();
  return !ended_;
}

void LogReader::finish() {
  // After a Ctrl-Z, feed has already dealt with the unfinished line.
  if (!ended_) end_partial_line();
  ended_ = true;
}

}  // namespace report
