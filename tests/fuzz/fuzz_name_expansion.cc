// Any name expands to a full name of at most 128 characters or raises 64 or 68.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dos/memory_services.h"
#include "runtime/expansion.h"
#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dos::MemoryServices dos;
  dos.drives = {'C', 'D'};
  dos.current_directories['C'] = "BBS\\WORK";
  runtime::Runtime rt(dos);
  try {
    std::string full = runtime::expand_file_name(rt, std::string(reinterpret_cast<const char*>(data), size));
    if (full.size() > runtime::max_full_name_length || full.size() < 3 || full[1] != ':') __builtin_trap();
    for (char c : full)
      if (c >= 'a' && c <= 'z') __builtin_trap();
  } catch (const runtime::RunError& e) {
    if (e.code != runtime::error_bad_file_name && e.code != runtime::error_device_unavailable)
      __builtin_trap();
  }
  return 0;
}
