// A host back end in the contract suite: the DOS rules over the host layer of this build
// (make_host), on a fresh directory of the host's own, set up and looked at through the
// host's files. A host says where the directory lies, what DOS name it has and how a file
// is made read-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contract.h"
#include "dos/host.h"
#include "dos/host_services.h"

namespace contract {

namespace fs = std::filesystem;

class HostSubject : public Subject {
 public:
  // How long a lock another handle holds is waited for: long enough to be a wait, short
  // enough for a suite.
  static constexpr std::chrono::milliseconds lock_wait{300};

  dos::Services& dos() override { return *dos_; }
  const std::string& root() const override { return root_; }

  void put(const std::string& name, std::string_view bytes) override {
    fs::path path = directory_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void make_directory(const std::string& name) override { fs::create_directories(directory_ / name); }
  void rename(const std::string& from, const std::string& to) override {
    fs::rename(directory_ / from, directory_ / to);
  }
  std::optional<std::string> contents(const std::string& name) const override {
    std::ifstream in(directory_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string listing(const std::string& name) const override {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_ / name))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& entry : names) text += (text.empty() ? "" : " ") + entry;
    return text;
  }

  bool long_names() const override { return true; }
  bool printer_is_a_file() const override { return true; }

 protected:
  // The host's tree at `directory`, named `root` in DOS; the options of its host (its
  // printer the tree's file "printer").
  void start(fs::path directory, std::string root, dos::HostOptions options) {
    directory_ = std::move(directory);
    root_ = std::move(root);
    options.lpt1 = (directory_ / "printer").string();
    options.lock_wait = lock_wait;
    dos_ = std::make_unique<dos::HostServices>(dos::make_host(std::move(options)));
  }
  const fs::path& directory() const { return directory_; }
  // The host's end of a case, in its destructor: every handle closed, then the tree gone,
  // each entry made `writable` first.
  template <class Writable>
  void remove_tree(Writable writable) {
    dos_.reset();
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(directory_, ignored))
      writable(entry.path());
    fs::remove_all(directory_, ignored);
  }

 private:
  fs::path directory_;
  std::string root_;
  std::unique_ptr<dos::HostServices> dos_;
};

}  // namespace contract
