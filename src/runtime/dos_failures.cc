#include "runtime/dos_failures.h"

#include "runtime/dos_access.h"

namespace runtime {
namespace {

// The critical-error table: a code's run-time error on a disk and on a device. A code that
// is not here is a device I/O error on either.
struct CriticalError {
  uint8_t code;
  uint16_t on_disk;
  uint16_t on_device;
};
constexpr CriticalError critical_errors[] = {
    {dos::critical_write_protected, error_permission_denied, error_permission_denied},
    {dos::critical_unknown_unit, error_device_unavailable, error_device_unavailable},
    {dos::critical_out_of_paper, error_out_of_paper, error_out_of_paper},
    {dos::critical_write_fault, error_device_fault, error_device_fault},
    {dos::critical_not_ready, error_disk_not_ready, error_device_timeout},
    {dos::critical_unknown_media, error_disk_media, error_device_io},
};

bool held_by_another(uint16_t extended) {
  return extended == dos::extended_sharing_violation || extended == dos::extended_lock_violation;
}

}  // namespace

void raise_access_error(Runtime& rt, const Where& where) {
  if (dos_3_or_later(rt) && held_by_another(dos_of(rt).extended_error()))
    raise_error(error_permission_denied, where);
  raise_error(error_path_file_access, where);
}

void raise_critical(Runtime& rt, const dos::Critical& critical, bool on_device,
                    const Where& where) {
  if (held_by_another(critical.extended)) raise_error(error_permission_denied, where);
  // A write-protected disk: what DOS holds back for it is let go.
  if (critical.code == dos::critical_write_protected) dos_of(rt).disk_reset();
  bool device = on_device || critical.on_device;
  for (const CriticalError& entry : critical_errors) {
    if (entry.code == critical.code) raise_error(device ? entry.on_device : entry.on_disk, where);
  }
  raise_error(error_device_io, where);
}

void raise_dos_failure(Runtime& rt, const std::optional<dos::Critical>& critical, bool on_device,
                       const Where& where) {
  if (critical) raise_critical(rt, *critical, on_device, where);
  if (on_device) raise_error(error_device_io, where);
  raise_access_error(rt, where);
}

}  // namespace runtime
