// The numbers by which an error report names the recorder's source files: fixed, so that
// a failing step is reported at the same address by every build.
#include "recorder/recorder.h"

namespace recorder {

namespace {

constexpr runtime::SourceFile files[] = {
    {"run.cc", 0x1F2A},
    {"words.cc", 0x1F3C},
    {"lookup.cc", 0x1F4E},
    {"log_entry.cc", 0x1F60},
};

}  // namespace

std::span<const runtime::SourceFile> source_files() { return files; }

}  // namespace recorder
