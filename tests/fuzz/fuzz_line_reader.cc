// Any file read line by line ends in lines or a numbered error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/channels.h"
#include "runtime/reading.h"
#include "runtime/runtime.h"

using testing_support::test_step;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  dos::MemoryServices dos;
  // The first byte picks a buffer size from 1 to 64: 63 gives 64, 64 wraps to 1.
  int16_t buffer = static_cast<int16_t>(1 + data[0] % 64);
  dos.add_file("C:\\F", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  runtime::Runtime rt(dos);
  // Outside the try, so an exception from opening the file is not accepted as a normal end.
  runtime::open_channel(rt, "C:\\F", 1, buffer, runtime::OpenMode::input, {}, {}, test_step);
  try {
    // Only an exception leaves this loop, so even a clean read must finish by raising one.
    for (;;) runtime::read_line(rt, 1, test_step);
  } catch (const runtime::RunError& e) {
    if (e.code != runtime::error_input_past_end && e.code != runtime::error_illegal_function_call)
      __builtin_trap();
  }
  return 0;
}
