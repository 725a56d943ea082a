// Conformance of the URL parser against the web-platform-tests data (read in place from the shared
// test data) and against cases of our own in the same schema. Every failing case is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The test files write lone surrogates as \uD800-style escapes. The page hands us strings that
// went through the USVString conversion, so they are read here the same way: as U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  auto code_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const int unit = code_at(i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const int next = code_at(i + 6);
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

// Gives nullopt only when the file cannot be opened, which lets each test choose between skipping
// and failing. Malformed JSON throws from the parser instead.
std::optional<json> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // The replacement has to happen on the raw text, because the JSON parser rejects an escape for a
  // lone surrogate.
  return json::parse(replace_lone_surrogates(ss.str()));
}

// An empty query gives "" just like an absent one, as the search getter of the URL standard does;
// hash_of treats the fragment the same way.
std::string search_of(const tarnwick::url::Url& u) {
  return u.query && !u.query->empty() ? "?" + *u.query : "";
}
std::string hash_of(const tarnwick::url::Url& u) {
  return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "";
}
std::string port_of(const tarnwick::url::Url& u) { return u.port ? std::to_string(*u.port) : ""; }
std::string host_of(const tarnwick::url::Url& u) {
  std::string h = u.host.value_or("");
  if (u.port) h += ":" + port_of(u);
  return h;
}

// Checks one case of the urltestdata schema; returns what differs, empty when it passes.
std::string check_case(const json& c) {
  const std::string input = c.at("input").get<std::string>();
  const auto url = tarnwick::url::parse(input);
  // A case that expects failure is decided here, before any of the component keys are looked at.
  if (c.value("failure", false)) return url ? "expected failure, got " + url->href() : "";
  if (!url) return "expected " + c.value("href", std::string("success")) + ", got failure";

  const std::pair<const char*, std::string> actual[] = {
      {"href", url->href()},
      {"protocol", url->scheme + ":"},
      {"username", url->username},
      {"password", url->password},
      {"host", host_of(*url)},
      {"hostname", url->host.value_or("")},
      {"port", port_of(*url)},
      {"pathname", url->path},
      {"search", search_of(*url)},
      {"hash", hash_of(*url)},
      {"origin", url->origin()},
  };
  std::string diff;
  for (const auto& [key, value] : actual) {
    // Only the keys a case carries are compared, so one that leaves out "origin" is still checked
    // on the rest.
    if (!c.contains(key)) continue;
    const auto expected = c.at(key).get<std::string>();
    if (expected != value) diff += std::string(key) + ": expected '" + expected + "' got '" + value + "'; ";
  }
  return diff;
}

void report(const std::vector<std::string>& failures, std::size_t checked) {
  std::string all;
  for (const auto& f : failures) all += "  " + f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << checked << " cases fail:\n" << all;
}

// Runs the object entries of a case list and reports them together. With null_base_only set, an
// entry must have a "base" that is null; one without the key is skipped too. The base is never
// handed to the parser.
void run_url_cases(const json& cases, bool null_base_only) {
  std::vector<std::string> failures;
  std::size_t checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments
    if (null_base_only && !(c.contains("base") && c.at("base").is_null())) continue;
    ++checked;
    const auto diff = check_case(c);
    // dump() quotes the input and escapes control characters, so tabs and newlines in it stay
    // visible in the listing.
    if (!diff.empty()) failures.push_back(json(c.at("input")).dump() + ": " + diff);
  }
  report(failures, checked);
}

const fs::path kWptDir = TARNWICK_WPT_URL_DIR;

TEST(UrlConformance, WptUrlTestDataWithoutBase) {
  const auto data = load(kWptDir / "urltestdata.json");
  if (!data) GTEST_SKIP() << "SKIPPED: shared URL test data not found at " << kWptDir;
  run_url_cases(*data, true);
}

TEST(UrlConformance, WptToAscii) {
  const auto data = load(kWptDir / "toascii.json");
  if (!data) GTEST_SKIP() << "SKIPPED: shared URL test data not found at " << kWptDir;
  std::vector<std::string> failures;
  std::size_t checked = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++checked;
    const auto input = c.at("input").get<std::string>();
    // The input is tested as a host by placing it inside an https URL; a null "output" in the data
    // means that the parse must fail.
    const auto url = tarnwick::url::parse("https://" + input + "/x");
    const auto& output = c.at("output");
    std::string diff;
    if (output.is_null()) {
      if (url) diff = "expected failure, got host " + url->host.value_or("(null)");
    } else if (!url) {
      diff = "expected host " + output.get<std::string>() + ", got failure";
    } else if (url->host != output.get<std::string>()) {
      diff = "expected host " + output.get<std::string>() + ", got " + url->host.value_or("(null)");
    }
    if (!diff.empty()) failures.push_back(json(input).dump() + ": " + diff);
  }
  report(failures, checked);
}

// Unlike the shared data, this file must exist, so its absence fails the test. Entries run
// whatever their "base" says.
TEST(UrlConformance, OwnCases) {
  const auto data = load(TARNWICK_URL_EXTRA_CASES);
  ASSERT_TRUE(data) << "missing " << TARNWICK_URL_EXTRA_CASES;
  run_url_cases(*data, false);
}

TEST(UrlParser, InvalidUtf8ReadsAsReplacementCharacter) {
  // In the path, \xFF and the cut-off \xC3 give one U+FFFD each and the "(" survives. In the
  // query, \xED cannot be followed by \xA0, so the three bytes give three.
  const auto url = tarnwick::url::parse("http://h/a\xFF\xC3(b?\xED\xA0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/a%EF%BF%BD%EF%BF%BD(b?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(tarnwick::url::parse("http://\xFF/"));
}

}  // namespace
