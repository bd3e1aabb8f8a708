/*
 * Applies DOS name rules to plain text without touching a disk: folding case, cutting a full name
 * into its parts, fitting a host name to eight and three characters, and telling device names from
 * file names. DosName cleans its text once and keeps offsets into it, so its accessors need no
 * further parsing. short_form and answers_to walk a host name by the same steps, one building the
 * result and the other comparing against it, so a change of rule must go into both.
 */
#include "dos/dos_names.h"

namespace dos {

namespace {

// Characters that no DOS name may hold (besides those below 20h).
bool forbidden(unsigned char c) {
  constexpr std::string_view refused = "\"+,:;<=>[]|*?\\/";
  // The byte has to be unsigned: as a signed char, values from 80h up would be negative and
  // refused as control characters. The dot is not in the list, because the callers count dots
  // themselves.
  return c < 0x20 || refused.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}

std::string dos_spelling(std::string_view full_name) {
  std::string spelt(full_name);
  for (char& c : spelt) {
    if (is_separator(c)) c = '\\';
  }
  return spelt;
}

namespace {

// A name with an empty extension is the name without the dot: "BBS." is BBS, and
// "C:\\BBS.\\NODE.DAT" is C:\\BBS\\NODE.DAT. The components "." and ".." stay.
std::string without_empty_extensions(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    bool ends_component = i + 1 == text.size() || is_separator(text[i + 1]);
    // Looks at what was kept, not at the source, so a dot goes only right after a name: "BBS."
    // loses it, while "C:." and the second dot of ".." keep theirs.
    bool after_a_name = !kept.empty() && kept.back() != '.' && kept.back() != ':' &&
                        !is_separator(kept.back());
    if (text[i] == '.' && ends_component && after_a_name) continue;
    kept += text[i];
  }
  return kept;
}

}  // namespace

// The offsets are taken from the cleaned text, not from the argument: C:\BBS.\NODE.DAT becomes
// C:\BBS\NODE.DAT, with the path at 2 and the last component at 7. A name that ends in a separator
// has an empty last component.
DosName::DosName(std::string_view full_name)
    : text_(without_empty_extensions(full_name.substr(0, full_name.find('\0')))) {
  if (text_.size() >= 2 && text_[1] == ':') {
    drive_ = upper_ascii(text_[0]);
    path_at_ = 2;
  }
  size_t separator = text_.find_last_of("\\/");
  last_at_ = separator == std::string::npos ? path_at_ : separator + 1;
}

// The parts are views into the caller's text and live no longer than it. Even an empty text gives
// one part, an empty one.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t end = text.find_first_of(separators);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> short_form(std::string_view host_name) {
  if (host_name.empty() || host_name.front() == '.') return std::nullopt;
  std::string out;
  size_t base_length = 0;
  size_t extension_length = 0;
  bool in_extension = false;
  for (char c : host_name) {
    if (forbidden(static_cast<unsigned char>(c))) return std::nullopt;
    if (c == '.') {
      // A second dot is refused even when the first was put in by the ninth-character rule:
      // quibrelconf becomes QUIBRELC.ONF, but quibrelconf.cfg has no short form.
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
      // Extra extension characters are dropped, so whoson.1234 gives WHOSON.123, but they have
      // already passed the forbidden test above.
      if (extension_length == 3) continue;
      ++extension_length;
    } else {
      ++base_length;
    }
    out += upper_ascii(c);
  }
  return out;
}

bool answers_to(std::string_view host_name, std::string_view component) {
  // The 8-and-3 form begins with the name's first character upper-cased, as the name does.
  if (host_name.empty() || component.empty() || upper_ascii(host_name[0]) != component[0]) return false;
  // An exact match is accepted before the 8-and-3 rules apply, so a name they would refuse, such
  // as .bbs, still answers to .BBS.
  if (host_name.size() == component.size()) {
    size_t i = 1;
    while (i < host_name.size() && upper_ascii(host_name[i]) == component[i]) ++i;
    if (i == host_name.size()) return true;
  }
  // The 8-and-3 form, compared as it is made, by the rules of short_form.
  if (host_name.front() == '.') return false;
  // Counts the characters of the component matched so far; put fails at the first difference or
  // when the component runs out.
  size_t made = 0;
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
      if (extension_length == 3) continue;
      ++extension_length;
    } else {
      ++base_length;
    }
    if (!put(upper_ascii(c))) return false;
  }
  // The component must be used up as well: QUIBRELC.ON is matched by the start of QUIBRELC.ONF but
  // fails earlier, and QUIBRELC.ONFX fails here with 12 of 13 matched.
  return made == component.size();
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
  // Without a dot this is the whole component. Lengths must agree too, so con.txt names CON, but
  // COM12 is not COM1.
  std::string_view base = component.substr(0, component.find('.'));
  for (const Name& name : names) {
    if (equal_ignoring_case(base, name.text)) return name.device;
  }
  return std::nullopt;
}

Port port_of(Device device) {
  using Kind = Port::Kind;
  switch (device) {
    case Device::con: return {Kind::console};
    case Device::nul: return {Kind::null};
    case Device::prn:
    case Device::lpt1: return {Kind::printer, 1};
    case Device::lpt2: return {Kind::printer, 2};
    case Device::lpt3: return {Kind::printer, 3};
    case Device::aux:
    case Device::com1: return {Kind::serial, 1};
    case Device::com2: return {Kind::serial, 2};
    case Device::com3: return {Kind::serial, 3};
    case Device::com4: return {Kind::serial, 4};
    case Device::clock: break;
  }
  return {Kind::clock};
}

}  // namespace dos
