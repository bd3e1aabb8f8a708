// DOS name rules that hold on every host: the a-to-z case rule, the separators of a path,
// the 8-and-3 form of a long name, and the DOS device names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Only a to z change case: DOS leaves every other byte as it is.
constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The parts of a text between any of the separators, empty parts kept: "a\\b/" gives
// "a", "b", "".
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// The name DOS sees for a host name under the 8-and-3 rules, or nothing when the rules
// refuse it (a second ".", a leading ".", a character DOS names cannot hold).
std::optional<std::string> short_form(std::string_view host_name);

// Whether a host directory entry answers to a DOS component (upper case, as the expansion
// writes it): the entry's name upper-cased is the component, or its 8-and-3 form is. Compares
// as it goes and builds nothing, so an entry that cannot match costs a byte or two.
bool answers_to(std::string_view host_name, std::string_view component);

enum class Device : uint8_t { con, nul, prn, aux, clock, com1, com2, com3, com4, lpt1, lpt2, lpt3 };

// The device a last component names: its part before the first "." in any case. A device
// name stands in every directory, with any extension.
std::optional<Device> device_named(std::string_view component);

constexpr bool is_printer(Device device) {
  return device == Device::prn || device == Device::lpt1 || device == Device::lpt2 ||
         device == Device::lpt3;
}

}  // namespace dos
