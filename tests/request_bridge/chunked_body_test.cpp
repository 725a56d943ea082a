// The strict reader of chunked answer bodies: one row per rule it enforces, then the reader against
// a plain reference decoder on random bodies, whole and mangled, fed in random pieces.
#include "device/chunked_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace {

using tarnwick::device::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

// What one reading of a body came to. The decoder and the reference both return it, so a test can
// set them against each other in a single EXPECT_EQ.
struct Outcome {
  Status status;
  std::string data;
  std::size_t trailing = 0;
  bool operator==(const Outcome& o) const {
    // A broken body is compared by status alone: how much data came out before the break is not
    // part of the agreement, so the text a row gives after broken is not checked.
    return status == o.status && (status == Status::broken || (data == o.data && trailing == o.trailing));
  }
};

// Lets gtest print a mismatch. The names are picked by the numeric value of the status, so they
// are right only while the enum counts more, done, broken from zero.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  const char* names[] = {"more", "done", "broken"};
  return out << names[static_cast<int>(o.status)] << " data=\"" << o.data << "\" trailing=" << o.trailing;
}

// Feeds `raw` to a decoder in pieces cut at `cuts` (offsets, ascending), all of it unless it breaks.
Outcome decode(const std::string& raw, const std::vector<std::size_t>& cuts = {}) {
  // The decoder gets a writable copy because its output goes into the same buffer, over framing
  // already read: in "1\r\nx\r\n" the x at offset 3 moves to offset 0.
  std::string buffer = raw;
  ChunkedDecoder decoder;
  std::size_t at = 0, out = 0;
  Status status = Status::more;
  std::vector<std::size_t> ends = cuts;
  // The end of the text closes the list, so without cuts the body goes in as one piece, and an
  // empty text still gets one feed of zero bytes.
  ends.push_back(raw.size());
  for (const std::size_t end : ends) {
    if (end < at) continue;
    std::size_t written = 0;
    status = decoder.feed(buffer.data() + at, end - at, buffer.data() + out, written);
    out += written;
    at = end;
    // Only a break stops the feeding. After done the remaining pieces still go in, so trailing has
    // to add up across feeds: the row ending in HTTP/1.1 expects 8 even when fed a byte at a time.
    if (status == Status::broken) break;
  }
  return {status, buffer.substr(0, out), decoder.trailing()};
}

TEST(ChunkedBody, EachRuleOfTheFraming) {
  // Blanks alone push this line over the limit: one digit and 4096 blanks are 4097 bytes before
  // the line end.
  const std::string big_size_line = "1" + std::string(4096, ' ') + "\r\nx\r\n0\r\n\r\n";
  const std::string long_extension = "1;" + std::string(4100, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::string many_trailers = "0\r\n" + std::string(70 * 1024, 't') + "\r\n\r\n";
  struct Case {
    const char* rule;
    std::string raw;
    Outcome expected;
  } cases[] = {
      {"sizes are hexadecimal, in either case", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
       {Status::done, "01234567890123456789a"}},
      {"a size beyond 64 bits", "1ffffffffffffffff\r\nx", {Status::broken, ""}},
      {"the largest size that fits waits for its data", "ffffffffffffffff\r\nx", {Status::more, "x"}},
      {"an empty size line", "\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"an extension without a size", ";e\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"a blank before the size", " 1\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"blanks after the size", "1 \t \r\nx\r\n0\r\n\r\n", {Status::done, "x"}},
      {"blanks after the size, then an extension", "1 ;e=v\r\nx\r\n0\r\n\r\n", {Status::done, "x"}},
      {"anything else after the blanks", "1 x\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"an extension right after the size", "1;name=\"v\"\tz\r\nx\r\n0;last\r\n\r\n", {Status::done, "x"}},
      {"a letter that is not hexadecimal after the size", "1g\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"a 0x prefix", "0x1\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"a size line longer than 4096 bytes", big_size_line, {Status::broken, ""}},
      {"a size line of 4096 bytes with its carriage return", "1" + std::string(4094, ' ') + "\r\nx\r\n0\r\n\r\n",
       {Status::done, "x"}},
      {"a size line of 4097 bytes with its carriage return", "1" + std::string(4095, ' ') + "\r\nx\r\n0\r\n\r\n",
       {Status::broken, ""}},
      {"an extension longer than the line limit", long_extension, {Status::broken, ""}},
      {"a control byte in an extension", "1;a\x01z\r\nx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"a carriage return not followed by a line feed", "1\rx\r\n0\r\n\r\n", {Status::broken, ""}},
      {"bare line feeds end every line", "1\nx\n0\n\n", {Status::done, "x"}},
      {"data longer than its size", "1\r\nxy\r\n0\r\n\r\n", {Status::broken, "x"}},
      {"data followed by a carriage return alone", "1\r\nx\rz0\r\n\r\n", {Status::broken, "x"}},
      {"trailers are read and dropped", "1\r\nx\r\n0\r\nA: 1\r\nB: 2\n\r\n", {Status::done, "x"}},
      {"a trailer line's carriage return alone", "1\r\nx\r\n0\r\nA: 1\rB\r\n\r\n", {Status::broken, "x"}},
      {"more than 64 KiB of trailers", many_trailers, {Status::broken, ""}},
      {"the last line's carriage return alone", "1\r\nx\r\n0\r\n\rz", {Status::broken, "x"}},
      {"cut off before the last chunk", "1\r\nx\r\n", {Status::more, "x"}},
      {"cut off after the last chunk", "1\r\nx\r\n0\r\n", {Status::more, "x"}},
      {"cut off inside a trailer", "1\r\nx\r\n0\r\nA: 1", {Status::more, "x"}},
      {"bytes after the end are not the body's", "1\r\nx\r\n0\r\n\r\nHTTP/1.1", {Status::done, "x", 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.raw), c.expected) << c.rule;
    // The same outcome fed a byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.raw.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode(c.raw, every), c.expected) << c.rule << ", a byte at a time";
  }
}

// ---- the reference: the same framing, parsed plainly from the whole text ----

struct Reference {
  // Held by reference, so the text must outlive this object.
  const std::string& s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  // A line ending at i: CR LF or LF. nullopt: the input ends first; false: broken.
  std::optional<bool> line_end() {
    if (at_end()) return std::nullopt;
    if (s[i] == '\n') return ++i, true;
    if (s[i] != '\r') return false;
    // A carriage return as the last byte may still be completed, so the line is unfinished rather
    // than broken, and i stays where it was.
    if (i + 1 >= s.size()) return std::nullopt;
    if (s[i + 1] != '\n') return false;
    i += 2;
    return true;
  }

  Outcome run() {
    std::string data;
    auto more = [&] { return Outcome{Status::more, data}; };
    auto broken = [&] { return Outcome{Status::broken, data}; };
    for (;;) {
      // The size line: hex digits, blanks, an optional extension, all within 4096 bytes.
      const std::size_t line_start = i;
      std::uint64_t size = 0;
      std::size_t digits = 0;
      while (!at_end() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        // Tested before the next digit is added, so the multiplication cannot overflow. Sixteen f
        // digits pass, since fifteen of them just equal the bound; 1 followed by sixteen f's is
        // past it after sixteen digits and breaks on the seventeenth.
        if (size > (UINT64_MAX >> 4)) return broken();
        size = size * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, s[i]), nullptr, 16));
        ++digits, ++i;
      }
      // At the end of the text a size may still come; any other byte here cannot start a size
      // line.
      if (digits == 0) return at_end() ? more() : broken();
      while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (!at_end() && s[i] == ';') {
        while (!at_end() && s[i] != '\r' && s[i] != '\n') {
          if (static_cast<unsigned char>(s[i]) < 0x20 && s[i] != '\t') return broken();
          ++i;
        }
      }
      // The line's bytes, its first line-end byte included, are at most 4096.
      if (at_end()) return i - line_start > 4096 ? broken() : more();
      if (s[i] != '\r' && s[i] != '\n') return broken();
      // With one digit and 4094 blanks, i - line_start is 4095 and the carriage return makes 4096,
      // which passes. One more blank breaks the line.
      if (i - line_start + 1 > 4096) return broken();
      auto end = line_end();
      if (!end) return more();
      if (!*end) return broken();
      // Any spelling of zero ends the chunks, 00 as well as 0.
      if (size == 0) break;
      // The data and its line end.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.size() - i));
      // The part of an unfinished chunk that is there counts as data: a size of sixteen f's with a
      // single x behind it gives more with "x".
      data += s.substr(i, take);
      i += take;
      if (take < size) return more();
      end = line_end();
      if (!end) return more();
      if (!*end) return broken();
    }
    // Trailer lines until a blank one, within 64 KiB.
    std::size_t trailer_bytes = 0;
    for (;;) {
      if (at_end()) return more();
      if (s[i] == '\r' || s[i] == '\n') {
        // A line end costs one byte of the limit, whether it is CR LF or LF alone.
        if (++trailer_bytes > 64 * 1024) return broken();
        auto end = line_end();
        if (!end) return more();
        if (!*end) return broken();
        return {Status::done, data, s.size() - i};
      }
      while (!at_end() && s[i] != '\r' && s[i] != '\n') {
        // The count runs over all trailer lines together: byte 65,536 is accepted and the next one
        // breaks the body.
        if (++trailer_bytes > 64 * 1024) return broken();
        ++i;
      }
      if (at_end()) return more();
      if (++trailer_bytes > 64 * 1024) return broken();
      auto end = line_end();
      if (!end) return more();
      if (!*end) return broken();
    }
  }
};

// A well-formed body, apart from a rare extension of 4085 to 4096 letters that can carry the size
// line past its limit: after "a;", 4093 letters and the carriage return make 4096 bytes, and one
// letter more is too many.
std::string random_body(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto eol = [&] { return pick(4) == 0 ? std::string("\n") : std::string("\r\n"); };
  std::string out;
  const int chunks = pick(5);
  for (int c = 0; c < chunks; ++c) {
    const int size = 1 + pick(40);
    char hex[16];
    std::snprintf(hex, sizeof hex, pick(2) ? "%x" : "%X", size);
    out += std::string(static_cast<std::size_t>(pick(3) == 0 ? 1 : 0), '0') + hex;
    if (pick(4) == 0) out += std::string(static_cast<std::size_t>(pick(3)), ' ') + ";ext=" + std::to_string(pick(99));
    // Now and then a size line at the edge of the line limit.
    if (pick(50) == 0) out += ";" + std::string(static_cast<std::size_t>(4085 + pick(12)), 'e');
    out += eol();
    for (int k = 0; k < size; ++k) out.push_back(static_cast<char>('a' + pick(26)));
    out += eol();
  }
  out += "0" + eol();
  for (int t = pick(3); t > 0; --t) out += "X-T" + std::to_string(t) + ": v" + eol();
  out += eol();
  if (pick(5) == 0) out += "junk";
  return out;
}

void mangle(std::string& s, std::mt19937& rng) {
  // An empty text has no position to change, and the modulo below would divide by zero.
  if (s.empty()) return;
  const std::size_t at = rng() % s.size();
  const char bytes[] = {'\r', '\n', ' ', ';', '0', 'f', 'g', 'x', '\x01', '\t'};
  switch (rng() % 4) {
    case 0: s[at] = bytes[rng() % sizeof bytes]; break;
    case 1: s.erase(at, 1); break;
    case 2: s.insert(at, 1, bytes[rng() % sizeof bytes]); break;
    case 3: s.resize(at); break;
  }
}

TEST(ChunkedBody, AgreesWithAPlainReferenceOnRandomBodies) {
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 rng(20270102);
  int done = 0, broken = 0, more = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string raw = random_body(rng);
    // None, one or two changes. A changed body can still be well-formed, which is why the expected
    // outcome comes from the reference and not from the number of changes.
    for (int m = static_cast<int>(rng() % 3); m > 0; --m) mangle(raw, rng);
    Reference reference{raw};
    const Outcome expected = reference.run();
    std::vector<std::size_t> cuts;
    // Up to three cuts, which may repeat or be 0. They are sorted below because decode needs them
    // ascending.
    for (int k = static_cast<int>(rng() % 4); k > 0 && !raw.empty(); --k) cuts.push_back(rng() % raw.size());
    std::sort(cuts.begin(), cuts.end());
    const Outcome got = decode(raw, cuts);
    ASSERT_EQ(got, expected) << "body: " << testing::PrintToString(raw);
    (expected.status == Status::done ? done : expected.status == Status::broken ? broken : more)++;
  }
  // The random bodies reach all three outcomes often.
  EXPECT_GT(done, 2000);
  EXPECT_GT(broken, 2000);
  EXPECT_GT(more, 1000);
}

}  // namespace
