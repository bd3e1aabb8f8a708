#include "dos/host_services.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace dos {

namespace {

// The most bytes one read or write (3Fh, 40h) moves: its count is a 16-bit register.
constexpr size_t largest_transfer = 0xFFFF;
// Device word bits that IOCTL 4401h may set: the low byte alone.
constexpr uint16_t settable_device_bits = 0x00FF;

bool writes(uint8_t access) { return access != open_read; }
bool holds_a_wildcard(std::string_view component) {
  return component.find_first_of("*?") != std::string_view::npos;
}

// What a host is asked for an open byte DOS knows.
OpenRequest request_of(uint8_t open_byte, IfMissing if_missing) {
  return {access_of(open_byte), sharing_of(open_byte), keeps_writers_out(open_byte), if_missing};
}

}  // namespace

HostServices::HostServices(std::unique_ptr<Host> host) : host_(std::move(host)), files_(*host_) {}

HostServices::~HostServices() {
  files_.clear();
  take_keys(false);  // after the handles: the keys' echo is the oldest mode changed
}

Version HostServices::version() { return {5, 0}; }

std::optional<Fault> HostServices::refusal(const Result<Opened>& opened, uint8_t access) {
  if (opened.fault) return opened.fault;
  // The read-only attribute binds every program, root's too: a file written to that has it
  // is refused, and closed again.
  if (writes(access) && opened.value.read_only) return Fault::error(error_access_denied);
  return std::nullopt;
}

Answer<Handle> HostServices::add(Result<Opened> opened, const DosName& name, uint8_t access,
                                 std::optional<Device> device, bool keeps_writers_out) {
  if (auto fault = refusal(opened, access)) return fail<Handle>(*fault);
  OpenFile file;
  file.host = std::move(opened.value.file);
  file.device = device;
  file.drive = name.drive() != 0 ? name.drive() : host_->current_drive();
  file.access = access;
  file.keeps_writers_out = keeps_writers_out && file.host->disk_file();
  std::optional<Handle> handle = files_.add(std::move(file));
  if (!handle) return fail<Handle>(Fault::error(error_too_many_open_files));
  return {*handle};
}

std::optional<Fault> HostServices::device_refusal(const DosName& name, Device device) {
  // A device name stands in every directory, but the directory must be there.
  if (auto fault = host_->directory_fault(name)) return fault;
  if (device == Device::clock) return Fault::error(error_access_denied);
  return std::nullopt;
}

Answer<Handle> HostServices::open_device(const DosName& name, Device device, uint8_t access) {
  if (auto fault = device_refusal(name, device)) return fail<Handle>(*fault);
  return add(host_->open_device(device, access), name, access, device);
}

// What DOS refuses in a name before any host looks: a drive that is not there, and a name
// that ends in its separator (no file has an empty name).
std::optional<Fault> HostServices::name_fault(const DosName& name) {
  if (name.drive() != 0 && !host_->drive_valid(name.drive()))
    return Fault::error(error_invalid_drive);
  if (name.last().empty()) return Fault::error(error_path_not_found);
  return std::nullopt;
}

Answer<Handle> HostServices::open(const std::string& full_name, uint8_t open_byte,
                                  IfMissing if_missing) {
  if (last_refusal_.refuses(full_name, open_byte)) return fail<Handle>(sharing_refusal());
  if (!is_known_open(open_byte)) return fail<Handle>(Fault::error(error_invalid_access));
  DosName name(full_name);
  if (auto fault = name_fault(name)) return fail<Handle>(*fault);
  OpenRequest request = request_of(open_byte, if_missing);
  if (auto device = device_named(name.last())) return open_device(name, *device, request.access);
  Result<Opened> opened = host_->open_file(name, request);
  if (opened.fault && request.keeps_writers_out && is_sharing_refusal(*opened.fault))
    last_refusal_.note(full_name);
  return add(std::move(opened), name, request.access, std::nullopt, request.keeps_writers_out);
}

Answer<Handle> HostServices::create(const std::string& full_name) {
  DosName name(full_name);
  if (auto fault = name_fault(name)) return fail<Handle>(*fault);
  if (auto device = device_named(name.last())) return open_device(name, *device, open_read_write);
  if (holds_a_wildcard(name.last())) return fail<Handle>(Fault::error(error_path_not_found));
  return add(host_->create_file(name), name, open_read_write);
}

Answer<Unit> HostServices::close(Handle handle) {
  std::optional<OpenFile> file = files_.take(handle);
  if (!file) return fail<Unit>(Fault::error(error_invalid_handle));
  if (auto fault = file->host->close()) return fail<Unit>(*fault);
  return {};
}

Answer<uint16_t> HostServices::read(Handle handle, std::span<uint8_t> into) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<uint16_t>(Fault::error(error_invalid_handle));
  if (!file->may_read()) return fail<uint16_t>(Fault::error(error_access_denied));
  Result<uint16_t> got = file->host->read(into.first(std::min(into.size(), largest_transfer)));
  if (got.fault) return fail<uint16_t>(*got.fault);
  return {got.value};
}

Answer<uint16_t> HostServices::write(Handle handle, std::span<const uint8_t> bytes) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<uint16_t>(Fault::error(error_invalid_handle));
  if (!file->may_write()) return fail<uint16_t>(Fault::error(error_access_denied));
  if (bytes.empty()) {  // a disk file ends at the position; anything else takes nothing
    if (!file->host->disk_file()) return {0};
    if (auto fault = file->host->cut()) return fail<uint16_t>(*fault);
    return {0};
  }
  Result<uint16_t> put = file->host->write(bytes.first(std::min(bytes.size(), largest_transfer)));
  if (put.fault) return fail<uint16_t>(*put.fault);
  return {put.value};
}

Answer<Unit> HostServices::lock_for_writing(Handle handle) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<Unit>(Fault::error(error_invalid_handle));
  if (!file->keeps_writers_out) return {};  // nothing to keep out of a device or pipe
  // Taken, the name must still stand for the file: one renamed or replaced while this run
  // waited (log rotation) is left for the file the name names now, within the same wait.
  auto deadline = std::chrono::steady_clock::now() + host_->lock_wait();
  for (;;) {
    if (auto fault = file->host->acquire_lock_until(deadline)) return fail<Unit>(*fault);
    if (file->host->names_same_file()) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return fail<Unit>(Fault::error(error_lock_violation, extended_lock_violation));
    if (auto fault = file->host->adopt_file_named_now(deadline)) return fail<Unit>(*fault);
  }
}

Answer<uint64_t> HostServices::seek(Handle handle, int64_t offset, Origin origin) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<uint64_t>(Fault::error(error_invalid_handle));
  if (origin != Origin::start && origin != Origin::current && origin != Origin::end)
    return fail<uint64_t>(Fault::error(error_invalid_function));
  Result<uint64_t> moved = file->host->seek(offset, origin);
  if (moved.fault) return fail<uint64_t>(*moved.fault);
  return {moved.value};
}

Answer<uint16_t> HostServices::device_info(Handle handle) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<uint16_t>(Fault::error(error_invalid_handle));
  Result<DeviceFacts> facts = file->host->device_facts();
  if (facts.fault) return fail<uint16_t>(*facts.fault);
  if (file->device || facts.value.character) {
    uint16_t word = device_character;
    if (file->device == Device::nul || facts.value.null) word |= device_null;
    if (file->device == Device::con || facts.value.console)
      word |= device_console_input | device_console_output;
    if (file->raw) word |= device_raw;
    return {word};
  }
  // A disk file (or a pipe, which DOS has not): the drive number, A = 0.
  constexpr uint16_t drive_bits = 0x3F;
  char drive = file->drive != 0 ? file->drive : current_drive();
  return {static_cast<uint16_t>((drive - 'A') & drive_bits)};
}

Answer<Unit> HostServices::set_device_info(Handle handle, uint16_t word) {
  OpenFile* file = files_.find(handle);
  if (file == nullptr) return fail<Unit>(Fault::error(error_invalid_handle));
  if ((word & ~settable_device_bits) != 0) return fail<Unit>(Fault::error(error_invalid_data));
  if (!file->host->is_character()) return fail<Unit>(Fault::error(error_invalid_function));
  bool raw = (word & device_raw) != 0;
  if (!file->host->set_raw(raw)) return fail<Unit>(Fault::severe(critical_general_failure, true));
  file->raw = raw;
  return {};
}

void HostServices::disk_reset() {
  files_.each([](OpenFile& file) { file.host->flush(); });
}

Answer<std::string> HostServices::current_directory(char drive) {
  if (!host_->drive_valid(drive)) return fail<std::string>(Fault::error(error_invalid_drive));
  Result<std::string> directory = host_->current_directory(drive);
  if (directory.fault) return fail<std::string>(*directory.fault);
  return {std::move(directory.value)};
}

uint8_t HostServices::read_key() {
  if (std::optional<uint8_t> key = host_->read_console_key()) return *key;
  // Standard input is a file or a pipe: its next byte stands for the key.
  return host_->read_input_byte();
}

void HostServices::exit(uint8_t code) {
  host_->exit(code);
  std::abort();  // GCC does not take [[noreturn]] from a virtual call
}

void HostServices::take_keys(bool on) {
  if (on == keys_taken_) return;
  keys_taken_ = on;
  if (on) {
    keys_.reset();  // nothing is recorded before the watch
    host_->take_keys(keys_);
    return;
  }
  watch_keys(false);
  host_->give_keys_back();
}

void HostServices::watch_keys(bool on) {
  if (on) take_keys(true);
  if (on == watching_) return;
  watching_ = on;
  keys_.watch(on);
  host_->watch_keys(on);
}

KeyRequests HostServices::take_key_requests() {
  host_->look_for_keys(keys_);
  return keys_.take_requests();
}

void HostServices::hold_until_key() {
  keys_.hold();  // from here a break ends the pause
  host_->wait_for_key(keys_);
  keys_.release();
}

// ---- A dry run's questions: the rules of the calls above, the host asked to look alone.

std::optional<std::string> HostServices::host_path(const std::string& full_name,
                                                   IfMissing if_missing) {
  HostLook* look = host_->look();
  if (look == nullptr) return std::nullopt;
  DosName name(full_name);
  if (auto device = device_named(name.last())) {
    if (host_->directory_fault(name)) return std::nullopt;
    return look->device_path(*device);
  }
  return look->path_of(name, if_missing);
}

Answer<Handle> HostServices::open_to_look(const std::string& full_name, uint8_t open_byte,
                                          IfMissing if_missing) {
  HostLook* look = host_->look();
  if (look == nullptr) return fail<Handle>(Fault::error(error_invalid_function));
  if (!is_known_open(open_byte)) return fail<Handle>(Fault::error(error_invalid_access));
  DosName name(full_name);
  if (auto fault = name_fault(name)) return fail<Handle>(*fault);
  if (auto device = device_named(name.last())) return open_device(name, *device, open_read);
  OpenRequest request = request_of(open_byte, if_missing);
  Result<Opened> opened = look->open_to_look(name, request);
  if (auto fault = refusal(opened, request.access)) return fail<Handle>(*fault);
  return add(std::move(opened), name, open_read);
}

Answer<Unit> HostServices::create_to_look(const std::string& full_name) {
  HostLook* look = host_->look();
  if (look == nullptr) return fail<Unit>(Fault::error(error_invalid_function));
  DosName name(full_name);
  if (auto fault = name_fault(name)) return fail<Unit>(*fault);
  if (auto device = device_named(name.last())) {
    if (auto fault = device_refusal(name, *device)) return fail<Unit>(*fault);
    return {};
  }
  if (holds_a_wildcard(name.last()))
    return fail<Unit>(Fault::error(error_path_not_found));
  if (auto fault = refusal(look->create_to_look(name), open_read_write)) return fail<Unit>(*fault);
  return {};
}

WriteOutlook HostServices::write_outlook(const std::string& full_name) {
  WriteOutlook outlook;
  HostLook* look = host_->look();
  DosName name(full_name);
  // Nothing keeps other writers out of a device.
  if (look == nullptr || device_named(name.last())) return outlook;
  if (auto fault = look->write_outlook(name, outlook)) outlook.lock = fail<Unit>(*fault);
  return outlook;
}

}  // namespace dos
