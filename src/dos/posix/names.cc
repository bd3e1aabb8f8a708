/*
 * Maps DOS drive letters to host directories and translates names both ways between the two. A
 * settings text is parsed into a table of 26 slots whose directories are made canonical, so that a
 * working directory can later be placed under a drive by plain prefix comparison. What lies below
 * that drive is then turned into DOS text component by component. In the other direction, a DOS
 * component is matched against the entries of one host directory, read once.
 */
#include "names.h"

#include "calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace dos::posix {

namespace {

// An absolute path with "", "." and ".." components resolved as text.
std::string lexically_absolute(std::string_view path) {
  std::string base;
  if (path.empty() || path.front() != '/') {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr) base = buffer;
  }
  // The kept parts are views into joined, which must stay alive and unchanged until the result is
  // built. A ".." at the root drops nothing: "/../a/./b/../c" gives "/a/c".
  std::vector<std::string_view> kept;
  std::string joined = base + "/" + std::string(path);
  for (std::string_view part : split(joined, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string result;
  for (std::string_view part : kept) {
    result += '/';
    result += part;
  }
  return result.empty() ? "/" : result;
}

// Symbolic links are resolved where the path exists, because locate compares text with a working
// directory that has none. When realpath fails, as for a missing directory, the text alone is
// tidied.
std::string canonical_directory(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (real) return real.get();
  return lexically_absolute(path);
}

// What keeps a mapped directory from being a drive's, or nothing: one status call.
std::optional<std::string> unusable_directory(const std::string& directory) {
  struct stat status;
  if (stat(directory.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "a directory that does not exist";
    return std::string("a directory that cannot be reached (") + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(status.st_mode)) return std::string("something that is not a directory");
  return std::nullopt;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string shown = "\"";
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would show as
  // "?".
  for (char c : text) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return shown + '"';
}

std::optional<std::string> directory_component(std::string_view host_name) {
  if (auto form = short_form(host_name)) return form;
  for (char c : host_name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return std::nullopt;
  }
  return upper_ascii(host_name);
}

std::optional<std::string> directory_text(std::string_view below) {
  std::string text;
  for (std::string_view part : split(below, "/")) {
    if (part.empty()) continue;
    auto component = directory_component(part);
    if (!component) return std::nullopt;
    if (!text.empty()) text += '\\';
    text += *component;
  }
  return text;
}

DriveMap DriveMap::parse(std::string_view text, Check check) {
  constexpr const char* example = "C=/srv/bbs;D=/mnt/files";
  DriveMap map;
  bool any_entry = false;
  for (std::string_view entry : split(text, ";")) {
    if (entry.empty()) continue;
    any_entry = true;
    char letter = upper_ascii(entry[0]);
    if (entry.size() < 3 || entry[1] != '=' || letter < 'A' || letter > 'Z') {
      map.fault_ = "entry " + quoted(entry) + " is not LETTER=DIRECTORY, as in " + example;
      return map;
    }
    // The slot is filled only after the checks below have passed, so a faulty entry leaves its
    // letter unmapped.
    auto& directory = map.directories_[letter - 'A'];
    if (directory) {
      map.fault_ = "entry " + quoted(entry) + " maps drive " + letter + " a second time";
      return map;
    }
    std::string path = canonical_directory(std::string(entry.substr(2)));
    if (check == Check::directories) {
      if (auto unusable = unusable_directory(path)) {
        map.fault_ = "entry " + quoted(entry) + " maps drive " + letter + " to " + *unusable;
        return map;
      }
    }
    directory = std::move(path);
  }
  if (!any_entry) {
    map.fault_ = "holds no drive; give LETTER=DIRECTORY entries, or unset it for C=/";
  }
  return map;
}

const std::string* DriveMap::directory(char drive) const {
  drive = upper_ascii(drive);
  if (drive < 'A' || drive > 'Z') return nullptr;
  const auto& directory = directories_[drive - 'A'];
  return directory ? &*directory : nullptr;
}

char DriveMap::first() const {
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i]) return static_cast<char>('A' + i);
  }
  return 'C';
}

// With C=/srv and D=/srv/bbs, "/srv/bbs/files" fits both; D wins by its longer directory, with
// "files" below it. Two letters on the same directory give the lower one, since only a strictly
// longer match replaces the best.
std::optional<DriveMap::Place> DriveMap::locate(std::string_view cwd) const {
  std::optional<Place> best;
  size_t best_length = 0;
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (!directories_[i]) continue;
    const std::string& directory = *directories_[i];
    std::string_view below;
    if (directory == "/") {
      if (cwd.empty() || cwd.front() != '/') continue;
      below = cwd.substr(1);
    } else if (cwd == directory) {
      // The slash test after the prefix keeps "/srv/bbs2" out of a drive at "/srv/bbs".
      below = {};
    } else if (cwd.size() > directory.size() && cwd.starts_with(directory) &&
               cwd[directory.size()] == '/') {
      below = cwd.substr(directory.size() + 1);
    } else {
      continue;
    }
    if (!best || directory.size() > best_length) {
      best = Place{static_cast<char>('A' + i), std::string(below)};
      best_length = directory.size();
    }
  }
  return best;
}

Entry scan_directory(const std::string& directory, std::string_view component, Match match) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return {"", ENOENT};  // passed through, not listed
    // A missing directory must not answer ENOENT, which callers take to mean that no entry
    // answers.
    return {"", errno == ENOENT ? ENOTDIR : errno};
  }
  Entry best{"", ENOENT};
  std::string lower = lower_ascii(component);
  int error = read_directory(fd, [&](std::string_view name) {
    // This comparison expects the component in upper case, as resolve passes it; otherwise the
    // upper-case spelling would not be left out.
    if (name == "." || name == ".." || name == component || name == lower) return;
    bool answers = match == Match::whole_name ? equal_ignoring_case(name, component)
                                              : answers_to(name, component);
    if (!answers) return;
    // Reading order is arbitrary, so the smallest name is kept to make the choice repeatable.
    if (best.error != 0 || name < best.name) best = {std::string(name), 0};
  });
  ::close(fd);
  // A read that fails after a match still returns that match; the error counts only when nothing
  // was found.
  if (error != 0 && best.error != 0) best.error = error;
  return best;
}

std::string join_path(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  // Keeps a root of "/" from giving "//NAME".
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace dos::posix
