// A host name answers to a DOS component exactly when the component is the name
// upper-cased or its 8-and-3 form; the name's short form and directory text keep the DOS
// limits. Input: the host name, a NUL, the component (without a NUL: the name alone).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "posix/names.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool reference_answers(std::string_view name, std::string_view component) {
  auto form = dos::short_form(name);
  return component == dos::upper_ascii(name) || (form && *form == component);
}

// The 8-and-3 limits: upper case, a base of 1 to 8 characters, at most one dot and an
// extension of at most 3, no character a DOS name refuses.
bool within_dos_limits(std::string_view form) {
  size_t dot = form.find('.');
  std::string_view base = form.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : form.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  if (extension.find('.') != std::string_view::npos) return false;
  for (char c : form) {
    if (static_cast<unsigned char>(c) < 0x20 || (c >= 'a' && c <= 'z') ||
        std::string_view("\"+,:;<=>[]|*?\\/").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view name = input.substr(0, nul);
  // Directory entries have names; an empty one is never looked up.
  if (name.empty()) return 0;
  std::string upper = dos::upper_ascii(name);
  auto form = dos::short_form(name);

  if (nul != std::string_view::npos) {
    std::string_view component = input.substr(nul + 1);
    check(dos::answers_to(name, component) == reference_answers(name, component));
  }
  check(dos::answers_to(name, upper));
  if (form) {
    check(dos::answers_to(name, *form));
    check(within_dos_limits(*form));
    check(dos::posix::directory_component(name) == form);
  }
  // Components one character longer or shorter than the name.
  for (const std::string& near : {upper + "X", upper.substr(1), upper.substr(0, upper.size() - 1)})
    check(dos::answers_to(name, near) == reference_answers(name, near));

  if (auto component = dos::posix::directory_component(name))
    check(component->find('\\') == std::string::npos);
  if (auto device = dos::device_named(name)) {
    std::string_view base = name.substr(0, name.find('.'));
    check(base.size() >= 3 && base.size() <= 6);
  }
  (void)dos::posix::directory_text(name);
  return 0;
}
