#include "runtime/channels.h"

#include <algorithm>
#include <new>

#include "dos/dos_names.h"
#include "runtime/dos_access.h"
#include "runtime/dos_failures.h"
#include "runtime/expansion.h"
#include "runtime/print.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace runtime {
namespace {

// The open byte with another access, its sharing kept.
uint8_t with_access(uint8_t open_byte, uint8_t access) {
  return static_cast<uint8_t>((open_byte & ~dos::open_access_mask) | access);
}

struct DeviceWord {
  const char* word;
  SystemDevice device;
};
constexpr DeviceWord device_words[] = {
    {"KYBD", SystemDevice::keyboard}, {"SCRN", SystemDevice::screen},
    {"CONS", SystemDevice::console},  {"COM1", SystemDevice::com1},
    {"COM2", SystemDevice::com2},     {"LPT1", SystemDevice::lpt1},
    {"LPT2", SystemDevice::lpt2},     {"LPT3", SystemDevice::lpt3},
    {"PIPE", SystemDevice::none},  // refused below
};

// The device word a name begins with ("SCRN:"), if any.
const DeviceWord* device_word_of(const std::string& name) {
  if (name.size() < 5 || name[4] != ':') return nullptr;
  std::string word;
  for (int i = 0; i < 4; ++i) word += dos::upper_ascii(name[i]);
  for (const auto& entry : device_words)
    if (word == entry.word) return &entry;
  return nullptr;
}

// Which modes each system device takes; nullopt refuses with 54.
std::optional<OpenMode> device_mode(SystemDevice device, OpenMode mode) {
  switch (device) {
    case SystemDevice::keyboard:
      return mode == OpenMode::input ? std::optional(mode) : std::nullopt;
    case SystemDevice::screen:
      if (mode == OpenMode::random) return OpenMode::output;
      return mode == OpenMode::output ? std::optional(mode) : std::nullopt;
    case SystemDevice::lpt1:
    case SystemDevice::lpt2:
    case SystemDevice::lpt3:
      return (mode == OpenMode::output || mode == OpenMode::random) ? std::optional(mode)
                                                                     : std::nullopt;
    case SystemDevice::console:
      return mode == OpenMode::output ? std::optional(mode) : std::nullopt;
    case SystemDevice::com1:
    case SystemDevice::com2:
      return mode == OpenMode::append ? OpenMode::output : mode;
    case SystemDevice::none:
      break;
  }
  return std::nullopt;
}

const char* dos_device_name(SystemDevice device) {
  switch (device) {
    case SystemDevice::lpt1: return "LPT1";
    case SystemDevice::lpt2: return "LPT2";
    case SystemDevice::lpt3: return "LPT3";
    case SystemDevice::com1: return "COM1";
    case SystemDevice::com2: return "COM2";
    default: return nullptr;
  }
}

uint8_t access_code(OpenMode mode, AccessMode access) {
  if (access == AccessMode::read) return dos::open_read;
  switch (mode) {
    case OpenMode::input: return dos::open_read;
    case OpenMode::output: return dos::open_write;
    default: return dos::open_read_write;
  }
}

// Every channel but an input one creates its file when it is missing, and says so at each
// of its opens: a longer host name whose 8-and-3 form is the name is not that file.
dos::IfMissing if_missing(OpenMode mode) {
  return mode == OpenMode::input ? dos::IfMissing::fail : dos::IfMissing::create;
}

// Closes a handle the open no longer needs, raising what a failing close raises.
void close_handle(Runtime& rt, dos::Handle handle, const Where& where) {
  auto closed = dos_of(rt).close(handle);
  if (!closed.ok()) raise_dos_failure(rt, closed.critical, false, where);
}

// Which open of a disk file an answer comes from: the first of an input channel or of any
// other, the one after creating the file, or the write-only retry of an append open that
// was refused.
enum class OpenStage : uint8_t { first_for_input, first, after_create, write_only_retry };

// What the open of a disk file does with DOS's answer.
enum class OpenAction : uint8_t {
  take,                           // the channel has its handle
  raise,                          // the rule's run-time error
  raise_access_error,             // "Permission denied" or "Path/File access error"
  retry_write_only_if_appending,  // an append channel opens write-only; others as above
  create_and_reopen,              // creates the file, then opens it again as asked
  create_read_write_and_reopen,   // the same, read and write: not the write-only retry's
  refuse_the_retry,               // closes what the write-only retry opened, then raises
};

// The open table: a stage and DOS's answer (0: the open was good; any_other_answer: what
// no row of the stage names) give the action, and the run-time error it raises. A
// critical error raises from the critical-error table at every stage.
constexpr uint16_t any_other_answer = 0xFFFF;
struct OpenRule {
  OpenStage stage;
  uint16_t answer;
  OpenAction action;
  uint16_t error = 0;
};
constexpr OpenRule open_table[] = {
    {OpenStage::first_for_input, 0, OpenAction::take},
    {OpenStage::first_for_input, dos::error_path_not_found, OpenAction::raise, error_path_not_found},
    {OpenStage::first_for_input, dos::error_too_many_open_files, OpenAction::raise, error_too_many_files},
    {OpenStage::first_for_input, dos::error_access_denied, OpenAction::raise_access_error},
    {OpenStage::first_for_input, any_other_answer, OpenAction::raise, error_file_not_found},

    {OpenStage::first, 0, OpenAction::take},
    {OpenStage::first, dos::error_file_not_found, OpenAction::create_and_reopen},
    {OpenStage::first, dos::error_path_not_found, OpenAction::raise, error_path_not_found},
    {OpenStage::first, dos::error_too_many_open_files, OpenAction::raise, error_too_many_files},
    {OpenStage::first, dos::error_access_denied, OpenAction::retry_write_only_if_appending},
    {OpenStage::first, any_other_answer, OpenAction::raise, error_path_file_access},

    {OpenStage::after_create, 0, OpenAction::take},
    {OpenStage::after_create, dos::error_file_not_found, OpenAction::raise, error_file_not_found},
    {OpenStage::after_create, dos::error_access_denied, OpenAction::retry_write_only_if_appending},
    {OpenStage::after_create, any_other_answer, OpenAction::raise, error_path_file_access},

    {OpenStage::write_only_retry, 0, OpenAction::refuse_the_retry, error_path_file_access},
    {OpenStage::write_only_retry, dos::error_file_not_found, OpenAction::create_read_write_and_reopen},
    {OpenStage::write_only_retry, dos::error_path_not_found, OpenAction::raise, error_path_not_found},
    {OpenStage::write_only_retry, dos::error_too_many_open_files, OpenAction::raise, error_too_many_files},
    {OpenStage::write_only_retry, dos::error_access_denied, OpenAction::raise_access_error},
    {OpenStage::write_only_retry, any_other_answer, OpenAction::raise, error_path_file_access},
};

const OpenRule& open_rule(OpenStage stage, const dos::Answer<dos::Handle>& answer) {
  uint16_t code = answer.ok() ? 0 : answer.error;
  const OpenRule* other = nullptr;
  for (const OpenRule& rule : open_table) {
    if (rule.stage != stage) continue;
    if (rule.answer == code) return rule;
    if (rule.answer == any_other_answer) other = &rule;
  }
  return *other;  // every stage ends with its row for any other answer
}

// Creates a missing file for its channel and closes it again, raising what a failing
// create raises.
void create_file(Runtime& rt, const std::string& full_name, const Where& where) {
  auto created = dos_of(rt).create(full_name);
  if (created.critical) raise_critical(rt, *created.critical, false, where);
  if (!created.ok()) {
    if (created.error == dos::error_access_denied) {
      bool full = !dos_3_or_later(rt) || dos_of(rt).extended_error() == dos::extended_directory_full;
      raise_error(full ? error_too_many_files : error_path_file_access, where);
    }
    raise_error(created.error == dos::error_file_not_found ? error_file_not_found
                                                           : error_path_file_access,
                where);
  }
  close_handle(rt, created.value, where);
}

// Opens a disk file for a channel along the open table; the handle of a good open.
dos::Handle open_disk_file(Runtime& rt, const std::string& full_name, OpenMode mode,
                           uint8_t open_byte, const Where& where) {
  OpenStage stage = mode == OpenMode::input ? OpenStage::first_for_input : OpenStage::first;
  auto answer = dos_of(rt).open(full_name, open_byte, if_missing(mode));
  for (;;) {
    if (answer.critical) raise_critical(rt, *answer.critical, false, where);
    const OpenRule& rule = open_rule(stage, answer);
    switch (rule.action) {
      case OpenAction::take: return answer.value;
      case OpenAction::raise: raise_error(rule.error, where);
      case OpenAction::raise_access_error: raise_access_error(rt, where);
      case OpenAction::refuse_the_retry:
        close_handle(rt, answer.value, where);
        raise_error(rule.error, where);
      case OpenAction::retry_write_only_if_appending:
        if (mode != OpenMode::append) raise_access_error(rt, where);
        open_byte = with_access(open_byte, dos::open_write);
        stage = OpenStage::write_only_retry;
        break;
      case OpenAction::create_read_write_and_reopen:
        open_byte = with_access(open_byte, dos::open_read_write);
        [[fallthrough]];
      case OpenAction::create_and_reopen:
        create_file(rt, full_name, where);
        stage = OpenStage::after_create;
        break;
    }
    answer = dos_of(rt).open(full_name, open_byte, if_missing(mode));
  }
}

// Closes a channel's handle, unanswered, and frees its number: a failing step that was
// opening or closing the channel leaves nothing behind.
void release_channel(Runtime& rt, Channel& channel) {
  if (channel.has_handle()) dos_of(rt).close(channel.file_handle);
  rt.channels.remove(channel);
}

// The end mark of a text file, and how far from the end it is looked for.
constexpr uint8_t ctrl_z = 0x1A;
constexpr uint64_t end_mark_window = 128;

// Places an append channel at the first Ctrl-Z of its file's last 128 bytes, or at the end,
// and notes what the file held from there on. Done under the file's lock, right before the
// channel's first write, so that no other writer's line can come between.
void position_append(Runtime& rt, Channel& channel, const Where& where) {
  auto fail = [&](const std::optional<dos::Critical>& critical) {
    if (critical) raise_critical(rt, *critical, false, where);
    raise_error(error_bad_record_number, where);
  };
  dos::Handle handle = channel.file_handle;
  auto end = dos_of(rt).seek(handle, 0, dos::Origin::end);
  if (!end.ok()) fail(end.critical);
  Channel::Before before{end.value, {}};
  if (end.value > 0) {
    uint64_t window = end.value > end_mark_window ? end.value - end_mark_window : 0;
    auto moved = dos_of(rt).seek(handle, static_cast<int64_t>(window), dos::Origin::start);
    if (!moved.ok()) fail(moved.critical);
    // Until DOS gives no more bytes: a writer that takes no lock may have added some.
    std::vector<uint8_t> tail;
    uint8_t piece[end_mark_window];
    for (;;) {
      auto got = dos_of(rt).read(handle, std::span(piece));
      if (!got.ok()) raise_dos_failure(rt, got.critical, false, where);
      if (got.value == 0) break;
      tail.insert(tail.end(), piece, piece + got.value);
    }
    auto mark = std::find(tail.begin(), tail.end(), ctrl_z);
    before.first_byte = window + static_cast<uint64_t>(mark - tail.begin());
    before.overwritten.assign(mark, tail.end());
    if (mark != tail.end()) {
      auto back = dos_of(rt).seek(handle, static_cast<int64_t>(before.first_byte),
                                  dos::Origin::start);
      if (!back.ok()) fail(back.critical);
    }
  }
  channel.before_output = std::move(before);
}

// Takes the lock that keeps other writers out for an append channel's first write, and
// places the channel under it. A failure there leaves nothing behind: the channel goes.
void place_append(Runtime& rt, Channel& channel, const Where& where) {
  try {
    auto locked = dos_of(rt).lock_for_writing(channel.file_handle);
    if (!locked.ok()) raise_dos_failure(rt, locked.critical, false, where);
    position_append(rt, channel, where);
  } catch (const RunError&) {
    release_channel(rt, channel);
    throw;
  }
}

bool needs_placing(const Channel& channel) {
  return channel.open_mode == OpenMode::append && !channel.is_device && channel.has_handle() &&
         !channel.before_output;
}

// Puts an append channel's file back as it was before the channel's first byte: the old
// bytes from that byte on (a Ctrl-Z and what followed it) written again over what the
// failed write put there, then the file cut at its old end. In that order a file-size limit
// met by the line cannot cut the tail short: the write stopped at the limit, so no byte past
// it was written over, and a cut to no more than the file's size always goes in. Each step
// is tried a second time when it fails; the error that led here is what gets reported, so a
// failure on the way is not.
void restore_before_output(Runtime& rt, const Channel& channel) {
  if (!channel.before_output) return;
  const Channel::Before& before = *channel.before_output;
  dos::Handle handle = channel.file_handle;
  auto twice = [](auto&& step) { return step() || step(); };
  auto to = [&](uint64_t offset) {
    return twice([&] {
      return dos_of(rt).seek(handle, static_cast<int64_t>(offset), dos::Origin::start).ok();
    });
  };
  std::span<const uint8_t> old = before.overwritten;
  if (!old.empty() && to(before.first_byte)) {
    while (!old.empty()) {
      uint16_t put = 0;
      bool written = twice([&] {
        auto answer = dos_of(rt).write(handle, old.first(std::min<size_t>(old.size(), 0xFFFF)));
        put = answer.value;
        return answer.ok() && put > 0;
      });
      if (!written) break;  // past the limit: those bytes were never written over
      old = old.subspan(put);
    }
  }
  // Zero bytes: the file ends here.
  if (to(before.first_byte + before.overwritten.size()))
    twice([&] { return dos_of(rt).write(handle, {}).ok(); });
}

}  // namespace

Channel* ChannelTable::find(int number) {
  for (auto& channel : channels_)
    if (channel->file_number == static_cast<uint8_t>(number)) return channel.get();
  return nullptr;
}

Channel& ChannelTable::add(std::unique_ptr<Channel> channel) {
  channels_.push_back(std::move(channel));
  return *channels_.back();
}

void ChannelTable::remove(const Channel& channel) {
  std::erase_if(channels_, [&](const auto& held) { return held.get() == &channel; });
}

int16_t next_free_file_number(Runtime& rt) {
  int16_t candidate = 1;
  while (rt.channels.find(candidate)) ++candidate;
  return candidate;
}

namespace {

// What a name opens: one of the system's own devices ("SCRN:"), or what DOS finds under a
// full name; and the mode the channel gets.
struct OpenTarget {
  SystemDevice system_device = SystemDevice::none;
  std::string full_name;
  OpenMode mode = OpenMode::input;
};

void check_open_arguments(Runtime& rt, const std::string& name, int16_t file_number,
                          AccessMode access, SharingMode sharing, const Where& where) {
  if (file_number < 0 || file_number > 255) raise_error(error_bad_file_name_or_number, where);
  if ((access != AccessMode::not_given || sharing != SharingMode::not_given) &&
      !dos_3_or_later(rt))
    raise_error(error_feature_unavailable, where);
  if (name.empty()) raise_error(error_bad_file_name_or_number, where);
}

OpenTarget target_of(Runtime& rt, const std::string& name, OpenMode mode, const Where& where) {
  const DeviceWord* word = device_word_of(name);
  if (word == nullptr) return {SystemDevice::none, expand_file_name(rt, name, where), mode};
  if (word->device == SystemDevice::none) raise_error(error_feature_removed, where);
  auto accepted = device_mode(word->device, mode);
  if (!accepted) raise_error(error_bad_file_mode, where);
  return {word->device, "", *accepted};
}

// The number must be free and the record length valid; the length the channel gets.
int16_t checked_record_length(Runtime& rt, int16_t file_number, int16_t record_length,
                              OpenMode mode, const Where& where) {
  if (file_number == 0) raise_error(error_bad_file_name_or_number, where);
  if (rt.channels.find(file_number)) raise_error(error_file_already_open, where);
  if (record_length == 0 || record_length < record_length_not_given)
    raise_error(error_illegal_function_call, where);
  if (record_length != record_length_not_given) return record_length;
  return mode == OpenMode::random ? default_random_record_length : default_file_buffer_length;
}

// A file is open once for writing, or any number of times for reading.
void check_not_open_elsewhere(Runtime& rt, const OpenTarget& target, const Where& where) {
  if (target.system_device != SystemDevice::none) return;
  bool writing = target.mode == OpenMode::append || target.mode == OpenMode::output;
  for (const auto& other : rt.channels.all()) {
    if (other->system_device != SystemDevice::none || other->full_name != target.full_name) continue;
    if (writing || other->writes()) raise_error(error_file_already_open, where);
  }
}

// The DOS handle of the target, or nothing for the keyboard, the screen and the console.
std::optional<dos::Handle> open_handle(Runtime& rt, const OpenTarget& target, uint8_t open_byte,
                                       const Where& where) {
  if (target.system_device == SystemDevice::none) {
    return open_disk_file(rt, target.full_name, target.mode, open_byte, where);
  }
  const char* device = dos_device_name(target.system_device);
  if (device == nullptr) return std::nullopt;
  std::string device_name = std::string(1, dos_of(rt).current_drive()) + ":\\" + device;
  auto opened = dos_of(rt).open(device_name, open_byte);
  if (opened.critical) raise_critical(rt, *opened.critical, true, where);
  if (!opened.ok()) raise_error(error_device_unavailable, where);
  return opened.value;
}

// The new channel with its buffer, in the table; 7 when memory for it cannot be found.
Channel& add_channel(Runtime& rt, const OpenTarget& target, int16_t file_number,
                     int16_t record_length, std::optional<dos::Handle> handle,
                     const Where& where) {
  auto channel = std::unique_ptr<Channel>(new (std::nothrow) Channel);
  if (!channel) raise_error(error_out_of_memory, where);
  try {
    channel->buffer.resize(static_cast<size_t>(record_length));
  } catch (const std::bad_alloc&) {
    raise_error(error_out_of_memory, where);
  }
  channel->file_number = static_cast<uint8_t>(file_number);
  channel->open_mode = target.mode;
  channel->file_handle = handle.value_or(0);
  channel->record_length = record_length;
  channel->full_name = target.full_name;
  channel->system_device = target.system_device;
  if (target.system_device == SystemDevice::screen || target.system_device == SystemDevice::console ||
      target.system_device == SystemDevice::lpt1 || target.system_device == SystemDevice::lpt2 ||
      target.system_device == SystemDevice::lpt3)
    channel->line_width = device_line_width;
  return rt.channels.add(std::move(channel));
}

// A channel on a character device reads and writes it in raw mode, a byte at a time.
void set_up_device(Runtime& rt, Channel& channel, const Where& where) {
  if (!channel.has_handle()) {
    channel.is_device = true;
    channel.device_word = dos::device_character;
  } else {
    auto info = dos_of(rt).device_info(channel.file_handle);
    if (!info.ok() || !(info.value & dos::device_character)) return;
    uint16_t raw = static_cast<uint16_t>((info.value | dos::device_raw) & 0x00FF);
    if (!dos_of(rt).set_device_info(channel.file_handle, raw).ok())
      raise_error(error_device_io, where);
    channel.is_device = true;
    channel.device_word = info.value;
  }
  OpenMode mode = channel.open_mode;
  if (mode == OpenMode::input || mode == OpenMode::append || mode == OpenMode::output)
    channel.buffer.resize(1);
  if (mode == OpenMode::append) channel.open_mode = OpenMode::output;
}

}  // namespace

void open_channel(Runtime& rt, const std::string& name, int16_t file_number, int16_t record_length,
                  OpenMode mode, AccessMode access, SharingMode sharing, const Where& where) {
  check_open_arguments(rt, name, file_number, access, sharing, where);
  OpenTarget target = target_of(rt, name, mode, where);
  record_length = checked_record_length(rt, file_number, record_length, target.mode, where);
  check_not_open_elsewhere(rt, target, where);
  uint8_t open_byte = static_cast<uint8_t>(
      access_code(target.mode, access) |
      (sharing == SharingMode::shared ? dos::share_deny_none : dos::share_compatibility));
  std::optional<dos::Handle> handle = open_handle(rt, target, open_byte, where);
  // From here a failing step leaves nothing behind: no handle and no channel.
  try {
    Channel& channel = add_channel(rt, target, file_number, record_length, handle, where);
    set_up_device(rt, channel, where);
  } catch (...) {
    if (Channel* added = rt.channels.find(file_number)) {
      release_channel(rt, *added);
    } else if (handle) {
      dos_of(rt).close(*handle);
    }
    throw;
  }
}

std::optional<uint8_t> read_byte(Runtime& rt, Channel& channel, const Where& where) {
  if (channel.at_end) return std::nullopt;
  size_t capacity = channel.buffer.size();
  if (channel.buffer_position == channel.buffer_count) {
    // The keyboard is standard input: its end (a closed input, a hang-up) ends the file.
    dos::Handle handle = channel.system_device == SystemDevice::keyboard ? dos::standard_input
                                                                         : channel.file_handle;
    auto answer = dos_of(rt).read(handle, std::span(channel.buffer.data(), capacity));
    if (!answer.ok()) raise_dos_failure(rt, answer.critical, channel.is_device, where);
    uint16_t got = answer.value;
    channel.buffer_count = got;
    channel.buffer_position = 0;
    if (got == 0) {
      channel.at_end = true;
      return std::nullopt;
    }
  }
  uint8_t byte = channel.buffer[channel.buffer_position++];
  if (byte == 0x1A && channel.open_mode != OpenMode::random && !channel.is_device) {
    --channel.buffer_position;
    channel.at_end = true;
    return std::nullopt;
  }
  return byte;
}

void unread_byte(Channel& channel) {
  if (channel.buffer_position > 0) --channel.buffer_position;
}

namespace {

// One DOS write of bytes from a channel, by the write rule.
void write_out(Runtime& rt, Channel& channel, std::span<const uint8_t> bytes, const Where& where) {
  if (bytes.empty()) return;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (channel.system_device == SystemDevice::screen) return screen_write(rt, text);
  if (channel.system_device == SystemDevice::console) return dos_of(rt).console_out(text);
  if (needs_placing(channel)) place_append(rt, channel, where);
  auto answer = dos_of(rt).write(channel.file_handle, bytes);
  if (!answer.ok()) {
    // A lock taken from this process: another writer has the file now, and it is theirs.
    if (answer.error != dos::error_lock_violation || answer.critical)
      restore_before_output(rt, channel);
    raise_dos_failure(rt, answer.critical, channel.is_device, where);
  }
  size_t accepted = bytes.size() - (channel.is_console_output() ? 1 : 0);
  if (answer.value < accepted) {
    bool device = channel.is_device;
    restore_before_output(rt, channel);
    release_channel(rt, channel);
    raise_error(device ? error_device_io : error_disk_full, where);
  }
}

}  // namespace

void write_buffer(Runtime& rt, Channel& channel, const Where& where) {
  if (!channel.writes() || channel.buffer_position == 0) return;
  uint16_t count = channel.buffer_position;
  channel.buffer_position = 0;
  write_out(rt, channel, std::span(channel.buffer.data(), count), where);
}

void write_channel_bytes(Runtime& rt, Channel& channel, std::span<const uint8_t> bytes,
                         const Where& where) {
  for (uint8_t byte : bytes) {
    if (byte == 0x0D) channel.print_column = 0;
    else if (byte >= 0x20) ++channel.print_column;
  }
  size_t size = channel.buffer.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (channel.buffer_position == size) {
      write_buffer(rt, channel, where);
      channel.buffer_position = 0;  // a channel that writes nothing out drops the bytes
      if (bytes.size() - i >= size) return write_out(rt, channel, bytes.subspan(i), where);
    }
    channel.buffer[channel.buffer_position++] = bytes[i];
  }
}

void close_channel(Runtime& rt, int16_t file_number, const Where& where) {
  Channel* channel = rt.channels.find(file_number);
  if (!channel) return;
  try {
    if (!channel->is_device) write_buffer(rt, *channel, where);
  } catch (const RunError&) {
    if (Channel* still = rt.channels.find(file_number)) release_channel(rt, *still);
    throw;
  }
  bool device = channel->is_device;
  bool has_handle = channel->has_handle();
  dos::Handle handle = channel->file_handle;
  rt.channels.remove(*channel);
  if (!has_handle) return;
  auto closed = dos_of(rt).close(handle);
  if (!closed.ok()) raise_dos_failure(rt, closed.critical, device, where);
}

void close_all_channels(Runtime& rt, const Where& where) {
  while (!rt.channels.empty()) close_channel(rt, rt.channels.all().front()->file_number, where);
}

}  // namespace runtime
