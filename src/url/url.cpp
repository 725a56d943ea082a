/*
 * Splits an absolute URL into the parts of a Url and writes them back as text, following the state
 * machine of the URL Standard. parse cleans the input, then walks it byte by byte,
 * percent-encoding credentials, path, query and fragment as they arrive and giving the host text
 * to parse_host. That function separates bracketed IPv6, opaque hosts and domains; a domain is
 * decoded, converted by domain_to_ascii and only then tested for being an IPv4 address. A host
 * that fails makes the whole parse fail. href joins the stored parts without encoding them, so it
 * relies on parse having done so.
 */
#include "url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace tarnwick::url {
namespace {

// Lies outside the byte range 0 to 255, so the end of the input cannot be mistaken for a NUL byte
// in it.
constexpr int kEof = -1;

// ---- percent-encode sets ------------------------------------------------------------------------

struct EncodeSet {
  // Indexed by byte value. Callers cast to unsigned char first, since a negative char would index
  // outside the table.
  std::array<bool, 256> in{};
  constexpr bool has(unsigned char c) const { return in[c]; }
};

constexpr EncodeSet make_set(const EncodeSet& base, std::string_view extra) {
  EncodeSet s = base;
  for (char c : extra) s.in[static_cast<unsigned char>(c)] = true;
  return s;
}

constexpr EncodeSet make_c0_control_set() {
  EncodeSet s;
  // Marks 0x00 to 0x1F and everything from 0x7F up, which puts all bytes of multi-byte UTF-8
  // sequences into the sets built on this one.
  for (int c = 0; c < 256; ++c) s.in[c] = c < 0x20 || c > 0x7E;
  return s;
}

// The sets nest: each one below starts from an earlier one and adds characters. The percent sign
// is in none of them, so an escape already present, such as %2F, passes through and does not
// become %252F.
constexpr EncodeSet kC0Control = make_c0_control_set();
constexpr EncodeSet kFragment = make_set(kC0Control, " \"<>`");
constexpr EncodeSet kQuery = make_set(kC0Control, " \"#<>");
constexpr EncodeSet kSpecialQuery = make_set(kQuery, "'");
constexpr EncodeSet kPath = make_set(kQuery, "?^`{}");
constexpr EncodeSet kUserinfo = make_set(kPath, "/:;=@[\\]^|");

// Non-ASCII bytes are always in the set, so encoding byte by byte equals encoding the UTF-8 of
// each code point.
void percent_encode(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!set.has(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  // The high half of the byte comes first: 0xE9 gives E and 9, so the output is %E9.
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

std::string percent_encode(std::string_view in, const EncodeSet& set) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) percent_encode(out, static_cast<unsigned char>(c), set);
  return out;
}

// The -1 for a non-digit doubles as an end test: the IPv6 parser stops at it, and the IPv4 parser
// also refuses digits at or above its radix.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves malformed escapes such as %zz as they are. The result may be ill-formed UTF-8, which is
// why parse_host runs sanitize_utf8 on it.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input. In "a%4" the sign is at index 1 and i + 2 is 3, the
    // size, so it is copied literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment takes the third step. Decoded bytes are not looked at again, so
        // %2541 becomes %41 and not A.
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// UTF-8 decoding with replacement: every maximal ill-formed subsequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length that stays 0 marks a byte that cannot start a sequence: 0x80 to 0xC1, or 0xF5 and
    // above.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Some lead bytes narrow the range of the second byte. 0xE0 and 0xF0 raise the minimum to
      // rule out overlong forms, 0xED lowers the maximum to exclude surrogates, and 0xF4 lowers it
      // to stop at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;  // end of the well-formed prefix
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (j >= n || s[j] < min || s[j] > max)
        ok = false;
      else
        ++j;
    }
    if (ok) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes at the first byte that did not fit, so that byte gets its own chance to start a
      // character. E2 82 41 gives one U+FFFD for the first two bytes and then the letter A.
      i = len == 0 ? i + 1 : j;
    }
  }
  return out;
}

// ---- schemes and small predicates ---------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // The port state drops a port equal to this value. Other schemes get nullopt, which equals no
  // number, so their ports are kept.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Decides much of the parse: special schemes treat a backslash as a slash, have their host parsed
// as a domain, and always end up with a path of at least one slash.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Takes an int so that kEof can be tested like a character; it matches neither this nor is_digit.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// Expects the whole segment, so "C:x" does not count. The bar form is accepted as input, and the
// path state rewrites it to a colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Escaped dots count as dots, in either letter case. The path "/a/%2e%2e/b" therefore becomes
// "/b", just as with two plain dots.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Used directly for opaque hosts, where a percent sign is allowed because their escapes are kept.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after decoding, when a percent sign that remains is no longer part of an escape and
// makes the domain invalid.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Empty parts are kept, so "1.2." gives "1", "2" and "". There is at least one part even for empty
// input, which lets callers use back() unchecked. The views point into the argument, which must
// outlive them.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---- IPv4 ---------------------------------------------------------------------------------------

// Values beyond 2^32 are clamped: every such part makes the address fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is no number, so "1..2" fails as an address.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix chooses the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for either prefix and is read as decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Reached for a bare "0x", which counts as zero.
  if (in.empty()) return 0;
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : in) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Clamping after each digit keeps the next step, at most 2^40 * 16 + 15, well inside 64 bits
    // however long the input is.
    if (value > cap) value = cap;
  }
  return value;
}

// The last label alone decides, after one trailing dot is ignored. For "a.0x1" the answer is true,
// so parse_host goes to parse_ipv4, which fails on "a", and the host is refused where it could
// have passed as a domain.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_on_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    // A label of digits counts even if it is no valid number: "09" is bad octal, yet must lead to
    // a failed address.
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_on_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t count = numbers.size();
  // The last number fills all the bytes that the earlier ones leave. With three parts it has two
  // bytes, so the limit is 2^16: in "192.168.257" the 257 is allowed and becomes the bytes 1 and
  // 1, giving 192.168.1.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ---------------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after "::", or -1 while none was seen. A second "::" is refused,
  // since the lengths of the two gaps would be ambiguous.
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap itself takes up one piece, which stays zero, so "::" stands for at least one zero
    // piece.
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Takes at most four hex digits. A fifth is neither a dot, a colon nor the end, so the check
    // further down refuses it.
    while (length < 4 && at(p) != kEof && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of an embedded IPv4
      // address, so the position goes back to read them again.
      p -= static_cast<std::size_t>(length);
      // The embedded address fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: for "1.2" it first holds 1, then 1 * 256 + 2, which
        // is 0x0102. The index therefore moves on after the second and fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the second colon is still ahead at this
      // point, so that form passes.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after the gap to the end of the array, last one first, leaving zeros
    // in between. For "1::2" compress is 2 and piece_index 3, so one swap exchanges slots 7 and 2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // Because best_len starts at 1, a lone zero piece is not shortened, and the strict comparison
  // keeps the first of equal runs: 1:0:0:2:0:0:3:4 is written as 1::2:0:0:3:4.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written one colon, so one more completes the pair. At
      // index 0 there is no such piece and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Drops leading zeros but always writes the last digit, so 0x00A0 becomes "a0" and a zero
      // piece becomes "0".
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IDNA mapping updates -----------------------------------------------------------------------

// Code points whose UTS #46 mapping changed after the Unicode version of the system's ICU (15.0):
// {code point, new mapping}, 0 = now ignored. Applied before ICU maps the rest; each new mapping is
// a code point that ICU already treats as valid.
constexpr std::pair<char32_t, char32_t> kIdnaUpdates[] = {
    {0x4C0, 0x4CF}, {0x10A0, 0x2D00}, {0x10A1, 0x2D01}, {0x10A2, 0x2D02}, {0x10A3, 0x2D03}, {0x10A4, 0x2D04},
    {0x10A5, 0x2D05}, {0x10A6, 0x2D06}, {0x10A7, 0x2D07}, {0x10A8, 0x2D08}, {0x10A9, 0x2D09}, {0x10AA, 0x2D0A},
    {0x10AB, 0x2D0B}, {0x10AC, 0x2D0C}, {0x10AD, 0x2D0D}, {0x10AE, 0x2D0E}, {0x10AF, 0x2D0F}, {0x10B0, 0x2D10},
    {0x10B1, 0x2D11}, {0x10B2, 0x2D12}, {0x10B3, 0x2D13}, {0x10B4, 0x2D14}, {0x10B5, 0x2D15}, {0x10B6, 0x2D16},
    {0x10B7, 0x2D17}, {0x10B8, 0x2D18}, {0x10B9, 0x2D19}, {0x10BA, 0x2D1A}, {0x10BB, 0x2D1B}, {0x10BC, 0x2D1C},
    {0x10BD, 0x2D1D}, {0x10BE, 0x2D1E}, {0x10BF, 0x2D1F}, {0x10C0, 0x2D20}, {0x10C1, 0x2D21}, {0x10C2, 0x2D22},
    {0x10C3, 0x2D23}, {0x10C4, 0x2D24}, {0x10C5, 0x2D25}, {0x115F, 0x0}, {0x1160, 0x0}, {0x17B4, 0x0},
    {0x17B5, 0x0}, {0x180E, 0x0}, {0x1E9E, 0xDF}, {0x2061, 0x0}, {0x2062, 0x0}, {0x2063, 0x0},
    {0x206A, 0x0}, {0x206B, 0x0}, {0x206C, 0x0}, {0x206D, 0x0}, {0x206E, 0x0}, {0x206F, 0x0},
    {0x2132, 0x214E}, {0x2183, 0x2184}, {0x3164, 0x0}, {0xFFA0, 0x0}, {0x1D173, 0x0}, {0x1D174, 0x0},
    {0x1D175, 0x0}, {0x1D176, 0x0}, {0x1D177, 0x0}, {0x1D178, 0x0}, {0x1D179, 0x0}, {0x1D17A, 0x0},
    {0x2F868, 0x36FC}, {0x2F874, 0x5F53}, {0x2F91F, 0x243AB}, {0x2F95F, 0x7AEE}, {0x2F9BF, 0x45D7},
};

// Chooses one to four bytes by the size of the code point; U+00DF, for example, becomes C3 9F.
// Ranges are not checked, as the values come from the table above.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `in` is valid UTF-8.
std::string apply_idna_updates(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    // The lead byte alone gives the length, and continuation bytes are read without a bounds
    // check, hence the need for valid input. For E1 BA 9E the length is 3 and the bits join to
    // 0x1E9E, which the table maps to 0xDF.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    // The binary search needs the table sorted by its first column; an entry out of order could be
    // missed without notice.
    const auto* hit = std::lower_bound(std::begin(kIdnaUpdates), std::end(kIdnaUpdates), cp,
                                       [](const auto& e, char32_t v) { return e.first < v; });
    if (hit != std::end(kIdnaUpdates) && hit->first == cp) {
      // A mapping of 0 writes nothing, which removes the code point from the domain.
      if (hit->second != 0) append_utf8(out, hit->second);
    } else {
      out.append(in.substr(i, len));
    }
    i += len;
  }
  return out;
}

// ---- host parser --------------------------------------------------------------------------------

std::optional<std::string> parse_opaque_host(std::string_view in) {
  // One forbidden byte refuses the whole host. What remains keeps its letter case and is not
  // decoded; only controls and non-ASCII bytes are escaped.
  for (char c : in)
    if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  return percent_encode(in, kC0Control);
}

std::optional<std::string> parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    // The brackets are cut off here, and parse_ipv6 puts them back around its normalised result.
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(in);
  // Decoding comes before the conversion, so "ex%61mple" and "example" give the same host.
  const std::string domain = sanitize_utf8(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the converted text because decoding can bring in delimiters: "a%2Fb" now holds a
  // slash and is refused.
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  // Testing the converted name also catches addresses whose digits became ASCII only through the
  // mapping.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the state machine --------------------------------------------------------------------------

enum class State {
  // The standard's relative states have no entry here, because parse takes no base URL.
  scheme_start,
  scheme,
  no_scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

std::string prepare_input(std::string_view raw) {
  // Repairing the bytes first means that later steps see valid UTF-8. The trimming below then
  // removes spaces and control characters at both ends.
  const std::string valid = sanitize_utf8(raw);
  std::size_t begin = 0, end = valid.size();
  while (begin < end && static_cast<unsigned char>(valid[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(valid[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  // Tabs and line breaks are dropped in the middle as well, so a URL broken across two lines is
  // joined again.
  for (std::size_t i = begin; i < end; ++i)
    if (valid[i] != '\t' && valid[i] != '\n' && valid[i] != '\r') out.push_back(valid[i]);
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // ASCII domains, "xn--" labels included, are only lower-cased.
    std::string out(domain);
    for (char& c : out) c = to_lower(c);
    return out;
  }
  // The mapping has to come first: afterwards ICU would already have applied its own older rules
  // to these code points.
  const std::string mapped = apply_idna_updates(domain);

  // CheckHyphens and VerifyDnsLength are off in the URL Standard; ICU has no switch for them,
  // so their errors are masked out below.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  // Without the ICU handle no non-ASCII domain can be converted. The size limit keeps both the
  // input length and the buffer of four times that plus 64 within int32_t.
  if (idna == nullptr || mapped.size() > 0x7FFFFFF) return std::nullopt;

  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(mapped.size() * 4 + 64, '\0');
  // On overflow ICU reports the length it needs, and the second round runs with a buffer of that
  // size. Status and info start fresh each time, since ICU functions do nothing when handed a
  // failed status.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len =
        uidna_nameToASCII_UTF8(idna, mapped.data(), static_cast<int32_t>(mapped.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    // A length of 0 is a failure too: it means that nothing of the domain was left after mapping.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || len <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::nullopt;
}

std::optional<Url> parse(std::string_view raw) {
  const std::string in = prepare_input(raw);
  // Signed, like the position p, because the states step back and p can become -1.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  Url url;
  State state = State::scheme_start;
  // Holds the text of the part being read. States clear it when they hand over, except where a
  // drive letter is meant to carry on into the path.
  std::string buffer;
  std::vector<std::string> segments;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;

  auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) {
    return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == ch;
  };
  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 &&
        is_normalized_windows_drive_letter(segments[0]))
      return;
    if (!segments.empty()) segments.pop_back();
  };

  // One byte per round, with a last round for kEof. A state that does --p before switching makes
  // the next state read the same byte again, and this also works at the end of the input.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has unspecified content, so it is cleared before the next state
          // appends to it.
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            // No base URL, so never the special relative or authority state.
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base URL there is nothing to be relative to.
        return std::nullopt;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A further @ shows that the earlier one belonged to the credentials, so it is put back
          // in escaped form. In "a@b@c" the user name becomes "a%40b" and the host is c.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first colon separates name and password and is not stored. Later ones are
            // encoded, so "u:p:q@h" has the password "p%3Aq".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // What was collected since the last @ is the host, so the position returns to its start
          // to let the host state read it. With "ab" at 7 and 8 and the slash at 9, p becomes 6
          // and the loop moves it to 7.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit stops the value before it can overflow. Leading zeros do
              // no harm: "00080" is 80, which http then drops as its default.
              if (value > 65535) return std::nullopt;
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = port;
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        special = true;
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // For file URLs localhost means the same as no host, so both forms give equal results.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            // Dots at the very end leave a trailing slash: "/a/b/.." drops b and adds an empty
            // segment, giving "/a/". When a slash follows, the next segment supplies it.
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            segments.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL can be a drive letter; "C|" is stored as "C:".
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            // Creates an empty query and not none, so a lone question mark at the end survives in
            // href.
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), kPath);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would otherwise be lost on reparsing.
          if (remaining_starts_with(p, '?') || remaining_starts_with(p, '#'))
            url.path += "%20";
          else
            url.path.push_back(' ');
        } else if (c != kEof) {
          percent_encode(url.path, static_cast<unsigned char>(c), kC0Control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          percent_encode(*url.query, static_cast<unsigned char>(c), special ? kSpecialQuery : kQuery);
        }
        break;

      case State::fragment:
        if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), kFragment);
        break;
    }
    // Tested after the switch, so the end of the input is processed too. If a state stepped back
    // from it, p is below n and the loop goes on.
    if (p >= n) break;
  }

  // An opaque path was written straight into url.path; the others are joined here, with a slash
  // before each segment. No segments means an empty path.
  if (!url.opaque_path) {
    url.path.clear();
    for (const auto& segment : segments) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  // An empty host still writes the slashes; only an absent one leaves them out.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps "//" at the start of the path from reading back as an authority.
    out += "/.";
  }
  out += path;
  // Tests presence and not content, so an empty query or fragment keeps its delimiter.
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  // The file scheme is left out although it is special, so its origin is "null".
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  if (scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
  }
  return "null";
}

}  // namespace tarnwick::url
