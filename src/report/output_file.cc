/*
 * Writes the bytes to a randomly named temporary, then renames it over the target. The temporary
 * is registered with removing_at_interrupt before it exists, and each way out clears that with an
 * empty string.
 */
#include "report/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "report/host.h"

namespace report {

namespace {

// The same directory keeps the later rename within one file system.
std::string temporary_beside(const std::string& path) {
  std::random_device random;
  return fmt::format("{}.{:08x}.tmp", path, random());
}

}  // namespace

std::optional<std::string> write_whole(const std::string& path, std::string_view bytes) {
  std::string temporary = temporary_beside(path);
  removing_at_interrupt(temporary);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    std::string error = std::strerror(errno);
    removing_at_interrupt("");
    return fmt::format("cannot write {}: {}", path, error);
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int error_number = errno;
  // fclose stands first so that it runs after a failed write too; buffered bytes may fail to reach
  // the disk only here.
  written = std::fclose(file) == 0 && written;
  if (!written) error_number = errno;
  std::error_code renamed;
  if (written) std::filesystem::rename(temporary, path, renamed);
  if (!written || renamed) {
    std::remove(temporary.c_str());
    removing_at_interrupt("");
    return fmt::format("cannot write {}: {}", path,
                       written ? renamed.message() : std::strerror(error_number));
  }
  removing_at_interrupt("");
  return std::nullopt;
}

}  // namespace report
