/*
 * Answers DOS calls from maps and strings in memory, so that a test can set up a disk beforehand
 * and look at the results afterwards. An open handle keeps a file's name and position, not its
 * bytes, so two handles on one name see each other's writes. Calls such as open, read and seek
 * first log themselves in calls, then let their hook answer, and only then turn to the disk. A
 * hook's answer therefore leaves files and positions as they were.
 */
#include "dos/memory_services.h"

#include <algorithm>
#include <cstdio>

namespace dos {
namespace {

std::string hex_byte(uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// The directory that holds a name: "C:\BBS\NODE.DAT" -> "C:\BBS", "C:\NODE.DAT" -> "C:\".
std::string parent_of(const std::string& name) {
  size_t slash = name.find_last_of('\\');
  if (slash == std::string::npos) return {};
  // A backslash at index 2 is the root's own and must stay: "C:\NODE.DAT" gives its first three
  // characters. A root is thus its own parent, which loops that climb the path must allow for.
  return slash <= 2 ? name.substr(0, 3) : name.substr(0, slash);
}

// The device word when the last component names a DOS device.
uint16_t device_of(const std::string& name) {
  size_t slash = name.find_last_of('\\');
  std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
  // Cutting at the first dot makes an extension irrelevant: "C:\BBS\NUL.TXT" is the device NUL.
  // The comparison is case-sensitive, so names are expected in capitals.
  last = last.substr(0, last.find('.'));
  if (last == "NUL") return device_character | device_null;
  if (last == "CON") return device_character | device_console_input | device_console_output;
  for (const char* other : {"PRN", "AUX", "CLOCK$", "COM1", "COM2", "COM3", "COM4", "LPT1",
                            "LPT2", "LPT3"})
    if (last == other) return device_character;
  return 0;
}

}  // namespace

std::string memory_name(std::string_view full_name) {
  std::string name(full_name);
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

MemoryServices::MemoryServices() { directories.insert("C:\\"); }

void MemoryServices::add_file(const std::string& name, std::string_view bytes, bool read_only) {
  std::string path = memory_name(name);
  // Climbs until it meets a directory already present. On a new drive the root is inserted first
  // and then found as its own parent, which ends the loop.
  for (std::string dir = parent_of(path); !dir.empty() && !directories.count(dir);
       dir = parent_of(dir))
    directories.insert(dir);
  files[path] = File{std::vector<uint8_t>(bytes.begin(), bytes.end()), read_only};
}

std::string MemoryServices::file_text(const std::string& name) const {
  auto found = files.find(memory_name(name));
  if (found == files.end()) return {};
  return std::string(found->second.bytes.begin(), found->second.bytes.end());
}

Version MemoryServices::version() { return dos_version; }

Handle MemoryServices::add_open(Open open) {
  // Numbers only count up, so a closed handle stays invalid instead of coming to mean a later
  // file.
  Handle handle = next_handle_++;
  open_[handle] = std::move(open);
  return handle;
}

MemoryServices::Open* MemoryServices::find(Handle handle) {
  auto found = open_.find(handle);
  return found == open_.end() ? nullptr : &found->second;
}

Answer<Handle> MemoryServices::open(const std::string& full_name, uint8_t open_byte) {
  std::string name = memory_name(full_name);
  calls.push_back("3D " + name + " " + hex_byte(open_byte));
  if (on_open)
    if (auto answer = on_open(name, open_byte)) return *answer;
  // Devices are looked for before the directory, so a device name opens even under a directory
  // that does not exist.
  if (uint16_t device = device_of(name)) return {add_open({name, open_byte, 0, device})};
  if (!directories.count(parent_of(name))) return {0, error_path_not_found};
  auto file = files.find(name);
  if (file == files.end()) return {0, error_file_not_found};
  // Only the low three bits hold the access; the sharing bits above them are ignored, so 42h
  // counts as access 2.
  if (file->second.read_only && (open_byte & 0x07) != open_read) {
    extended = error_access_denied;
    return {0, error_access_denied};
  }
  return {add_open({name, open_byte, 0, 0})};
}

Answer<Handle> MemoryServices::create(const std::string& full_name) {
  std::string name = memory_name(full_name);
  calls.push_back("3C " + name);
  if (on_create)
    if (auto answer = on_create(name)) return *answer;
  if (!directories.count(parent_of(name))) return {0, error_path_not_found};
  // An existing file is replaced by an empty one, and handles already open on that name then find
  // no bytes.
  files[name] = File{};
  return {add_open({name, open_read_write, 0, 0})};
}

Answer<Unit> MemoryServices::close(Handle handle) {
  calls.push_back("3E " + std::to_string(handle));
  if (on_close)
    if (auto answer = on_close(handle)) {
      // The handle leaves the table even when the hook answers with a failure, so open_handles no
      // longer counts it.
      open_.erase(handle);
      return *answer;
    }
  if (!open_.erase(handle)) return {{}, error_invalid_handle};
  return {};
}

Answer<uint16_t> MemoryServices::read(Handle handle, std::span<uint8_t> into) {
  calls.push_back("3F " + std::to_string(handle) + " " + std::to_string(into.size()));
  if (on_read)
    if (auto answer = on_read(handle, into.size())) return *answer;
  Open* open = find(handle);
  // Standard input needs no entry in the table: without one it reads device_input, as an open
  // device does, and what is read is used up.
  if (!open && handle != standard_input) return {0, error_invalid_handle};
  if (!open || open->device) {
    size_t count = std::min(device_input.size(), into.size());
    std::copy_n(device_input.begin(), count, into.begin());
    device_input.erase(0, count);
    return {static_cast<uint16_t>(count)};
  }
  const auto& bytes = files[open->name].bytes;
  // A seek may have left the position beyond the end; the test keeps the unsigned subtraction from
  // wrapping, and the read answers 0 bytes.
  size_t available = open->position < bytes.size() ? bytes.size() - open->position : 0;
  size_t count = std::min(available, into.size());
  std::copy_n(bytes.begin() + open->position, count, into.begin());
  open->position += count;
  return {static_cast<uint16_t>(count)};
}

Answer<uint16_t> MemoryServices::write(Handle handle, std::span<const uint8_t> bytes) {
  // Standard output is caught before the log and the hook, so these writes appear in neither.
  if (handle == standard_output) {
    redirected_output.append(bytes.begin(), bytes.end());
    return {static_cast<uint16_t>(bytes.size())};
  }
  calls.push_back("40 " + std::to_string(handle) + " " + std::to_string(bytes.size()));
  if (on_write)
    if (auto answer = on_write(handle, bytes.size())) return *answer;
  Open* open = find(handle);
  if (!open) return {0, error_invalid_handle};
  if (open->device) {
    if (open->name.find("LPT1") != std::string::npos || open->name.find("PRN") != std::string::npos)
      printer.append(bytes.begin(), bytes.end());
    return {static_cast<uint16_t>(bytes.size())};
  }
  auto& file = files[open->name].bytes;
  if (bytes.empty()) {  // the file ends at the position; what it gives up is free again
    // With 100 bytes in the file and the position at 40, 60 bytes go back to disk_space.
    if (disk_space && file.size() > open->position) *disk_space += file.size() - open->position;
    file.resize(open->position);
    return {0};
  }
  size_t count = bytes.size();
  if (disk_space) {  // only what grows the file takes room
    size_t end = static_cast<size_t>(open->position) + count;
    // Overwritten bytes are free. Writing 30 bytes at position 90 of a 100-byte file grows it by
    // 20; with 5 left on the disk, count drops by 15 to 15 and the file ends at 105. A full disk
    // thus shows as a short count, not as an error.
    size_t growth = end > file.size() ? end - std::max<size_t>(file.size(), open->position) : 0;
    size_t taken = std::min(growth, *disk_space);
    count -= growth - taken;
    *disk_space -= taken;
  }
  // Where the position lies beyond the end, resize fills the gap with zeros.
  if (file.size() < open->position + count) file.resize(open->position + count);
  std::copy_n(bytes.begin(), count, file.begin() + open->position);
  open->position += count;
  return {static_cast<uint16_t>(count)};
}

Answer<uint64_t> MemoryServices::seek(Handle handle, int64_t offset, Origin origin) {
  calls.push_back("42 " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                  std::to_string(static_cast<int>(origin)));
  if (on_seek)
    if (auto answer = on_seek(handle, offset, origin)) return *answer;
  Open* open = find(handle);
  if (!open) return {0, error_invalid_handle};
  if (open->device) return {0};
  int64_t base = origin == Origin::start     ? 0
                 : origin == Origin::current ? static_cast<int64_t>(open->position)
                                             : static_cast<int64_t>(files[open->name].bytes.size());
  int64_t target = base + offset;
  // A target before the start is refused and the position stays; one beyond the end is accepted
  // without growing the file. Offset -10 from the end of 100 bytes gives 90.
  if (target < 0) return {0, 0x19};
  open->position = static_cast<uint64_t>(target);
  return {open->position};
}

Answer<uint16_t> MemoryServices::device_info(Handle handle) {
  if (on_device_info)
    if (auto answer = on_device_info(handle)) return *answer;
  if (handle == standard_input) return {input_word};
  if (handle == standard_output) return {output_word};
  Open* open = find(handle);
  if (!open) return {0, error_invalid_handle};
  // A file answers with a drive number counted from A as 0, so 'C' gives 2.
  return {open->device ? open->device : static_cast<uint16_t>(drive - 'A')};
}

Answer<Unit> MemoryServices::set_device_info(Handle handle, uint16_t word) {
  calls.push_back("4401 " + std::to_string(handle) + " " + hex_byte(static_cast<uint8_t>(word)));
  if (on_set_device_info)
    if (auto answer = on_set_device_info(handle, word)) return *answer;
  Open* open = find(handle);
  if (!open || !open->device) return {{}, error_invalid_handle};
  // Only the low seven bits come from the caller; device_character is set again so that read,
  // write and seek go on treating the handle as a device.
  open->device = static_cast<uint16_t>(device_character | (word & 0x7F));
  return {};
}

Answer<std::string> MemoryServices::current_directory(char letter) {
  if (current_directory_fails || !drives.count(letter)) return {{}, error_invalid_drive};
  auto found = current_directories.find(letter);
  return {found == current_directories.end() ? std::string() : found->second};
}

DateTime MemoryServices::now() {
  if (clock_readings.empty()) return DateTime{};
  DateTime reading = clock_readings.front();
  // The last reading is never removed, so a clock given one reading stands still.
  if (clock_readings.size() > 1) clock_readings.pop_front();
  return reading;
}

void MemoryServices::flush_keys() {
  calls.push_back("0C");
  ++flushes;
}

uint8_t MemoryServices::read_key() {
  calls.push_back("07");
  ++keys_read;
  // With no key waiting it answers 0 at once instead of blocking, so a test cannot hang here.
  if (keys.empty()) return 0;
  uint8_t key = static_cast<uint8_t>(keys.front());
  keys.erase(0, 1);
  return key;
}

KeyRequests MemoryServices::take_key_requests() {
  if (key_requests.empty()) return {};
  KeyRequests requests = key_requests.front();
  key_requests.pop_front();
  return requests;
}

void MemoryServices::hold_until_key() {
  calls.push_back("pause");
  // Uses up one waiting key directly, without read_key, so neither keys_read nor a "07" entry
  // records it; with none waiting the pause simply ends.
  if (!keys.empty()) keys.erase(0, 1);
}

}  // namespace dos
