// Any name, from any working directory, expands to a full name of at most 128 characters,
// upper case, on the drive it names or the current one, or raises 64 or 68.
// Input: an option byte (bit 0: D is the current drive, bit 1: C's current directory is
// the text before the first NUL, upper-cased as DOS keeps it), then the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos_names.h"
#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/expansion.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

using testing_support::test_step;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  dos::MemoryServices dos;
  dos.add_drive('D');
  dos.set_current_drive((options & 1) ? 'D' : 'C');
  dos.set_current_directory('C', "BBS\\WORK");
  dos.set_current_directory('D', "FILES");
  if (size_t nul = rest.find('\0'); (options & 2) && nul != std::string_view::npos) {
    std::string directory(rest.substr(0, nul));
    for (char& c : directory) c = dos::upper_ascii(c);
    dos.set_current_directory('C', directory);
    rest.remove_prefix(nul + 1);
  }
  std::string name(rest);
  runtime::Runtime rt(dos);
  try {
    std::string full = runtime::expand_file_name(rt, name, test_step);
    char drive =
        name.size() >= 2 && name[1] == ':' ? dos::upper_ascii(name[0]) : dos.current_drive();
    if (full.size() > runtime::max_full_name_length || full.size() < 3 || full[0] != drive ||
        full[1] != ':')
      __builtin_trap();
    for (char c : full)
      if (c >= 'a' && c <= 'z') __builtin_trap();
  } catch (const runtime::RunError& e) {
    if (e.code != runtime::error_bad_file_name && e.code != runtime::error_device_unavailable)
      __builtin_trap();
  }
  return 0;
}
