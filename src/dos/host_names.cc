/*
 * Translates between host names and DOS names in both directions: a host name to its 8-and-3 form,
 * a DOS component back to the directory entry that answers to it, and drive letters to host
 * directories and back. The 8-and-3 rules stand twice, once building the form and once comparing
 * against it without building, so a change to one needs the same change in the other. The drive
 * map is filled by its parser with absolute directories, and its lookups then compare paths as
 * plain text. Failures come back as an empty optional, a null pointer or an errno value.
 */
#include "dos/host_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace dos::host {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that no DOS name may hold (besides those below 20h).
bool forbidden(unsigned char c) {
  constexpr std::string_view refused = "\"+,:;<=>[]|*?\\/";
  // The byte is unsigned so that those from 80h up, negative in a signed char, do not count as
  // control characters; they pass.
  return c < 0x20 || refused.find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty parts are dropped, so "a//b/" gives "a" and "b". The parts are views into the text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An absolute path with "", "." and ".." components resolved as text.
std::string lexically_absolute(std::string_view path) {
  std::string base;
  if (path.empty() || path.front() != '/') {
    char buffer[PATH_MAX];
    // If the working directory cannot be had, the base stays empty and a relative path is taken
    // from the root.
    if (getcwd(buffer, sizeof buffer) != nullptr) base = buffer;
  }
  std::vector<std::string_view> kept;
  std::string joined = base + "/" + std::string(path);
  for (std::string_view part : split(joined, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../srv/bbs/../files" becomes
      // "/srv/files".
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

std::string canonical_directory(const std::string& path) {
  // Given no buffer, realpath allocates the result with malloc, hence the free. It fails when a
  // component does not exist; the textual form then keeps the drive mapped.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (real) return real.get();
  return lexically_absolute(path);
}

}  // namespace

char upper_ascii(char c) { return upper(c); }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// "readme.html" gives "README.HTM" and "longfilename" gives "LONGFILE.NAM". "longfilename.txt"
// gives nothing: its ninth character has already begun the extension, so the "." counts as a
// second one.
std::optional<std::string> short_form(std::string_view host_name) {
  if (host_name.empty() || host_name.front() == '.') return std::nullopt;
  std::string out;
  size_t base_length = 0;
  size_t extension_length = 0;
  bool in_extension = false;
  for (char c : host_name) {
    if (forbidden(static_cast<unsigned char>(c))) return std::nullopt;
    if (c == '.') {
      if (in_extension) return std::nullopt;
      in_extension = true;
      out += '.';
      continue;
    }
    if (!in_extension && base_length == 8) {  // a ninth character begins the extension
      in_extension = true;
      out += '.';
    }
    if (in_extension) {
      // Surplus extension characters are left out, but the loop goes on, since a later "." or
      // forbidden character still refuses the whole name.
      if (extension_length == 3) continue;
      ++extension_length;
    } else {
      ++base_length;
    }
    out += upper(c);
  }
  return out;
}

// Names the 8-and-3 rules refuse still get a text here: ".config" becomes ".CONFIG" and "a.b.c"
// becomes "A.B.C". A backslash is refused because it would read as a separator in the joined path.
std::optional<std::string> directory_component(std::string_view host_name) {
  if (auto form = short_form(host_name)) return form;
  for (char c : host_name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return std::nullopt;
  }
  return upper_ascii(host_name);
}

std::optional<std::string> directory_text(std::string_view below) {
  std::string text;
  for (std::string_view part : split(below, '/')) {
    auto component = directory_component(part);
    // One component without a DOS text leaves the whole path without one; a shortened path would
    // name another directory.
    if (!component) return std::nullopt;
    if (!text.empty()) text += '\\';
    text += *component;
  }
  return text;
}

std::optional<Device> device_named(std::string_view component) {
  struct Name {
    std::string_view text;
    Device device;
  };
  static constexpr Name names[] = {
      {"CON", Device::con},   {"NUL", Device::nul},   {"PRN", Device::prn},
      {"AUX", Device::aux},   {"CLOCK$", Device::clock}, {"COM1", Device::com1},
      {"COM2", Device::com2}, {"COM3", Device::com3}, {"COM4", Device::com4},
      {"LPT1", Device::lpt1}, {"LPT2", Device::lpt2}, {"LPT3", Device::lpt3},
  };
  // An extension does not hide a device: "nul.txt" is compared as "nul" and names NUL.
  std::string_view base = component.substr(0, component.find('.'));
  for (const Name& name : names) {
    if (equal_ignoring_case(base, name.text)) return name.device;
  }
  return std::nullopt;
}

DriveMap DriveMap::parse(std::string_view text) {
  DriveMap map;
  for (std::string_view entry : split(text, ';')) {
    if (entry.size() < 3 || entry[1] != '=') continue;
    char letter = upper(entry[0]);
    if (letter < 'A' || letter > 'Z') continue;
    // A later entry for the same letter replaces the earlier one. A relative directory is resolved
    // against the working directory at the time of parsing.
    map.directories_[letter - 'A'] = canonical_directory(std::string(entry.substr(2)));
  }
  return map;
}

const std::string* DriveMap::directory(char drive) const {
  drive = upper(drive);
  if (drive < 'A' || drive > 'Z') return nullptr;
  const auto& directory = directories_[drive - 'A'];
  // The pointer leads into the map itself, so it must not outlive it.
  return directory ? &*directory : nullptr;
}

char DriveMap::first() const {
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i]) return static_cast<char>('A' + i);
  }
  return 'C';
}

// Paths are compared as text, so `cwd` must be absolute and free of links, as the mapped
// directories are. With C=/srv and D=/srv/bbs, "/srv/bbs/x" gives drive D and "x" below it.
std::optional<DriveMap::Place> DriveMap::locate(std::string_view cwd) const {
  std::optional<Place> best;
  size_t best_length = 0;
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (!directories_[i]) continue;
    const std::string& directory = *directories_[i];
    std::string_view below;
    // The root already ends in a slash, so the general case, which looks for one just after the
    // directory, would miss everything below it.
    if (directory == "/") {
      if (cwd.empty() || cwd.front() != '/') continue;
      below = cwd.substr(1);
    } else if (cwd == directory) {
      below = {};
    } else if (cwd.size() > directory.size() && cwd.starts_with(directory) &&
               cwd[directory.size()] == '/') {
      // The slash tested above keeps "/srv/bbs2" from counting as a place below "/srv/bbs".
      below = cwd.substr(directory.size() + 1);
    } else {
      continue;
    }
    // Strictly longer: when two letters map the same directory, the lower letter keeps it.
    if (!best || directory.size() > best_length) {
      best = Place{static_cast<char>('A' + i), std::string(below)};
      best_length = directory.size();
    }
  }
  return best;
}

bool answers_to(std::string_view host_name, std::string_view component) {
  // The 8-and-3 form begins with the name's first character upper-cased, as the name does.
  if (host_name.empty() || component.empty() || upper(host_name[0]) != component[0]) return false;
  // The whole name first, which also admits names without an 8-and-3 form, such as "a.b.c" for
  // "A.B.C". Upper-casing keeps the length, so differing sizes rule this match out.
  if (host_name.size() == component.size()) {
    size_t i = 1;
    while (i < host_name.size() && upper(host_name[i]) == component[i]) ++i;
    if (i == host_name.size()) return true;
  }
  // The 8-and-3 form, compared as it is made, by the rules of short_form.
  if (host_name.front() == '.') return false;
  size_t made = 0;
  // Takes the next character of the form; false when it differs or the component is already used
  // up.
  auto put = [&](char c) { return made < component.size() && component[made++] == c; };
  size_t base_length = 0;
  size_t extension_length = 0;
  bool in_extension = false;
  for (char c : host_name) {
    if (forbidden(static_cast<unsigned char>(c))) return false;
    if (c == '.') {
      if (in_extension || !put('.')) return false;
      in_extension = true;
      continue;
    }
    if (!in_extension && base_length == 8) {
      if (!put('.')) return false;
      in_extension = true;
    }
    if (in_extension) {
      // Dropped as in the built form, while the characters after it are still checked.
      if (extension_length == 3) continue;
      ++extension_length;
    } else {
      ++base_length;
    }
    if (!put(upper(c))) return false;
  }
  // The component must be used up too: "readme.h" makes 8 characters that all agree with
  // "README.HTM", but 2 of its 10 are left over, so it does not answer.
  return made == component.size();
}

Entry scan_directory(const std::string& directory, std::string_view component) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return {"", ENOENT};  // passed through, not listed
    // A missing directory is reported as ENOTDIR, because ENOENT tells the caller that no entry
    // answers.
    return {"", errno == ENOENT ? ENOTDIR : errno};
  }
  Entry best{"", ENOENT};
  std::string lower = lower_ascii(component);
  // The kernel's records are read in place through a cast, so the buffer needs their alignment.
  alignas(8) char buffer[8192];
  for (;;) {
    ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read error counts only while nothing has been found; an entry already found is still
      // returned.
      if (got < 0 && best.error != 0) best.error = errno;
      ::close(fd);
      return best;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Moved on before the tests below, whose `continue` would otherwise meet the same record
      // forever.
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name == component || name == lower ||
          !answers_to(name, component))
        continue;
      // Keeping the smallest name makes the result independent of the directory's order: of
      // "readme.htmx" and "Readme.html", both answering to "README.HTM", the second wins. The name
      // is copied because the next read overwrites the buffer.
      if (best.error != 0 || name < best.name) best = {std::string(name), 0};
    }
  }
}

std::string join_path(const std::string& directory, std::string_view name) {
  // An empty directory adds no slash, which would turn a relative name into one at the root.
  if (directory.empty()) return std::string(name);
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

}  // namespace dos::host
