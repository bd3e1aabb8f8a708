// The POSIX host in the contract suite, on a fresh directory under /tmp mapped as drive C.
#include <stdlib.h>
#include <sys/stat.h>

#include "host_subject.h"

namespace contract {
namespace {

class PosixSubject final : public HostSubject {
 public:
  PosixSubject() {
    char name[] = "/tmp/quibrel-contract-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    fs::path directory = fs::canonical(name);
    dos::HostOptions options;
    options.drives = "C=" + directory.string();
    start(directory, "C:\\", std::move(options));
  }
  ~PosixSubject() override {
    remove_tree([](const fs::path& path) { chmod(path.c_str(), 0755); });
  }

  // No write permission for anyone: read-only, root too.
  void make_read_only(const std::string& name) override {
    chmod((directory() / name).c_str(), 0444);
  }
};

INSTANTIATE_TEST_SUITE_P(Posix, Contract,
                         ::testing::Values(Backend{"posix", [] {
                           return std::unique_ptr<Subject>(new PosixSubject);
                         }}),
                         backend_name);

}  // namespace
}  // namespace contract
