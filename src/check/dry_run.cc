#include "check/dry_run.h"

#include <algorithm>

#include "dos/open_rules.h"

namespace check {

FileIntent& DryRunServices::file_named(const std::string& full_name, bool& fresh) {
  // The run opens one file at a time: an open of the name just opened (again, after its
  // create, or write-only after a refusal) is the same file's.
  fresh = files_.empty() || files_.back().full_name != full_name;
  if (fresh) {
    files_.emplace_back();
    files_.back().full_name = full_name;
  }
  return files_.back();
}

// Made handles count down from 0xFFFF. An index is kept, not a pointer, because files_ may move
// its entries as it grows.
dos::Handle DryRunServices::add_made(size_t file) {
  dos::Handle handle = next_made_--;
  handles_[handle] = Opened{file, true, 0};
  return handle;
}

DryRunServices::Opened* DryRunServices::opened(dos::Handle handle) {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : &found->second;
}

uint64_t DryRunServices::position_of(dos::Handle handle, const Opened& opened) {
  if (opened.made) return opened.position;
  return wrapped().seek(handle, 0, dos::Origin::current).value;
}

dos::Answer<dos::Handle> DryRunServices::open(const std::string& full_name, uint8_t open_byte,
                                              dos::IfMissing if_missing) {
  bool fresh = false;
  FileIntent& file = file_named(full_name, fresh);
  size_t index = static_cast<size_t>(&file - files_.data());
  if (made_.count(full_name)) return add_made(index);
  bool reads = dos::access_of(open_byte) == dos::open_read;
  dos::Answer<dos::Handle> answer = reads
                                        ? wrapped().open(full_name, open_byte, if_missing)
                                        : questions_.open_to_look(full_name, open_byte, if_missing);
  if (fresh) {
    file.for_writing = !reads;
    file.opened = answer;
    file.host_path = questions_.host_path(full_name, if_missing);
  }
  if (answer.ok()) handles_[answer.value] = Opened{index, false, 0};
  return answer;
}

dos::Answer<dos::Handle> DryRunServices::create(const std::string& full_name) {
  bool fresh = false;
  FileIntent& file = file_named(full_name, fresh);
  dos::Answer<dos::Unit> answer = questions_.create_to_look(full_name);
  file.created = answer;
  // A refused create leaves made_ as it was, so a later open of the name still goes to the host.
  if (!answer.ok()) return {0, answer.error, answer.critical};
  file.host_path = questions_.host_path(full_name, dos::IfMissing::create);
  made_.insert(full_name);
  return add_made(static_cast<size_t>(&file - files_.data()));
}

dos::Answer<dos::Unit> DryRunServices::close(dos::Handle handle) {
  Opened* open = opened(handle);
  bool made = open && open->made;
  handles_.erase(handle);
  if (made) return {};
  return wrapped().close(handle);
}

dos::Answer<uint16_t> DryRunServices::read(dos::Handle handle, std::span<uint8_t> into) {
  Opened* open = opened(handle);
  if (open && open->made) return {0};  // the new file is empty
  return wrapped().read(handle, into);
}

dos::Answer<uint16_t> DryRunServices::write(dos::Handle handle, std::span<const uint8_t> bytes) {
  Opened* open = opened(handle);
  if (!open && handle == dos::standard_output) {  // redirected output: kept as it would go
    output_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {static_cast<uint16_t>(bytes.size())};
  }
  if (!open) return {0, dos::error_invalid_handle};  // none of the run's files: nothing is written
  FileIntent& file = files_[open->file];
  uint64_t at = position_of(handle, *open);
  // After a write stopped short, the run only puts the old bytes back: none is its line's.
  if (bytes.empty() || file.stopped) file.taken_back = true;
  if (bytes.empty()) return {0};
  if (!file.written_at) file.written_at = at;
  // As much as would fit before the disk or a file-size limit stops it.
  size_t count = std::min<size_t>(bytes.size(), 0xFFFF);
  if (file.room_end) {
    uint64_t end = *file.room_end;
    count = at >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(count, end - at));
  }
  if (!file.stopped) file.written.append(reinterpret_cast<const char*>(bytes.data()), count);
  if (count < bytes.size()) file.stopped = true;
  if (open->made) {
    open->position += count;
  } else {
    wrapped().seek(handle, static_cast<int64_t>(count), dos::Origin::current);
  }
  return {static_cast<uint16_t>(count)};
}

dos::Answer<dos::Unit> DryRunServices::lock_for_writing(dos::Handle handle) {
  Opened* open = opened(handle);
  if (!open) return {{}, dos::error_invalid_handle};
  FileIntent& file = files_[open->file];
  file.outlook = questions_.write_outlook(file.full_name);
  file.room_end = file.outlook->room_end;
  // Nothing to lock: a device or a FIFO stands there, where the run makes no file.
  if (file.outlook->guard == dos::WriteOutlook::Guard::nothing && !made_.count(file.full_name))
    file.not_a_file = true;
  return file.outlook->lock;
}

dos::Answer<uint64_t> DryRunServices::seek(dos::Handle handle, int64_t offset, dos::Origin origin) {
  Opened* open = opened(handle);
  if (!open || !open->made) {
    dos::Answer<uint64_t> answer = wrapped().seek(handle, offset, origin);
    if (open && origin == dos::Origin::end && offset == 0 && answer.ok() &&
        !files_[open->file].size)
      files_[open->file].size = answer.value;
    return answer;
  }
  // A made file holds what the run would have written to it, and nothing before.
  FileIntent& file = files_[open->file];
  int64_t base = origin == dos::Origin::start     ? 0
                 : origin == dos::Origin::current ? static_cast<int64_t>(open->position)
                                                  : static_cast<int64_t>(file.written.size());
  if (origin == dos::Origin::end && offset == 0 && !file.size) file.size = 0;
  if (base + offset < 0) return {0, dos::error_seek};
  open->position = static_cast<uint64_t>(base + offset);
  return {open->position};
}

dos::Answer<uint16_t> DryRunServices::device_info(dos::Handle handle) {
  Opened* open = opened(handle);
  if (!open || !open->made) {
    dos::Answer<uint16_t> answer = wrapped().device_info(handle);
    if (open && answer.ok() && (answer.value & dos::device_character)) {
      FileIntent& file = files_[open->file];
      file.not_a_file = true;
      // A device takes no lock: where its writes stop is asked here.
      if (file.for_writing) file.room_end = questions_.write_outlook(file.full_name).room_end;
    }
    return answer;
  }
  // A disk file: its drive's number, A = 0.
  const std::string& name = files_[open->file].full_name;
  char drive = name.size() >= 2 && name[1] == ':' ? name[0] : wrapped().current_drive();
  return {static_cast<uint16_t>((drive - 'A') & 0x3F)};
}

dos::Answer<dos::Unit> DryRunServices::set_device_info(dos::Handle handle, uint16_t word) {
  Opened* open = opened(handle);
  if (open && open->made) return {{}, dos::error_invalid_function};  // not a device
  return wrapped().set_device_info(handle, word);
}

}  // namespace check
