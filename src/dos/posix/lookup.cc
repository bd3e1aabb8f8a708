#include "lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "errors.h"

namespace dos::posix {

namespace {

// The spellings of a component that are tried by name before its directory is read: the
// upper-case one, then the lower-case one when it differs.
struct Spellings {
  explicit Spellings(const std::string& component)
      : upper(component), lower(lower_ascii(component)) {}
  std::string upper;
  std::string lower;
  template <class Try>
  int each(Try&& attempt) const {  // stops at the first that does not answer ENOENT
    int error = attempt(upper);
    if (error == ENOENT && lower != upper) error = attempt(lower);
    return error;
  }
};

// The host name of the entry that a component of a directory path names: its upper-case
// spelling, else its lower-case one, else the first other entry in byte order that answers
// to it. error as for scan_directory.
Entry find_on_the_way(const std::string& directory, const std::string& component) {
  Entry found;
  int error = Spellings(component).each([&](const std::string& spelling) {
    struct stat status;
    if (stat(join_path(directory, spelling).c_str(), &status) != 0) return errno;
    found.name = spelling;
    return 0;
  });
  if (error == ENOENT) return scan_directory(directory, component);
  found.error = error;
  return found;
}

// Where the lookup of a name's components begins, and the first component left to look
// up. The working directory and its ancestors are taken as they are, never looked up
// again: a lookup could land on a sibling with the same DOS name. Nothing for a relative
// name on a drive that has no current directory.
struct Start {
  std::string directory;
  size_t next = 0;
};
std::optional<Start> start_of(const Lookup::Here& here, const std::string& root,
                              char drive, bool absolute,
                              const std::vector<std::string_view>& parts) {
  const std::string working = ".";
  if (drive != here.drive) return Start{root, 0};
  if (!absolute) return here.inside ? std::optional(Start{working, 0}) : std::nullopt;
  const std::vector<std::string>& below = here.dos_components;
  size_t common = 0;
  while (common < below.size() && common < parts.size() &&
         equal_ignoring_case(below[common], parts[common]))
    ++common;
  if (!below.empty() && common == below.size()) return Start{working, common};
  Start start{root, common};
  for (size_t i = 0; i < common; ++i)
    start.directory = join_path(start.directory, here.host_components[i]);
  return start;
}

// How the walk through the directories on the way ended.
enum class Walk { done, failed, again_carefully };

// Walks from `target.directory` through the components before the last. Unless `careful`,
// a directory whose upper-case spelling is missing is taken in its lower-case one without
// a look, and the target is marked tentative.
Walk walk_on_the_way(Target& target, const std::vector<std::string_view>& parts, size_t next,
                     bool careful) {
  std::string& directory = target.directory;
  for (; next + 1 < parts.size(); ++next) {
    std::string component(parts[next]);
    if (careful) {
      Entry entry = find_on_the_way(directory, component);
      if (entry.error != 0) {
        target.fault = entry.error == ENOENT ? Fault::error(error_path_not_found)
                                             : lookup_fault(entry.error);
        return Walk::failed;
      }
      directory = join_path(directory, entry.name);
      continue;
    }
    struct stat status;
    if (stat(join_path(directory, component).c_str(), &status) == 0) {
      directory = join_path(directory, component);
    } else if (errno == ENOENT) {
      target.tentative = true;
      directory = join_path(directory, lower_ascii(component));
    } else if (target.tentative) {
      return Walk::again_carefully;
    } else {
      target.fault = lookup_fault(errno);
      return Walk::failed;
    }
  }
  return Walk::done;
}

}  // namespace

const DriveMap& Lookup::drives() {
  // The sysop's map is checked for directories that are not there; the root always is.
  if (!drive_map_ && drives_text_)
    drive_map_ = DriveMap::parse(*drives_text_, DriveMap::Check::directories);
  if (!drive_map_) drive_map_ = DriveMap::parse("C=/");
  return *drive_map_;
}

const Lookup::Here& Lookup::here() {
  if (here_) return *here_;
  here_ = Here{};
  Here& here = *here_;
  here.drive = drives().first();
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return here;
  auto place = drives().locate(cwd.get());
  if (!place) return here;
  here.drive = place->drive;
  here.inside = true;
  here.directory = directory_text(place->below);
  for (size_t start = 0; start < place->below.size();) {
    size_t end = std::min(place->below.find('/', start), place->below.size());
    here.host_components.push_back(place->below.substr(start, end - start));
    start = end + 1;
  }
  for (size_t start = 0; here.directory && start < here.directory->size();) {
    size_t end = std::min(here.directory->find('\\', start), here.directory->size());
    here.dos_components.push_back(here.directory->substr(start, end - start));
    start = end + 1;
  }
  here.error = here.directory ? 0 : error_path_not_found;
  return here;
}

Target Lookup::resolve(const DosName& name, bool careful, IfMissing if_missing) {
  Target target;
  target.whole_name = if_missing == IfMissing::create;
  auto fail = [&](Fault fault) {
    target.fault = fault;
    return target;
  };
  const Here& here = this->here();
  char drive = name.drive() != 0 ? name.drive() : here.drive;
  const std::string* root = drives().directory(drive);
  if (root == nullptr) return fail(Fault::error(error_invalid_drive));
  target.drive = drive;

  std::string_view text = name.path();
  bool absolute = !text.empty() && is_separator(text.front());
  if (absolute) text.remove_prefix(1);
  std::string upper = upper_ascii(text);
  std::vector<std::string_view> parts = split(upper, "\\/");
  for (std::string_view part : parts) {
    if (part.empty()) return fail(Fault::error(error_path_not_found));
  }

  std::optional<Start> start = start_of(here, *root, drive, absolute, parts);
  if (!start) return fail(Fault::error(error_path_not_found));
  target.directory = start->directory;
  if (start->next == parts.size()) return target;  // the working directory or an ancestor

  switch (walk_on_the_way(target, parts, start->next, careful)) {
    case Walk::done: break;
    case Walk::failed: return target;
    case Walk::again_carefully: return resolve(name, true, if_missing);
  }
  target.last = std::string(parts.back());
  return target;
}

std::optional<Fault> Lookup::directory_fault(const DosName& name, bool careful) {
  Target target = resolve(name, careful);
  if (target.fault) return target.fault;
  struct stat status;
  if (stat(target.directory.c_str(), &status) != 0)
    return target.tentative ? directory_fault(name, true) : lookup_fault(errno);
  if (!S_ISDIR(status.st_mode)) return Fault::error(error_path_not_found);
  return std::nullopt;
}

int open_entry(const Target& target, int flags, std::string& path) {
  if (target.last.empty()) {
    path = target.directory;
    return ::open(path.c_str(), flags);
  }
  int fd = -1;
  Spellings spellings(target.last);
  int error = spellings.each([&](const std::string& spelling) {
    path = join_path(target.directory, spelling);
    // The upper-case spelling is seldom there: a look costs less than an open that fails.
    struct stat status;
    if (spelling != spellings.lower && stat(path.c_str(), &status) != 0) return errno;
    fd = ::open(path.c_str(), flags);
    return fd >= 0 ? 0 : errno;
  });
  if (error == ENOENT) {
    Entry entry = scan_directory(
        target.directory, target.last,
        target.whole_name ? Match::whole_name : Match::name_or_short_form);
    if (entry.error != 0) {
      errno = entry.error;
      return -1;
    }
    path = join_path(target.directory, entry.name);
    fd = ::open(path.c_str(), flags);
    error = fd >= 0 ? 0 : errno;
  }
  errno = error;
  return fd;
}

}  // namespace dos::posix
