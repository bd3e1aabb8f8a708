#include "dos/handle_table.h"

#include <utility>

namespace dos {

OpenFile* HandleTable::find(Handle handle) {
  auto found = files_.find(handle);
  if (found != files_.end()) return &found->second;
  // A standard handle is open from the start; one closed fails on use, as does one the
  // parent gave none.
  if (handle >= standard_handles || standard_closed_[handle]) return nullptr;
  std::unique_ptr<HostFile> inherited = host_.standard_file(handle);
  if (!inherited) return nullptr;
  OpenFile& standard = files_[handle];
  standard.host = std::move(inherited);
  return &standard;
}

std::optional<Handle> HandleTable::add(OpenFile file) {
  Handle handle = first_free_handle;
  for (auto taken = files_.lower_bound(handle); taken != files_.end() && taken->first == handle;
       ++taken)
    ++handle;
  if (handle == no_handle) return std::nullopt;
  files_.emplace(handle, std::move(file));
  return handle;
}

std::optional<OpenFile> HandleTable::take(Handle handle) {
  if (find(handle) == nullptr) return std::nullopt;
  auto found = files_.find(handle);
  OpenFile file = std::move(found->second);
  files_.erase(found);
  if (handle < standard_handles) standard_closed_[handle] = true;
  return file;
}

}  // namespace dos
