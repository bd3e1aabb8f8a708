// The Win32 host in the contract suite (run under Wine), on a fresh directory in the
// user's temporary directory, named by its full DOS path in its 8.3 form.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "dos/dos_names.h"
#include "host_subject.h"

namespace contract {
namespace {

// Makes a new directory, hands its path and its DOS name to HostSubject::start, and takes it away
// again in the destructor. The constructor's order matters: the short name can be had only once
// the directory exists, and start comes last because it builds the DOS layer over both names.
class WindowsSubject final : public HostSubject {
 public:
  WindowsSubject() {
    char temporary[MAX_PATH];
    DWORD size = GetTempPathA(sizeof temporary, temporary);
    if (size == 0 || size >= sizeof temporary) throw std::runtime_error("no temporary directory");
    fs::path directory;
    for (unsigned attempt = GetCurrentProcessId();; ++attempt) {
      // At most "qc" and six digits, eight characters, so this part fits 8.3 as it stands: process
      // 1234567 begins with qc234567.
      directory = fs::path(temporary) / ("qc" + std::to_string(attempt % 1000000));
      if (CreateDirectoryA(directory.string().c_str(), nullptr)) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("no tree made");
    }
    char dos_name[MAX_PATH];
    size = GetShortPathNameA(directory.string().c_str(), dos_name, sizeof dos_name);
    if (size == 0 || size >= sizeof dos_name) throw std::runtime_error("no short name");
    start(directory, dos::upper_ascii(dos_name) + "\\", dos::HostOptions{});
  }
  ~WindowsSubject() override {
    // Windows refuses to delete a file marked read-only, so what make_read_only set is cleared
    // first.
    remove_tree([](const fs::path& path) {
      SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_NORMAL);
    });
  }

  void make_read_only(const std::string& name) override {
    SetFileAttributesA((directory() / name).string().c_str(), FILE_ATTRIBUTE_READONLY);
  }
};

INSTANTIATE_TEST_SUITE_P(Windows, Contract,
                         ::testing::Values(Backend{"windows", [] {
                           return std::unique_ptr<Subject>(new WindowsSubject);
                         }}),
                         backend_name);

}  // namespace
}  // namespace contract
