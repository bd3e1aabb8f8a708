#include "support/memory_services.h"

#include <algorithm>

#include "dos/dos_names.h"
#include "dos/open_rules.h"

namespace dos {
namespace {

constexpr size_t largest_transfer = 0xFFFF;        // one read or write: a 16-bit count
constexpr uint16_t settable_device_bits = 0x00FF;  // by IOCTL 4401h: the low byte alone

// A full name as the disk names it: DOS's reading of it ("BBS." is BBS), "\" between.
std::string disk_name(const std::string& full_name) {
  return dos_spelling(DosName(full_name).text());
}

// The directory that holds a name: "C:\BBS\NODE.DAT" -> "C:\BBS", "C:\NODE.DAT" -> "C:\".
std::string parent_of(const std::string& name) {
  size_t slash = name.find_last_of('\\');
  if (slash == std::string::npos) return {};
  // The root keeps its backslash: in "C:\NODE.DAT" the slash is at 2, so three characters stay. In
  // "C:\BBS\NODE.DAT" it is at 6, and the six before it are the directory.
  return slash <= 2 ? name.substr(0, 3) : name.substr(0, slash);
}

// The device that the last component of a name names, if any.
std::optional<Device> device_of(const std::string& name) {
  size_t slash = name.find_last_of('\\');
  return device_named(std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1));
}

uint16_t device_word(Device device) {
  if (device == Device::nul) return device_character | device_null;
  if (device == Device::con) return device_character | device_console_input | device_console_output;
  return device_character;
}

bool holds_a_wildcard(const std::string& name) {
  // With no backslash, npos + 1 wraps to 0 and the whole name is searched; otherwise only the last
  // component is.
  return name.find_first_of("*?", name.find_last_of('\\') + 1) != std::string::npos;
}

// PRN and LPT1 are the one printer port this DOS has.
bool on_printer_port(Device device) { return device == Device::prn || device == Device::lpt1; }

}  // namespace

void MemoryServices::add_file(const std::string& name, std::string_view bytes, bool read_only) {
  std::string path = disk_name(name);
  // Climbs until it meets a directory already known. The root is its own parent, so it is the
  // count test that ends the climb there once the root has been inserted.
  for (std::string dir = parent_of(path); !dir.empty() && !directories_.count(dir);
       dir = parent_of(dir))
    directories_.insert(dir);
  File file{std::vector<uint8_t>(bytes.begin(), bytes.end()), read_only};
  // A new name gets an empty pointer here, which is how the two cases below are told apart.
  auto& there = files_[path];
  if (there) {
    *there = std::move(file);  // the handles open on it see the new bytes
  } else {
    there = std::make_shared<File>(std::move(file));
  }
}

void MemoryServices::rename_file(const std::string& from, const std::string& to) {
  auto found = files_.find(disk_name(from));
  if (found == files_.end()) return;
  // Only the name moves: handles open on the file share it and go on reading and writing it. A
  // file already under the new name drops out of files_, but lives on while a handle holds it.
  std::shared_ptr<File> file = std::move(found->second);
  files_.erase(found);
  files_[disk_name(to)] = std::move(file);
}

std::string MemoryServices::file_text(const std::string& name) const {
  auto found = files_.find(disk_name(name));
  // A missing file and an empty one both give an empty text; has_file is what tells them apart.
  if (found == files_.end()) return {};
  return std::string(found->second->bytes.begin(), found->second->bytes.end());
}

std::vector<std::string> MemoryServices::file_names() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

Handle MemoryServices::add_open(Open open, std::shared_ptr<File> file) {
  open.file = std::move(file);
  Handle handle = first_free_handle;  // the first one free, as DOS gives them
  while (open_.count(handle)) ++handle;
  open_[handle] = std::move(open);
  return handle;
}

MemoryServices::Open* MemoryServices::find(Handle handle) {
  auto found = open_.find(handle);
  return found == open_.end() ? nullptr : &found->second;
}

template <class T>
Answer<T> MemoryServices::fail(uint16_t code, uint16_t extended) {
  // The extended code is the plain one unless the caller gives a finer one, as lock_for_writing
  // does for a lock violation.
  extended_ = extended != 0 ? extended : code;
  return {T{}, code};
}

// What stands in the way of a name before its file is looked at: a drive that is not
// there, a directory on the way that is not, no name at all; a device name, which stands
// in every directory that is there, is a device. Nothing when the file is what to find.
std::optional<Answer<Handle>> MemoryServices::before_the_file(const std::string& name,
                                                              uint8_t open_byte) {
  DosName parts(name);
  if (parts.drive() != 0 && !drives_.count(parts.drive()))
    return fail<Handle>(error_invalid_drive);
  // The last component is empty when the name ends in a backslash. This test comes before the
  // device test, so NUL in a directory that is not there is a missing path, not a device.
  if (parts.last().empty() || !directories_.count(parent_of(name)))
    return fail<Handle>(error_path_not_found);
  if (auto device = device_of(name)) {
    if (*device == Device::clock) return fail<Handle>(error_access_denied);
    return Answer<Handle>{add_open({name, open_byte, 0, device_word(*device), on_printer_port(*device)})};
  }
  if (directories_.count(name)) return fail<Handle>(error_access_denied);
  return std::nullopt;
}

Answer<Handle> MemoryServices::open(const std::string& full_name, uint8_t open_byte, IfMissing) {
  // A bad open byte is refused before the name is looked at, so it wins over a missing path or
  // file.
  if (!is_known_open(open_byte)) return fail<Handle>(error_invalid_access);
  std::string name = disk_name(full_name);
  if (auto answer = before_the_file(name, open_byte)) return *answer;
  auto file = files_.find(name);
  // The IfMissing argument has no part in this: a missing file is an error here, and making it
  // takes a call of create.
  if (file == files_.end()) return fail<Handle>(error_file_not_found);
  if (file->second->read_only && access_of(open_byte) != open_read)
    return fail<Handle>(error_access_denied);
  return {add_open({name, open_byte}, file->second)};
}

Answer<Handle> MemoryServices::create(const std::string& full_name) {
  std::string name = disk_name(full_name);
  // Checked first, so a wildcard can neither become a file's name nor reach the device test.
  if (holds_a_wildcard(name)) return fail<Handle>(error_path_not_found);
  if (auto answer = before_the_file(name, open_read_write)) return *answer;
  auto file = files_.find(name);
  if (file == files_.end()) {
    file = files_.emplace(name, std::make_shared<File>()).first;
  } else if (file->second->read_only) {
    return fail<Handle>(error_access_denied);
  }
  return {add_open({name, open_read_write}, file->second)};  // one that is there keeps its bytes
}

Answer<Unit> MemoryServices::close(Handle handle) {
  if (!open_.erase(handle)) return fail<Unit>(error_invalid_handle);
  return {};
}

Answer<uint16_t> MemoryServices::read(Handle handle, std::span<uint8_t> into) {
  Open* open = find(handle);
  if (!open && handle != standard_input) return fail<uint16_t>(error_invalid_handle);
  if (open && access_of(open->byte) == open_write) return fail<uint16_t>(error_access_denied);
  into = into.first(std::min(into.size(), largest_transfer));
  // Past the checks above, a null entry can only mean standard input, which is read from the same
  // queue as the devices. What is read is taken off the queue.
  if (!open || open->device) {
    size_t count = std::min(device_input_.size(), into.size());
    std::copy_n(device_input_.begin(), count, into.begin());
    device_input_.erase(0, count);
    return {static_cast<uint16_t>(count)};
  }
  const auto& bytes = open->file->bytes;
  // A seek may have left the position past the end; the comparison keeps the unsigned subtraction
  // from wrapping, and the read then gives 0 bytes.
  size_t available = open->position < bytes.size() ? bytes.size() - open->position : 0;
  size_t count = std::min(available, into.size());
  std::copy_n(bytes.begin() + open->position, count, into.begin());
  open->position += count;
  return {static_cast<uint16_t>(count)};
}

Answer<uint16_t> MemoryServices::write(Handle handle, std::span<const uint8_t> bytes) {
  // Standard output needs no entry in open_, so it is handled before the lookup that would refuse
  // it.
  if (handle == standard_output) {
    redirected_output_.append(bytes.begin(), bytes.end());
    return {static_cast<uint16_t>(bytes.size())};
  }
  Open* open = find(handle);
  if (!open) return fail<uint16_t>(error_invalid_handle);
  // This stands ahead of the empty write below, so a handle opened for reading cannot cut the file
  // either.
  if (access_of(open->byte) == open_read) return fail<uint16_t>(error_access_denied);
  bytes = bytes.first(std::min(bytes.size(), largest_transfer));
  if (open->device) {
    if (open->printer) printer_.append(bytes.begin(), bytes.end());
    return {static_cast<uint16_t>(bytes.size())};
  }
  auto& file = open->file->bytes;
  if (bytes.empty()) {  // the file ends at the position; what it gives up is free again
    // Must come before the resize, which loses the old length: a file of 300 bytes cut at 200
    // gives 100 back.
    if (disk_space_ && file.size() > open->position) *disk_space_ += file.size() - open->position;
    file.resize(open->position);
    return {0};
  }
  size_t count = bytes.size();
  if (disk_space_) {  // only what grows the file takes room
    size_t end = static_cast<size_t>(open->position) + count;
    // Counts from the later of the file's end and the position, so growth is never more than count
    // and the subtraction below cannot wrap. With 100 bytes in the file, position 90, 20 asked and
    // 4 free, growth is 10, 4 are taken and count drops to 14.
    size_t growth = end > file.size() ? end - std::max<size_t>(file.size(), open->position) : 0;
    size_t taken = std::min(growth, *disk_space_);
    count -= growth - taken;
    *disk_space_ -= taken;
  }
  // Any gap between the old end and the position is filled with zero bytes.
  if (file.size() < open->position + count) file.resize(open->position + count);
  std::copy_n(bytes.begin(), count, file.begin() + open->position);
  open->position += count;
  return {static_cast<uint16_t>(count)};
}

Answer<Unit> MemoryServices::lock_for_writing(Handle handle) {
  Open* open = find(handle);
  if (!open) return fail<Unit>(error_invalid_handle);
  if (open->device || !keeps_writers_out(open->byte)) return {};  // nothing to keep out
  // The file its name names now: a file renamed meanwhile is left to its new name, and a
  // new empty one stands in for one renamed or removed with none in its place.
  std::shared_ptr<File>& named = files_[open->name];
  if (!named) named = std::make_shared<File>();
  // Locks are compared by the file itself, not by name, and the handle's own lock is passed over,
  // so locking twice succeeds. A lock goes away with its entry when the handle is closed.
  for (const auto& [other, file] : open_) {
    if (other != handle && file.locked && file.file == named)
      return fail<Unit>(error_lock_violation, extended_lock_violation);
  }
  if (open->file != named) {
    open->file = named;
    // The old position belonged to another file. When the handle already has the right one, its
    // position is kept.
    open->position = 0;
  }
  open->locked = true;
  return {};
}

Answer<uint64_t> MemoryServices::seek(Handle handle, int64_t offset, Origin origin) {
  Open* open = find(handle);
  if (!open) return fail<uint64_t>(error_invalid_handle);
  if (origin != Origin::start && origin != Origin::current && origin != Origin::end)
    return fail<uint64_t>(error_invalid_function);
  if (open->device) return {0};
  auto length = static_cast<int64_t>(open->file->bytes.size());
  int64_t base = origin == Origin::start     ? 0
                 : origin == Origin::current ? static_cast<int64_t>(open->position)
                                             : length;
  // From the end of a 300-byte file, an offset of -128 gives 172. A target past the end is allowed
  // and the file grows only on a write; one below 0 fails with the position unchanged.
  int64_t target = base + offset;
  if (target < 0) return fail<uint64_t>(error_seek);
  open->position = static_cast<uint64_t>(target);
  return {open->position};
}

Answer<uint16_t> MemoryServices::device_info(Handle handle) {
  if (handle == standard_input) return {input_word_};
  if (handle == standard_output) return {output_word_};
  Open* open = find(handle);
  if (!open) return fail<uint16_t>(error_invalid_handle);
  if (!open->device) return {static_cast<uint16_t>(drive_ - 'A')};
  return {static_cast<uint16_t>(open->device | (open->raw ? device_raw : 0))};
}

Answer<Unit> MemoryServices::set_device_info(Handle handle, uint16_t word) {
  Open* open = find(handle);
  if (!open) return fail<Unit>(error_invalid_handle);
  // The word is judged before the kind of handle, so 01A4h is invalid data even on a file, while
  // 00A4h gets as far as the device test.
  if ((word & ~settable_device_bits) != 0) return fail<Unit>(error_invalid_data);
  if (!open->device) return fail<Unit>(error_invalid_function);
  // Of the bits let through, only the raw one is remembered; device_info puts it back into its
  // answer.
  open->raw = (word & device_raw) != 0;
  return {};
}

Answer<std::string> MemoryServices::current_directory(char letter) {
  if (!drives_.count(letter)) return fail<std::string>(error_invalid_drive);
  auto found = directories_of_.find(letter);
  // A drive that is there but has no directory set answers with empty text, not an error.
  return {found == directories_of_.end() ? std::string() : found->second};
}

DateTime MemoryServices::now() {
  if (clock_readings_.empty()) return DateTime{};
  DateTime reading = clock_readings_.front();
  // The last reading stays and repeats: two readings give first, second, second and so on.
  if (clock_readings_.size() > 1) clock_readings_.pop_front();
  return reading;
}

uint8_t MemoryServices::read_key() {
  ++keys_read_;
  // A read with no key left returns 0 at once instead of waiting, and is still counted in
  // keys_read_.
  if (keys_.empty()) return 0;
  uint8_t key = static_cast<uint8_t>(keys_.front());
  keys_.erase(0, 1);
  return key;
}

KeyRequests MemoryServices::take_key_requests() {
  if (key_requests_.empty()) return {};
  // Each call uses up one queued set of requests, so a test can place them at successive polls.
  KeyRequests requests = key_requests_.front();
  key_requests_.pop_front();
  return requests;
}

void MemoryServices::hold_until_key() {
  // Uses up one key if there is one and returns either way; unlike read_key, it does not count it.
  if (!keys_.empty()) keys_.erase(0, 1);
}

}  // namespace dos
