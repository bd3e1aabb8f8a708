/*
 * Turns names between CP437 and UTF-8 and compares them. One decoder, utf8_sequence, serves all
 * reading of UTF-8 characters: it returns 0 for an invalid sequence, and its callers then give up
 * or step on by one byte, so their loops come to an end on any input. caller_key and glob_matches
 * share folded_characters, which is why names with the same key also meet the same globs.
 */
#include "report/text.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace report {

namespace {

// The characters of bytes 0x80 to 0xFF in code page 437 (bytes below are ASCII).
constexpr std::array<char16_t, 128> cp437_high{
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
    u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
    u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
    u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
    u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
    u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
    u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0'};

constexpr unsigned char first_high = 0x80;
constexpr char32_t replacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // é, U+00E9, becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the valid UTF-8 sequence at bytes[at], its character in c; 0 when invalid.
size_t utf8_sequence(std::string_view bytes, size_t at, char32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // Bytes 80 to BF only continue a sequence, and C0 and C1 could only spell ASCII the long way, so
  // these give 0.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // F5 and up would lie past U+10FFFF; a sequence cut off by the end of the text is refused before
  // its missing bytes are read.
  if (length == 0 || lead > 0xF4 || at + length > bytes.size()) return 0;
  // The shift leaves the lead's own bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, to refuse spellings longer than needed: E0 80 80 decodes to 0, below 0x800.
  constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

bool has_high_byte(std::string_view bytes) {
  for (char b : bytes)
    if (static_cast<unsigned char>(b) >= first_high) return true;
  return false;
}

// The capital of a letter of a to z or of the Latin-1 letters à to þ (those of CP437
// among them: ä, å, é, æ, ö, ü, ñ, ç and more), as DOS's upper-case table has them.
char32_t upper_letter(char32_t c) {
  // 0xF7 is ÷, which lies among the letters and would become ×. ÿ, 0xFF, is left as it is, its
  // capital lying outside Latin-1.
  constexpr char32_t case_offset = 0x20, multiplication_sign = 0xF7;
  if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != multiplication_sign))
    return c - case_offset;
  return c;
}

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The characters of UTF-8 text, letters compared as caller_key does.
std::u32string folded_characters(std::string_view text) {
  std::u32string characters;
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    size_t length = utf8_sequence(text, at, c);
    if (length == 0) {
      c = replacement;
      length = 1;
    }
    characters += upper_letter(c);
    at += length;
  }
  return characters;
}

bool glob_matches(std::u32string_view glob, std::u32string_view text) {
  size_t g = 0, t = 0, star = std::u32string_view::npos, resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == U'?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == U'*') {
      star = g++;
      resume = t;
    } else if (star != std::u32string_view::npos) {
      // A mismatch goes back to the last * and lets it take one more character. With A*C and
      // ABCBC, * comes to take B, C matches too early, and * then grows to BCB, so that the final
      // C ends both.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == U'*') ++g;
  return g == glob.size();
}

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) {
    auto byte = static_cast<unsigned char>(b);
    append_utf8(out, byte < first_high ? byte : cp437_high[byte - first_high]);
  }
  return out;
}

std::string utf8_to_cp437(std::string_view text) {
  static const std::unordered_map<char32_t, char> bytes_of = [] {
    std::unordered_map<char32_t, char> map;
    for (size_t i = 0; i < cp437_high.size(); ++i)
      map.emplace(cp437_high[i], static_cast<char>(first_high + i));
    return map;
  }();
  std::string out;
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    size_t length = utf8_sequence(text, at, c);
    if (length == 0) {
      // One ? for each invalid byte, but further down one ? for a whole character that CP437
      // lacks, however many bytes it took.
      out += '?';
      ++at;
      continue;
    }
    at += length;
    if (c < first_high) {
      out += static_cast<char>(c);
    } else {
      auto found = bytes_of.find(c);
      out += found == bytes_of.end() ? '?' : found->second;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t c;
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence(bytes, at, c);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string repaired_utf8(std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    char32_t c;
    size_t length = utf8_sequence(bytes, at, c);
    if (length == 0) {
      append_utf8(out, replacement);
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string decoded(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::cp437: return cp437_to_utf8(bytes);
    case Encoding::utf8: return repaired_utf8(bytes);
    case Encoding::automatic: break;
  }
  if (!has_high_byte(bytes)) return std::string(bytes);
  // C3 A9 is valid UTF-8 and reads as é; 82 alone is not, and reads as é from CP437. CP437 bytes
  // that happen to form valid UTF-8 are taken as UTF-8 unless the encoding is given.
  return is_valid_utf8(bytes) ? std::string(bytes) : cp437_to_utf8(bytes);
}

size_t text_width(std::string_view text) {
  size_t width = 0;
  // Continuation bytes are passed over, so é counts 1; each character is taken as one column wide.
  for (char b : text)
    if ((static_cast<unsigned char>(b) & 0xC0) != 0x80) ++width;
  return width;
}

// "Zoë" with blanks after it and "ZOË" both give "ZOË", by which Tally::callers joins them.
std::string caller_key(std::string_view text) {
  std::string key;
  for (char32_t c : folded_characters(without_trailing_blanks(text))) append_utf8(key, c);
  return key;
}

// Blanks at the end are dropped from both sides; the call goes to the overload above, as its
// arguments are UTF-32.
bool glob_matches(std::string_view glob, std::string_view text) {
  return glob_matches(folded_characters(without_trailing_blanks(glob)),
                      folded_characters(without_trailing_blanks(text)));
}

}  // namespace report
