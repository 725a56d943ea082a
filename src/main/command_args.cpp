/*
 * Reads a command's JSON arguments as typed values and explains a misfit in a full sentence. The
 * constructor parses once and reports nothing; bad JSON surfaces when a value is read, because
 * each getter starts with find. That checks validity, then the root's type, then that the key
 * occurs exactly once and is not null, and the getter adds its own type check. Keys that no getter
 * asks for are not checked, even when they are duplicated.
 */
#include "main/command_args.h"

#include <algorithm>
#include <charconv>

namespace tarnwick::app {

namespace {

std::string kind_of(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "an array";
    case simdjson::dom::element_type::OBJECT: return "an object";
    // simdjson uses INT64 for integers that fit it, so 5 and -5 both land here; UINT64 is left for
    // values above 9223372036854775807.
    case simdjson::dom::element_type::INT64: return e.get_int64().value() < 0 ? "a negative integer" : "an integer";
    case simdjson::dom::element_type::UINT64: return "an integer";
    case simdjson::dom::element_type::DOUBLE: return "a number that is not a 64-bit integer";
    case simdjson::dom::element_type::STRING: return "a string";
    case simdjson::dom::element_type::BOOL: return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "an unknown value";
}

// Every member named `key` of `obj`: the reader refuses a key given twice.
std::size_t count_key(simdjson::dom::object obj, std::string_view key, simdjson::dom::element& last) {
  // The scan goes on past a match to catch duplicates. With no match `last` stays unset, so
  // callers must test the count before using it.
  std::size_t n = 0;
  for (auto field : obj) {
    if (field.key == key) {
      ++n;
      last = field.value;
    }
  }
  return n;
}

// The same JSON text with every integer that fits no 64-bit type written as a decimal fraction
// ("18446744073709551616" becomes "18446744073709551616.0"), which the parser reads as a double.
// Such an integer is still a JSON number: a key that holds one may be ignored or read as a number.
std::string widen_big_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Strings are copied unchanged so that digits inside them are not widened. A backslash skips
      // two characters, which keeps an escaped quote from ending the string.
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool integer = true;
    while (i < text.size() && std::string_view("+-0123456789.eE").find(text[i]) != std::string_view::npos) {
      if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') integer = false;
      ++i;
    }
    const std::string_view token = text.substr(start, i - start);
    out.append(token);
    if (!integer) continue;
    std::errc ec;
    // The sign picks the range: 9223372036854775808 fits uint64 and stays as it is, while
    // -9223372036854775809 overflows int64 and gains ".0".
    if (token.front() == '-') {
      std::int64_t v = 0;
      ec = std::from_chars(token.data(), token.data() + token.size(), v).ec;
    } else {
      std::uint64_t v = 0;
      ec = std::from_chars(token.data(), token.data() + token.size(), v).ec;
    }
    // Only overflow is rewritten. A malformed token such as a lone minus is copied as it stands,
    // so the second parse still rejects it.
    if (ec == std::errc::result_out_of_range) out += ".0";
  }
  return out;
}

}  // namespace

// Parsed elements point into the parser's document, so the parser sits on the heap, where its
// address stays the same even if its owner moves.
CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)), parser_(std::make_unique<simdjson::dom::parser>()) {
  if (args_json.empty()) return;
  given_ = true;
  auto error = parser_->parse(args_json.data(), args_json.size(), true).get(root_);
  if (error == simdjson::NUMBER_ERROR) {
    // The parser refuses integers beyond 64 bits; they are valid JSON numbers all the same.
    const std::string widened = widen_big_integers(args_json);
    // `widened` may go out of scope afterwards, because the parser keeps its own copy of the
    // strings.
    error = parser_->parse(widened.data(), widened.size(), true).get(root_);
  }
  valid_ = !error;
}

Result<simdjson::dom::element> CommandArgs::find(std::string_view key, std::string_view expected) const {
  const std::string k(key);
  if (given_ && !valid_) return fail("The command " + command_ + " was given arguments that are not valid JSON.");
  simdjson::dom::object obj;
  // A root of null passes and counts as no arguments, so the key is then reported as missing. Any
  // other root that is not an object is refused.
  if (given_ && !root_.is_null() && root_.get_object().get(obj)) {
    return fail("The command " + command_ + " needs its arguments as one JSON object, not " + kind_of(root_) + ".");
  }
  simdjson::dom::element value;
  const std::size_t n = given_ && !root_.is_null() ? count_key(obj, key, value) : 0;
  if (n == 0) return fail("The command " + command_ + " is missing its argument " + k + ".");
  if (n > 1) return fail("The command " + command_ + " was given its argument " + k + " more than once.");
  if (value.is_null()) {
    return fail("The command " + command_ + " was given null for its argument " + k + ", which must be " +
                std::string(expected) + ".");
  }
  return value;
}

Error CommandArgs::wrong_type(std::string_view key, std::string_view expected, simdjson::dom::element found) const {
  return fail("The command " + command_ + " was given " + kind_of(found) + " for its argument " + std::string(key) +
              ", which must be " + std::string(expected) + ".");
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  constexpr std::string_view expected = "a boolean";
  auto e = find(key, expected);
  if (!e) return fail(e.error());
  bool v = false;
  if (e->get_bool().get(v)) return wrong_type(key, expected, *e);
  return v;
}

Result<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  constexpr std::string_view expected = "an unsigned 64-bit integer";
  auto e = find(key, expected);
  if (!e) return fail(e.error());
  // Works by value, not by stored type: 7 is accepted although simdjson stores it as INT64, while
  // -1 and 7.0 are refused.
  if (e->is_uint64()) return e->get_uint64().value();
  return wrong_type(key, expected, *e);
}

Result<double> CommandArgs::number(std::string_view key) const {
  constexpr std::string_view expected = "a number";
  auto e = find(key, expected);
  if (!e) return fail(e.error());
  if (!e->is_number()) return wrong_type(key, expected, *e);
  // Integers are converted, so those beyond 2^53 may be rounded: 9007199254740993 reads as
  // 9007199254740992.
  return e->get_double().value();
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  constexpr std::string_view expected = "a string";
  auto e = find(key, expected);
  if (!e) return fail(e.error());
  std::string_view s;
  if (e->get_string().get(s)) return wrong_type(key, expected, *e);
  // Copied because the view points into the parser's memory.
  return std::string(s);
}

Result<device::LivePremierRequest> CommandArgs::request(std::string_view key) const {
  constexpr std::string_view expected =
      "struct LivePremierRequest: an object with the strings url and method, or an array of two strings";
  auto e = find(key, expected);
  if (!e) return fail(e.error());
  const std::string prefix = "The command " + command_ + " was given an argument " + std::string(key) + " whose ";
  simdjson::dom::array arr;
  if (!e->get_array().get(arr)) {
    // The array form is positional, url then method, and a third element is refused rather than
    // ignored.
    if (arr.size() != 2) return wrong_type(key, expected, *e);
    std::string_view url, method;
    if (arr.at(0).get_string().get(url)) return fail(prefix + "first element, the url, is not a string.");
    if (arr.at(1).get_string().get(method)) return fail(prefix + "second element, the method, is not a string.");
    return device::LivePremierRequest{std::string(url), std::string(method)};
  }
  simdjson::dom::object obj;
  if (e->get_object().get(obj)) return wrong_type(key, expected, *e);
  device::LivePremierRequest request;
  // Each name is paired with the member it fills. url is checked first, so it is the one reported
  // when both are missing; other members of the object are ignored.
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"url", &request.url}, {"method", &request.method}}) {
    simdjson::dom::element v;
    const std::size_t n = count_key(obj, field, v);
    if (n == 0) return fail(prefix + std::string(field) + " is missing.");
    if (n > 1) return fail(prefix + std::string(field) + " is given more than once.");
    std::string_view s;
    // find tested only the argument itself for null, so a null url or method is caught here and
    // reported as "null, not a string".
    if (v.get_string().get(s)) return fail(prefix + std::string(field) + " is " + kind_of(v) + ", not a string.");
    *out = std::string(s);
  }
  return request;
}

}  // namespace tarnwick::app
