// A file written whole or not at all: into a temporary file beside it, then renamed over
// it, so a reader sees the old file or the new one, never half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace report {

// Nothing on success, else what went wrong.
std::optional<std::string> write_whole(const std::string& path, std::string_view bytes);

}  // namespace report
