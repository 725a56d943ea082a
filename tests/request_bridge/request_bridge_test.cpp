// The read-only request bridge against servers on 127.0.0.1: the boundary, the exchange, the limits
// and the failure sentences.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "device/link_thread.h"
#include "device/request_bridge.h"
#include "device/session.h"
#include "fault_front.h"
#include "support/test_loop.h"
#include "test_servers.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::DeviceServer;
using bridge_test::RawServer;
using bridge_test::Route;
using bridge_test::spin_until;
using tarnwick::Result;
using tarnwick::device::HttpLimits;
using tarnwick::device::LivePremierSession;

// The sentences the bridge hands to its caller. The tests compare them whole, so changing one word
// in the bridge means changing it here too.
const std::string kInvalidAddress = "Enter a valid LivePremier address.";
const std::string kSchemeRequired = "The LivePremier address must use HTTP or HTTPS.";
const std::string kInvalidRequest = "The application blocked an invalid LivePremier request.";
const std::string kUnsupportedMethod = "The application blocked an unsupported request method.";
const std::string kOutsideBoundary = "The application blocked a request outside its read-only boundary.";
const std::string kTooLarge = "LivePremier returned more device data than the application can safely read.";
const std::string kUnreadableStore = "LivePremier returned unreadable device data.";
const std::string kNotUtf8 = "LivePremier returned text in an unsupported encoding.";
const std::string kTimedOut = "LivePremier did not respond before the request timed out.";
const std::string kNoConnection = "The application could not connect to LivePremier at that address.";
const std::string kUnreadableAnswer = "LivePremier returned an unreadable response.";
const std::string kRequestFailed = "The LivePremier request failed.";

// The directory comes from a macro that the build defines. The tests here take three files from
// it: ca.pem, the test root, and two server bundles, one for the loopback address and one for
// another host name.
const std::string kCerts = TARNWICK_TEST_CERTS;

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string and no error, so a missing certificate shows up later, in the test that uses it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records a failure and returns null when the client cannot be built; empty limits leave the
// client its own defaults.
std::shared_ptr<LivePremierSession> session(HttpLimits limits = {}) {
  auto s = tarnwick::device::make_live_premier_session(limits);
  if (!s) ADD_FAILURE() << s.error();
  return s ? s.value() : nullptr;
}

// The same client, but with ca.pem as the roots it is given. Only such a client can accept the
// test servers' certificates.
std::shared_ptr<LivePremierSession> session_trusting_test_root(HttpLimits limits = {}) {
  auto s = tarnwick::device::make_live_premier_session_with_roots(limits, read_file(kCerts + "/ca.pem"));
  if (!s) ADD_FAILURE() << s.error();
  return s ? s.value() : nullptr;
}

// One whole command call: the answer text or the failure sentence.
std::string call(const std::shared_ptr<LivePremierSession>& s, const std::string& url,
                 const std::string& method, std::chrono::milliseconds limit = 10s) {
  // The request's callback does not write this itself: it hands a copy of its result to
  // on_test_loop, because r is gone once the callback returns. The waiting below then looks at the
  // value on the loop that set it.
  std::optional<Result<std::string>> result;
  tarnwick::device::live_premier_request(s, {url, method}, [&](Result<std::string> r) {
    tarnwick::testing::on_test_loop([&, r] { result.emplace(r); });
  });
  // The limit bounds only this wait, not the request. NO ANSWER equals none of the expected texts,
  // so a request that hangs fails its comparison instead of blocking the test run.
  if (!spin_until([&] { return result.has_value(); }, limit)) return "NO ANSWER";
  // The prefix keeps the two outcomes apart: an answer starts with {"status": and a failure with
  // FAIL, which lets tests search for either at position 0.
  return result->ok() ? result->value() : "FAIL: " + result->error();
}

// Builds the expected answer. The body goes in as it is, so the caller must pass it already
// escaped for JSON, for instance \" for each quote.
std::string answer(unsigned status, const std::string& escaped_body) {
  return "{\"status\":" + std::to_string(status) + ",\"body\":\"" + escaped_body + "\"}";
}

// The store carries members that compaction has to drop: system, the mapping beside an input's
// status, and the device's other list.
const char* kStore =
    R"({"system":{},"device":{"inputList":{"items":{"IN_1":{"status":{"pp":1},"mapping":{}}}},"other":[1]}})";
// What is left of kStore: the one path device, inputList, items, IN_1, status. The quotes carry
// backslashes because this text stands inside the JSON string of the answer's body.
const char* kCompactEscaped = R"({\"device\":{\"inputList\":{\"items\":{\"IN_1\":{\"status\":{\"pp\":1}}}}}})";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/api/text", {200, "hello", {{"Content-Type", "text/plain"}}});
    server.route("/api/", {200, "root", {}});
    server.route("/api/stores/device", {200, kStore, {{"Content-Type", "application/json"}}});
    // The same store under a path with a trailing slash, so a test can show that compaction
    // depends on the path and not on the content.
    server.route("/api/stores/device/", {200, kStore, {}});
    // Carries attributes besides the name and value, so that the cookie test can check that only
    // sid=abc123 is sent back.
    server.route("/auth/login", {200, "welcome", {{"Set-Cookie", "sid=abc123; Path=/; HttpOnly; SameSite=Strict"}}});
    client = session();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client
    // without a null check.
    ASSERT_TRUE(client);
  }
  std::string url(const std::string& rest) const { return server.origin() + rest; }

  DeviceServer server;
  // Declared after the server and so destroyed before it: the client drops its hold while the
  // server still exists.
  std::shared_ptr<LivePremierSession> client;
};

// One row of the boundary table. A row with a refusal needs no sent path; a row without one must
// name the path, and the query if there is one, as the server will see them.
struct BoundaryCase {
  const char* name;
  std::string url;  // "$" stands for the test server's origin
  const char* method;
  std::string refusal;         // empty: the request is sent
  std::string sent_path = "";  // what the server sees, when sent
  std::string sent_query = "";
};

std::string expand(const std::string& pattern, const std::string& origin, int port) {
  std::string out = pattern;
  if (auto at = out.find('$'); at != std::string::npos) out.replace(at, 1, origin);
  if (auto at = out.find("PORT"); at != std::string::npos) out.replace(at, 4, std::to_string(port));
  return out;
}

// The rows also fix the order of the work: dot segments are resolved before the boundary is
// judged. A path of /api/../auth/login is the login, so GET of it is refused and POST of it is
// sent. The same holds for dots written as %2e, and a backslash counts as a slash. Method names
// match in either case but are not trimmed, while the case of the path counts.
TEST_F(Bridge, BoundaryTableAndNothingRefusedReachesTheNetwork) {
  const BoundaryCase cases[] = {
      {"capital scheme, sent in lower case", "HTTP://127.0.0.1:PORT/api/text", "GET", "", "/api/text"},
      {"not a URL", "device", "GET", kInvalidAddress},
      {"unclosed IPv6 host", "http://[::1/api/", "GET", kInvalidAddress},
      {"empty URL", "", "GET", kInvalidAddress},
      {"ftp", "ftp://127.0.0.1:PORT/api/text", "GET", kSchemeRequired},
      {"ws", "ws://127.0.0.1:PORT/api/text", "GET", kSchemeRequired},
      {"no host", "mailto:device@example.com", "GET", kSchemeRequired},
      {"file", "file:///api/text", "GET", kSchemeRequired},
      {"user name", "http://admin@127.0.0.1:PORT/api/text", "GET", kInvalidRequest},
      {"user name and password", "http://admin:pw@127.0.0.1:PORT/api/text", "GET", kInvalidRequest},
      {"password only", "http://:pw@127.0.0.1:PORT/api/text", "GET", kInvalidRequest},
      {"empty user info counts as none", "http://:@127.0.0.1:PORT/api/text", "GET", "", "/api/text"},
      {"bare #", "$/api/text#", "GET", kInvalidRequest},
      {"fragment", "$/api/text#top", "GET", kInvalidRequest},
      {"query allowed and sent unchanged", "$/api/text?a=1&b=%20", "GET", "", "/api/text", "a=1&b=%20"},
      {"get", "$/api/text", "get", "", "/api/text"},
      {"Post login", "$/auth/login?identifier=u&password=p", "Post", "", "/auth/login",
       "identifier=u&password=p"},
      {"HEAD", "$/api/text", "HEAD", kUnsupportedMethod},
      {"PUT", "$/api/text", "PUT", kUnsupportedMethod},
      {"DELETE", "$/api/text", "DELETE", kUnsupportedMethod},
      {"empty method", "$/api/text", "", kUnsupportedMethod},
      {"leading space", "$/api/text", " GET", kUnsupportedMethod},
      {"trailing space", "$/api/text", "GET ", kUnsupportedMethod},
      {"GET /api/", "$/api/", "GET", "", "/api/"},
      {"GET /api", "$/api", "GET", kOutsideBoundary},
      {"GET /API/x", "$/API/x", "GET", kOutsideBoundary},
      {"no path", "$", "GET", kOutsideBoundary},
      {"GET of the login", "$/auth/login", "GET", kOutsideBoundary},
      {"POST with trailing slash", "$/auth/login/", "POST", kOutsideBoundary},
      {"POST below /api/", "$/api/text", "POST", kOutsideBoundary},
      {"GET /api/../auth/login", "$/api/../auth/login", "GET", kOutsideBoundary},
      {"POST /api/../auth/login is the login", "$/api/../auth/login", "POST", "", "/auth/login"},
      {"GET /api/%2e%2e/auth/login", "$/api/%2e%2e/auth/login", "GET", kOutsideBoundary},
      {"GET /api/%2e./x", "$/api/%2e./x", "GET", kOutsideBoundary},
      {"GET /api/.%2E/x", "$/api/.%2E/x", "GET", kOutsideBoundary},
      {"POST /api/%2E./auth/login is the login", "$/api/%2E./auth/login", "POST", "", "/auth/login"},
      {"POST /api/%2E%2e/auth/login is the login", "$/api/%2E%2e/auth/login", "POST", "", "/auth/login"},
      {"GET /api/./stores/device", "$/api/./stores/device", "GET", "", "/api/stores/device"},
      {"backslashes become slashes", "$\\api\\text", "GET", "", "/api/text"},
      {"case of the login path counts", "$/Auth/login", "POST", kOutsideBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its requests over all rows, so each row compares with the count just before
    // its own call.
    const std::size_t before = server.received().size();
    const std::string result = call(client, expand(c.url, server.origin(), server.port()), c.method);
    if (!c.refusal.empty()) {
      EXPECT_EQ(result, "FAIL: " + c.refusal);
      EXPECT_EQ(server.received().size(), before) << "a refused request reached the server";
      continue;
    }
    // Only the start of the answer is checked, since the rows reach different routes; which
    // request arrived is what matters here.
    EXPECT_EQ(result.rfind("{\"status\":", 0), 0u) << result;
    // Fatal, because back() below needs a request to look at. The exact count also catches a
    // request that was sent twice.
    ASSERT_EQ(server.received().size(), before + 1);
    const auto& got = server.received().back();
    EXPECT_EQ(got.path, c.sent_path);
    EXPECT_EQ(got.query, c.sent_query);
    // The rows with "get" and "Post" pass only if the method goes out in capitals.
    EXPECT_TRUE(got.method == "GET" || got.method == "POST");
  }
}

// Uses the check on its own, without a server: what it returns is the address after parsing, which
// is the one that goes out.
TEST(BridgeChecks, TheParsedUrlIsWhatIsSent) {
  // Parsing lowers the scheme and host, drops the default port 443 of https, cuts outer blanks and
  // removes tabs inside. The host 0x7f.1 becomes the loopback address because 0x7f is 127 and the
  // last part fills the remaining three bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://DEVICE.EXAMPLE:8080/api/x", "http://device.example:8080/api/x"},
      {"https://device.example:443/api/x", "https://device.example/api/x"},
      {"http://0x7f.1/api/a/./b/../c", "http://127.0.0.1/api/a/c"},
      {"  http://h/api/\tx\n ", "http://h/api/x"},
      {"http://h/api/a b?c d", "http://h/api/a%20b?c%20d"},
  };
  for (const auto& [input, sent] : cases) {
    auto r = tarnwick::device::check_live_premier_request({input, "GET"});
    // Fatal, so that value() is not asked of a refused address.
    ASSERT_TRUE(r) << input << ": " << r.error();
    EXPECT_EQ(r.value(), sent);
  }
}

TEST_F(Bridge, SendsExactlyTheTwoHeadersInOrderAndNoEncodingRequest) {
  ASSERT_EQ(call(client, url("/api/text"), "GET"), answer(200, "hello"));
  ASSERT_EQ(server.received().size(), 1u);
  std::vector<std::string> names;
  for (const auto& [n, v] : server.received()[0].headers) {
    names.push_back(n);
    if (n == "Accept") {
      EXPECT_EQ(v, "application/json");
    }
    if (n == "Cache-Control") {
      EXPECT_EQ(v, "no-cache");
    }
  }
  // The first position of each name; the order of the two positions is the order in which the
  // headers were sent.
  const auto accept = std::find(names.begin(), names.end(), "Accept");
  const auto cache = std::find(names.begin(), names.end(), "Cache-Control");
  ASSERT_NE(accept, names.end());
  ASSERT_NE(cache, names.end());
  EXPECT_LT(accept, cache);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 1);
  // Asking for an encoding would invite compressed bodies, and the bridge hands bodies on without
  // decoding them.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Accept-Encoding"), names.end());
}

TEST_F(Bridge, ErrorStatusesAndRedirectsAreAnswersAndNotFollowed) {
  server.route("/api/missing", {404, "not here", {}});
  server.route("/api/moved", {302, "moved", {{"Location", "/api/text"}}});
  server.route("/api/moved-away", {301, "gone", {{"Location", "http://192.0.2.1/api/x"}}});
  server.route("/api/broken", {500, "{\"error\":\"boom\"}", {}});
  EXPECT_EQ(call(client, url("/api/missing"), "GET"), answer(404, "not here"));
  EXPECT_EQ(call(client, url("/api/moved"), "GET"), answer(302, "moved"));
  EXPECT_EQ(call(client, url("/api/moved-away"), "GET"), answer(301, "gone"));
  EXPECT_EQ(call(client, url("/api/broken"), "GET"), answer(500, R"({\"error\":\"boom\"})"));
  // Four calls make four requests. Following the 302 to /api/text would add a fifth.
  EXPECT_EQ(server.received().size(), 4u) << "a redirect was followed";
}

TEST_F(Bridge, BodyTextEscapesAndEncoding) {
  server.route("/api/escapes", {200, std::string("a\nb\tc\"d\\e\x01\x1f\x7f\xC3\xA9/\b\f\r", 18), {}});
  server.route("/api/bad-utf8", {200, "ok\xC3(", {}});
  server.route("/api/bom", {200, "\xEF\xBB\xBFhi", {}});
  server.route("/api/empty", {204, "", {}});
  server.route("/api/gzip-label", {200, "plain", {{"Content-Encoding", "gzip"}}});
  EXPECT_EQ(call(client, url("/api/escapes"), "GET"),
            answer(200, "a\\nb\\tc\\\"d\\\\e\\u0001\\u001f\x7f\xC3\xA9/\\b\\f\\r"));
  // 0xC3 opens a two-byte sequence and "(" cannot continue it. The whole answer fails; nothing is
  // replaced or cut.
  EXPECT_EQ(call(client, url("/api/bad-utf8"), "GET"), "FAIL: " + kNotUtf8);
  // A byte order mark is part of the text and is passed on.
  EXPECT_EQ(call(client, url("/api/bom"), "GET"), answer(200, "\xEF\xBB\xBFhi"));
  EXPECT_EQ(call(client, url("/api/empty"), "GET"), answer(204, ""));
  // Answers are never decoded: a body labelled gzip arrives as sent.
  EXPECT_EQ(call(client, url("/api/gzip-label"), "GET"), answer(200, "plain"));
}

TEST_F(Bridge, DeviceStoreIsCompactedForExactlyItsPath) {
  server.route("/api/stores/device-html", {401, "<html>login</html>", {}});
  const std::string unchanged = answer(200, R"({\"system\":{},\"device\":{\"inputList\":{\"items\":{\"IN_1\":{\"status\":{\"pp\":1},\"mapping\":{}}}},\"other\":[1]}})");
  // The query and a dot segment make no difference to these calls, because the parsed path is what
  // is compared. Only the trailing slash makes it another path, and then the whole store comes
  // back.
  EXPECT_EQ(call(client, url("/api/stores/device"), "GET"), answer(200, kCompactEscaped));
  EXPECT_EQ(call(client, url("/api/stores/device?x=1"), "GET"), answer(200, kCompactEscaped));
  EXPECT_EQ(call(client, url("/api/./stores/device"), "GET"), answer(200, kCompactEscaped));
  EXPECT_EQ(call(client, url("/api/stores/device/"), "GET"), unchanged);

  // Whatever the status: an HTML 401 on the store's path is unreadable device data.
  server.route("/api/stores/device", {401, "<html>login</html>", {}});
  EXPECT_EQ(call(client, url("/api/stores/device"), "GET"), "FAIL: " + kUnreadableStore);
  server.route("/api/stores/device", {200, "[1,2]", {}});
  // Valid JSON that is not an object has nothing to compact and is passed on as it came.
  EXPECT_EQ(call(client, url("/api/stores/device"), "GET"), answer(200, "[1,2]"));
  server.route("/api/stores/device", {200, "{\"device\":{\"a\":\"\xFF\"}}", {}});
  // On the store's path a bad byte gives the sentence for unreadable device data, not the one for
  // an unsupported encoding that other paths give.
  EXPECT_EQ(call(client, url("/api/stores/device"), "GET"), "FAIL: " + kUnreadableStore);
  server.route("/api/stores/device", {200, "{\"device\":3,\"x\":\"\xFF\"}", {}});
  // The bad byte lies outside device here, and device is a plain number, yet the answer is still
  // refused: the text is judged as a whole and not only the part that would be kept.
  EXPECT_EQ(call(client, url("/api/stores/device"), "GET"), "FAIL: " + kUnreadableStore);
}

TEST_F(Bridge, LoginCookieRidesAlongAndStaysInTheSharedJar) {
  server.route("/api/whoami", {200, "me", {}});
  // The login has to come first, since its answer sets the cookie that the next request carries.
  ASSERT_EQ(call(client, url("/auth/login?identifier=u&password=p"), "POST"), answer(200, "welcome"));
  ASSERT_EQ(call(client, url("/api/whoami"), "GET"), answer(200, "me"));
  std::string cookie;
  for (const auto& [n, v] : server.received().back().headers)
    if (n == "Cookie") cookie = v;
  EXPECT_EQ(cookie, "sid=abc123");
  GUri* uri = g_uri_parse(url("/api/whoami").c_str(), G_URI_FLAGS_NONE, nullptr);
  // TRUE asks on behalf of HTTP. The cookie is marked HttpOnly, and the jar would leave it out of
  // the result for any other caller.
  char* jar = soup_cookie_jar_get_cookies(client->cookie_jar, uri, TRUE);
  EXPECT_STREQ(jar, "sid=abc123");
  // The jar returns a new string that belongs to the caller.
  g_free(jar);
  g_uri_unref(uri);
}

TEST_F(Bridge, SizeLimitByAnnouncedAndByReadLength) {
  constexpr std::size_t kMax = tarnwick::device::MAX_RESPONSE_BYTES;
  {
    RawServer raw(RawServer::Mode::announce_too_long);
    // The body never comes: an answer before the (long) total limit shows nothing was read.
    EXPECT_EQ(call(session({10'000ms, 30'000ms}), raw.origin() + "/api/big", "GET", 20s), "FAIL: " + kTooLarge);
  }
  server.route("/api/exact", {200, std::string(kMax, 'a'), {}});
  const std::string exact = call(client, url("/api/exact"), "GET", 60s);
  // Each body byte is one letter that needs no escaping, so the answer is exactly kMax plus the 24
  // characters of the empty wrapper.
  EXPECT_EQ(exact.size(), kMax + std::string("{\"status\":200,\"body\":\"\"}").size());
  // The first 22 characters are the wrapper and the next two are the start of the body.
  EXPECT_EQ(exact.substr(0, 24), "{\"status\":200,\"body\":\"aa");
  // Replaces the route, so the large body is not kept for the rest of the test.
  server.route("/api/exact", {});

  // A chunked answer announces no length, so the limit can be noticed only while reading. One byte
  // over kMax is the smallest body that must be refused.
  Route chunked{200, std::string(kMax + 1, 'a'), {}, true};
  server.route("/api/chunked", std::move(chunked));
  EXPECT_EQ(call(client, url("/api/chunked"), "GET", 60s), "FAIL: " + kTooLarge);
  server.route("/api/chunked", {});
}

// Chunked answers whose length leaves the last read of a doubling buffer a byte or two: each is
// answered whole, a body of exactly the limit included. The total limit is short so that an
// answer that hangs shows as a time-out, not as a test that never ends.
TEST_F(Bridge, ChunkedBodiesOfEveryAwkwardLengthAreAnswered) {
  constexpr std::size_t kMax = tarnwick::device::MAX_RESPONSE_BYTES;
  auto limited = session({10'000ms, 20'000ms});
  // The powers of two are 262,144, 1,048,576 and 4,194,304; the lengths lie one or two bytes
  // beside them, and kMax is the largest body that is allowed.
  for (const std::size_t length : {(std::size_t{1} << 18) - 1, (std::size_t{1} << 18) + 1, (std::size_t{1} << 20) - 1,
                                   (std::size_t{1} << 22) - 1, (std::size_t{1} << 22) - 2, kMax}) {
    SCOPED_TRACE(length);
    server.route("/api/chunked", {200, std::string(length, 'a'), {}, true});
    const std::string result = call(limited, url("/api/chunked"), "GET", 30s);
    // Fatal, because the next line takes the last four characters. The message shows at most 200
    // characters, which is enough for a failure sentence without printing megabytes.
    ASSERT_EQ(result.size(), length + std::string("{\"status\":200,\"body\":\"\"}").size()) << result.substr(0, 200);
    // The last two letters and the closing quote and brace: the end of the body has not been cut
    // off.
    EXPECT_EQ(result.substr(result.size() - 4), "aa\"}");
    server.route("/api/chunked", {});
  }
  // A device store padded to 4,194,303 bytes, sent chunked, is compacted.
  std::string store = R"({"device":{"inputList":{"items":{}}},"pad":")";
  // The padding is what remains of 4,194,303 bytes after the text so far and the two closing
  // characters added behind it.
  store += std::string((std::size_t{1} << 22) - 1 - store.size() - 2, 'p') + "\"}";
  // Checks the sum above, because a store of another length would not test the length that is
  // meant.
  ASSERT_EQ(store.size(), (std::size_t{1} << 22) - 1);
  server.route("/api/stores/device", {200, store, {}, true});
  EXPECT_EQ(call(limited, url("/api/stores/device"), "GET", 30s),
            answer(200, R"({\"device\":{\"inputList\":{\"items\":{}}}})"));
}

TEST(BridgeFailures, RefusedConnectionIsAConnectFailure) {
  // A port that was just free: nothing listens there.
  GSocket* probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(probe, any, FALSE, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(probe, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  // Closed before the call, so that a connection to this port is refused at once.
  g_socket_close(probe, nullptr);
  g_object_unref(probe);
  EXPECT_EQ(call(session(), "http://127.0.0.1:" + std::to_string(port) + "/api/x", "GET"), "FAIL: " + kNoConnection);
}

TEST(BridgeFailures, LimitsRunOutAsTimeouts) {
  {
    // Accepted, never answered: the total limit (shortened here) ends it.
    RawServer raw(RawServer::Mode::silent);
    // The clock shows that the limit ended the request and not an early failure: at least 350 ms
    // must have passed, a little under the 400 ms limit to leave room for timers.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(session({10'000ms, 400ms}), raw.origin() + "/api/x", "GET"), "FAIL: " + kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  }
  {
    // The total limit covers the body too, even while bytes keep arriving.
    RawServer raw(RawServer::Mode::trickle);
    EXPECT_EQ(call(session({10'000ms, 600ms}), raw.origin() + "/api/x", "GET"), "FAIL: " + kTimedOut);
    // Bytes of the body were already on their way, so the limit ran out during the body and not
    // while waiting for the head.
    EXPECT_GT(raw.body_bytes_sent(), 0u);
  }
  {
    // A TLS handshake that never completes is still connecting: the connect limit ends it long
    // before the total limit.
    RawServer raw(RawServer::Mode::no_handshake);
    // The two limits lie far apart on purpose. If the handshake did not count as connecting, the
    // request would wait for 60 s and call would give up after 5 s with NO ANSWER.
    EXPECT_EQ(call(session({300ms, 60'000ms}), raw.origin("https") + "/api/x", "GET", 5s), "FAIL: " + kTimedOut);
  }
}

TEST(BridgeFailures, BrokenBodyIsAnUnreadableResponse) {
  RawServer raw(RawServer::Mode::short_body);
  EXPECT_EQ(call(session(), raw.origin() + "/api/x", "GET"), "FAIL: " + kUnreadableAnswer);
}

TEST(BridgeTls, CertificatesAreVerifiedAgainstTheTrustedRootsOnly) {
  DeviceServer tls(kCerts + "/loopback-bundle.pem");
  tls.route("/api/text", {200, "secure", {}});
  // The application's bundled public roots do not know the test root.
  EXPECT_EQ(call(session(), tls.origin("https") + "/api/text", "GET"), "FAIL: " + kNoConnection);
  // The handshake fails before anything is asked, so the server has no request on record.
  EXPECT_EQ(tls.received().size(), 0u);
  // Trusting the test root, the same server is reached.
  EXPECT_EQ(call(session_trusting_test_root(), tls.origin("https") + "/api/text", "GET"),
            answer(200, "secure"));

  // A certificate from the trusted root, issued for another host name.
  DeviceServer other(kCerts + "/othername-bundle.pem");
  other.route("/api/text", {200, "secure", {}});
  // The root is trusted here and only the name differs, so this refusal comes from the check of
  // the host name.
  EXPECT_EQ(call(session_trusting_test_root(), other.origin("https") + "/api/text", "GET"), "FAIL: " + kNoConnection);
  EXPECT_EQ(other.received().size(), 0u);
}

TEST(BridgeSession, BundledRootsAreThePublicSet) {
  const auto roots = tarnwick::device::bundled_trust_roots();
  // A lower bound on the size and the first marker tell a real bundle from an empty or wrong one
  // without fixing its content.
  EXPECT_GT(roots.size(), 10'000u);
  EXPECT_EQ(roots.substr(0, 27), "-----BEGIN CERTIFICATE-----");
}

// The rows differ in the error and in three flags: whether the bridge's own limit ran out, whether
// the connection was up, and whether the body was being read. The limit comes before everything
// else, and once the body is being read a refused connection or a TLS error no longer counts as a
// connect failure.
TEST(BridgeErrors, DescribeRequestErrorInItsOrder) {
  GError* timeout = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "t");
  GError* refused = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "r");
  GError* tls = g_error_new_literal(G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "c");
  GError* reset = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "x");
  GError* other = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "o");
  GError* framing = g_error_new_literal(SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_ENCODING, "e");
  GError* unparsed = g_error_new_literal(SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, "p");
  using tarnwick::device::describe_request_error;
  struct Row {
    tarnwick::device::RequestError e;
    // Refers to one of the constants at the top; nothing is copied.
    const std::string& sentence;
  };
  const Row rows[] = {
      {{other, true, true, true}, kTimedOut},      // our limit ran out, whatever the error says
      {{timeout, false, true, true}, kTimedOut},   // a time-out while reading the body
      {{refused, false, false, false}, kNoConnection},
      {{tls, false, false, false}, kNoConnection},
      {{other, false, false, false}, kNoConnection},   // failed before the connection was up
      {{reset, false, true, true}, kUnreadableAnswer},
      {{tls, false, true, true}, kUnreadableAnswer},       // the TLS layer failing mid-body is no connect failure
      {{refused, false, true, true}, kUnreadableAnswer},
      {{refused, false, true, false}, kNoConnection},  // a new connection for a retried request was refused
      {{other, false, true, false}, kRequestFailed},
      {{framing, false, true, false}, kUnreadableAnswer},   // the head names no body framing that can be read
      {{unparsed, false, true, false}, kRequestFailed},  // a head that is not HTTP at all
  };
  for (const auto& r : rows) EXPECT_EQ(describe_request_error(r.e), r.sentence);
  // The rows only point at these errors, so they are freed after the last row has been used.
  for (GError* e : {timeout, refused, tls, reset, other, framing, unparsed}) g_error_free(e);
}

}  // namespace


namespace {

TEST(BridgeTls, SpeaksHttp11EvenWhenTheServerOffersHttp2) {
  // Set around the construction of this one server and cleared straight after, so servers made
  // later do not offer HTTP/2.
  g_setenv("SOUP_SERVER_HTTP2", "1", TRUE);
  DeviceServer tls(kCerts + "/loopback-bundle.pem");
  g_unsetenv("SOUP_SERVER_HTTP2");
  tls.route("/api/text", {200, "secure", {}});
  EXPECT_EQ(call(session_trusting_test_root(), tls.origin("https") + "/api/text", "GET"),
            answer(200, "secure"));
  ASSERT_EQ(tls.received().size(), 1u);
  // The server offers both versions, so HTTP/1.1 here is the client's own choice.
  EXPECT_EQ(tls.received()[0].version, SOUP_HTTP_1_1);
}

}  // namespace

namespace {

TEST(BridgeChecks, TheParsedUrlGoesOutByteForByte) {
  // This server answers with the request line it received, which makes the bytes on the wire the
  // body of the answer.
  RawServer raw(RawServer::Mode::echo_request_line);
  auto client = session();
  // Path and query follow different rules. Braces, ^ and the backquote are escaped in the path but
  // stay in the query, and a single quote is escaped in the query. An existing escape such as %41
  // is not decoded, and a malformed one such as %zz is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/a%zz|{}^`[]?q=|^{}`%zz[]", "GET /api/a%zz|%7B%7D%5E%60[]?q=|^{}`%zz[] HTTP/1.1"},
      {"/api/%41%2F%2e/x", "GET /api/%41%2F%2e/x HTTP/1.1"},
      {"/api/\xC3\xA9 x?\xC3\xA9 'y'", "GET /api/%C3%A9%20x?%C3%A9%20%27y%27 HTTP/1.1"},
      {"/api/a/b/../../c/./d", "GET /api/c/d HTTP/1.1"},
  };
  for (const auto& [rest, line] : cases)
    EXPECT_EQ(call(client, raw.origin() + rest, "GET"), answer(200, line)) << rest;
}

}  // namespace

namespace {

// A 204 or 304 has no body, so its length says nothing about bytes to come. Waiting for them would
// turn these answers into unreadable ones, and holding the length against the limit would refuse
// the third row.
TEST(BridgeAnswers, StatusesWithoutABodyAreAnsweredWhateverTheirLength) {
  struct Row {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const Row rows[] = {
      {"304 announcing the length of the unsent body",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\nConnection: close\r\n\r\n", answer(304, "")},
      {"204 announcing a length", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\nConnection: close\r\n\r\n",
       answer(204, "")},
      {"304 announcing more than the limit",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 268435457\r\nConnection: close\r\n\r\n", answer(304, "")},
      {"200 with its whole body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       answer(200, "ok")},
  };
  for (const auto& r : rows) {
    // A new server for each row, since the reply it sends is fixed when it is made.
    RawServer raw(RawServer::Mode::canned, r.reply);
    EXPECT_EQ(call(session(), raw.origin() + "/api/x", "GET"), r.expected) << r.name;
  }
}

}  // namespace

namespace {

TEST(BridgeSession, RootsAddedOnTheBuildMachineAreNotBundled) {
  const auto roots = tarnwick::device::bundled_trust_roots();
  // The directory where Debian-like systems keep certificates added by the machine's
  // administrator.
  const std::filesystem::path local = "/usr/local/share/ca-certificates";
  std::error_code ec;
  // Errors go into ec and end the loop. On a machine without this directory the body never runs
  // and the test passes.
  for (auto it = std::filesystem::recursive_directory_iterator(local, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".crt") continue;
    const std::string pem = read_file(it->path().string());
    const auto begin = pem.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos) continue;
    const auto end = pem.find("-----END CERTIFICATE-----", begin);
    // From the first marker up to the closing one, compared as plain text, line breaks included.
    // Only the first certificate of each file is looked at.
    const std::string certificate = pem.substr(begin, end - begin);
    EXPECT_EQ(roots.find(certificate), std::string_view::npos) << it->path() << " is among the bundled roots";
  }
}

}  // namespace

// ---- a misbehaving device ----------------------------------------------------------------------

namespace {

using namespace fault_test;

// Ends without the blank line, so each case can add its own framing header. kChunkedHead below is
// complete and can be followed by the first chunk at once.
const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const std::string kChunkedHead = kOkHead + "Transfer-Encoding: chunked\r\n\r\n";

// One misbehaviour: the steps the device plays on each connection, and what the caller must be
// told.
struct FaultCase {
  const char* name;
  std::vector<Step> script;
  std::string expected;  // the answer text, or "FAIL: " and the sentence
};

// Runs one case against a front with a short total limit (same client, same code path as the
// application's 60 s): the answer, how long it took, and whether anything was left held.
void run_fault_case(const FaultCase& c, std::chrono::milliseconds total_limit) {
  SCOPED_TRACE(c.name);
  FaultFront front(c.script);
  auto client = session({10'000ms, total_limit});
  const auto start = std::chrono::steady_clock::now();
  // Waits 5 s longer than the bridge's own limit, so a time-out in the result is the bridge's and
  // not this helper's.
  const std::string result = call(client, front.origin() + "/api/x", "GET", total_limit + 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, c.expected);
  // (A case that only the limit ended shows as the time-out.)
  if (c.expected == "FAIL: " + kTimedOut) {
    // 20 ms of slack for timers below the limit and a second above it, so ending too early and
    // ending too late both show.
    EXPECT_GE(took, total_limit - 20ms);
    EXPECT_LT(took, total_limit + 1s);
  }
  // Nothing is held: the exchange is gone, and the device sees its connection let go, unless the
  // answer was whole and well-framed: that connection goes back to the pool until the client goes.
  EXPECT_TRUE(spin_until([] { return tarnwick::device::live_premier_requests_alive() == 0; }, 3s));
  // When the script ends by closing or resetting, the connection is gone whatever the bridge does,
  // so nothing can be said about its reuse.
  const bool device_closed = !c.script.empty() && (c.script.back().kind == Step::Kind::close ||
                                                   c.script.back().kind == Step::Kind::reset);
  if (result.rfind("FAIL: ", 0) != 0 && !device_closed) {
    // The condition is never true, so this simply runs the loop for 100 ms and gives a connection
    // that is wrongly closed the time to show it.
    spin_until([] { return false; }, 100ms);
    EXPECT_FALSE(front.all_released(0ms)) << "a whole answer's connection was not kept for reuse";
    // Dropping the client empties its pool. Without this the connection kept for reuse would fail
    // the last check.
    client.reset();
  }
  EXPECT_TRUE(spin_until([&] { return front.all_released(0ms); }, 3s)) << "the connection was kept";
}

TEST(BridgeFaults, EachMisbehaviourEndsInItsSentenceWithinItsLimit) {
  // Eleven characters, so b is the right chunk size for it. The case with size 3 therefore has
  // data where a line end is due, and the control case splits the same text into 4 and 7.
  const std::string body = R"({"ok":true})";
  const FaultCase cases[] = {
      // Answers that are complete, as a control for the framing cases below.
      {"chunked with an extension, trailers and bare line feeds",
       {read_head(), send(kChunkedHead + "4;name=v\r\n{\"ok\r\n7\n\":true}\n0\r\nX-Trailer: 1\r\n\r\n")},
       answer(200, R"({\"ok\":true})")},
      {"closed after the whole body, no length", {read_head(), send(kOkHead + "Connection: close\r\n\r\n" + body), close()},
       answer(200, R"({\"ok\":true})")},
      // Truncated.
      {"closed 10 bytes into a 100 byte body",
       {read_head(), send(kOkHead + "Content-Length: 100\r\n\r\n0123456789"), close()}, "FAIL: " + kUnreadableAnswer},
      {"chunked, closed at a chunk boundary before the last chunk",
       {read_head(), send(kChunkedHead + "b\r\n" + body + "\r\n"), close()}, "FAIL: " + kUnreadableAnswer},
      {"chunked, closed inside a chunk", {read_head(), send(kChunkedHead + "b\r\n{\"ok\""), close()}, "FAIL: " + kUnreadableAnswer},
      {"chunked, closed after the last chunk before the blank line",
       {read_head(), send(kChunkedHead + "b\r\n" + body + "\r\n0\r\n"), close()}, "FAIL: " + kUnreadableAnswer},
      {"chunked, closed inside the trailers",
       {read_head(), send(kChunkedHead + "b\r\n" + body + "\r\n0\r\nX-Trailer: 1\r\n"), close()}, "FAIL: " + kUnreadableAnswer},
      // Mis-chunked.
      {"chunk size that is not hexadecimal", {read_head(), send(kChunkedHead + "zz\r\n" + body + "\r\n0\r\n\r\n")},
       "FAIL: " + kUnreadableAnswer},
      {"chunk size with a 0x prefix", {read_head(), send(kChunkedHead + "0xb\r\n" + body + "\r\n0\r\n\r\n")},
       "FAIL: " + kUnreadableAnswer},
      {"empty chunk size line", {read_head(), send(kChunkedHead + "\r\n" + body + "\r\n0\r\n\r\n")}, "FAIL: " + kUnreadableAnswer},
      {"chunk longer than its size", {read_head(), send(kChunkedHead + "3\r\n" + body + "\r\n0\r\n\r\n")},
       "FAIL: " + kUnreadableAnswer},
      {"chunk size beyond 64 bits", {read_head(), send(kChunkedHead + "1ffffffffffffffff\r\n" + body)}, "FAIL: " + kUnreadableAnswer},
      // Reset.
      {"reset in the middle of the body",
       {read_head(), send(kOkHead + "Content-Length: 100\r\n\r\n0123456789"), pause(50), reset()}, "FAIL: " + kUnreadableAnswer},
      {"reset in the middle of a chunked body", {read_head(), send(kChunkedHead + "b\r\n{\"ok\""), pause(50), reset()},
       "FAIL: " + kUnreadableAnswer},
      {"reset before answering", {read_head(), reset()}, "FAIL: " + kRequestFailed},
      // Closed before answering, also after an informational answer.
      {"closed before answering", {read_head(), close()}, "FAIL: " + kRequestFailed},
      {"closed after a 100 Continue", {read_head(), send("HTTP/1.1 100 Continue\r\n\r\n"), close()}, "FAIL: " + kRequestFailed},
      {"closed in the middle of the headers", {read_head(), send("HTTP/1.1 200 OK\r\nContent-Le"), close()},
       "FAIL: " + kRequestFailed},
      // Stalled and trickling: the total limit ends them, whatever the read was waiting for.
      {"stalled before answering", {read_head()}, "FAIL: " + kTimedOut},
      {"only informational answers, again and again",
       {read_head(), repeat("HTTP/1.1 102 Processing\r\n\r\n", 50, 200)}, "FAIL: " + kTimedOut},
      {"headers trickled", {read_head(), trickle(kOkHead + "Content-Length: 2\r\n\r\nok", 40)}, "FAIL: " + kTimedOut},
      {"stalled in the middle of the body", {read_head(), send(kOkHead + "Content-Length: 100\r\n\r\n0123456789")},
       "FAIL: " + kTimedOut},
      {"body trickled", {read_head(), send(kOkHead + "Content-Length: 100\r\n\r\n"), trickle(std::string(100, 'x'), 40)},
       "FAIL: " + kTimedOut},
      {"stalled in a chunk size line", {read_head(), send(kChunkedHead + "b")}, "FAIL: " + kTimedOut},
      {"stalled after the last chunk", {read_head(), send(kChunkedHead + "b\r\n" + body + "\r\n0\r\n")},
       "FAIL: " + kTimedOut},
      {"chunked body trickled", {read_head(), send(kChunkedHead), trickle("1\r\nx\r\n1\r\nx\r\n1\r\nx\r\n1\r\nx\r\n", 60)},
       "FAIL: " + kTimedOut},
  };
  // The slow scripts outlast 700 ms by design: 100 body bytes at 40 ms take 4 s, and the 24 bytes
  // of small chunks at 60 ms take 1.44 s. Raising this limit means lengthening them too.
  for (const auto& c : cases) run_fault_case(c, 700ms);
}

}  // namespace

// ---- the client's own limits and TLS floor -----------------------------------------------------

namespace {

// A listener whose accept queue is full, so that the kernel drops every further connection
// attempt: a device that never answers the connection.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Nobody calls accept on this socket, so the backlog of 0 is used up by one waiting
    // connection. Binding to port 0 lets the system choose the port, which is then read back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The system completes this connection without an accept, and it then occupies the queue for
    // the client under test.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "no filler";
  }
  ~UnansweredListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

TEST(BridgeLimits, TheClientsOwnLimitsAndTheConnectLimitOnAnUnansweredConnection) {
  // The client the application builds carries the limits of its own: 10 s to connect, 60 s for
  // the whole exchange.
  auto defaults = session();
  // Fatal, because the limits are read through this pointer.
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->limits.connect, 10'000ms);
  EXPECT_EQ(defaults->limits.total, 60'000ms);

  // A connection that is never answered ends at the connect limit (shortened through the same
  // field), long before the total limit.
  UnansweredListener unanswered;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(session({400ms, 30'000ms}), unanswered.origin() + "/api/x", "GET", 5s), "FAIL: " + kTimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound tells a limit that ran out from a connection that was refused at once.
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 2s);
  // The abandoned attempt must not leave a request object behind.
  EXPECT_TRUE(spin_until([] { return tarnwick::device::live_premier_requests_alive() == 0; }, 3s));
}

// The TLS device as a child process that speaks only the versions `priority` allows.
class TlsVersionDevice {
 public:
  explicit TlsVersionDevice(const std::string& priority) {
    const std::string bundle = kCerts + "/loopback-bundle.pem";
    // A null pointer ends the list, as the spawn call needs. The strings belong to bundle and
    // priority, which both outlive the call.
    const char* argv[] = {TARNWICK_TLS_VERSION_SERVER, bundle.c_str(), priority.c_str(), nullptr};
    GError* error = nullptr;
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  &pid_, &in_, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // The child prints its port as the first line of its output. Reading byte by byte up to the
    // line end waits until it has done so, or until the output closes.
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    // An empty line or one that is not a number gives 0, which is reported as a device that did
    // not start.
    port_ = std::atoi(line.c_str());
    if (port_ == 0) ADD_FAILURE() << "the TLS device did not start";
  }
  ~TlsVersionDevice() {
    if (in_ >= 0) ::close(in_);  // the device ends when its input closes
    if (pid_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  GPid pid_ = 0;
  // The writing end of the child's input. Holding it open keeps the device running, so it must not
  // be closed before the destructor does so.
  int in_ = -1;
  int port_ = 0;
};

// Both devices run the same program with the same certificate, and one client asks both, so the
// protocol version is the only difference between the two answers.
TEST(BridgeTls, ADeviceThatSpeaksOnlyTls11IsRefused) {
  // The priority first removes every protocol version and then adds a single one back.
  TlsVersionDevice tls12("NORMAL:-VERS-ALL:+VERS-TLS1.2");
  TlsVersionDevice tls11("NORMAL:-VERS-ALL:+VERS-TLS1.1");
  auto client = session_trusting_test_root();
  // The same device speaking TLS 1.2 is reached, so the refusal below is the version's.
  EXPECT_EQ(call(client, tls12.origin() + "/api/x", "GET"), answer(200, "ok"));
  EXPECT_EQ(call(client, tls11.origin() + "/api/x", "GET"), "FAIL: " + kNoConnection);
}

}  // namespace

namespace {

// A body that is already all there when the bridge reads it, larger than what one turn of the
// loop reads (the second answer on a connection whose window the first one widened): its end
// needs no more input and must still be seen.
TEST(BridgeAnswers, ABodyThatIsAllThereAtOnceIsAnsweredWhole) {
  // 5 MiB, which is 5,242,880 bytes or 500000 in the hexadecimal size line of the chunked reply.
  const std::string body(5u << 20, 'b');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    const std::string reply = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
                                            body + "\r\n0\r\n\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body;
    using namespace fault_test;
    std::vector<Step> script;
    // Six rounds in one script, because the device starts the script anew on each connection and
    // all rounds are meant to share one.
    for (int i = 0; i < 6; ++i) script.insert(script.end(), {read_head(), send(reply)});
    FaultFront front(script);
    auto client = session({10'000ms, 5'000ms});
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      // The round does by hand what call does, because the request thread has to be put to sleep
      // between sending the request and waiting for its answer.
      std::optional<Result<std::string>> result;
      tarnwick::device::live_premier_request(client, {front.origin() + "/api/x", "GET"}, [&](Result<std::string> r) {
        tarnwick::testing::on_test_loop([&, r] { result.emplace(r); });
      });
      // Let the whole answer arrive before the request thread's loop runs again.
      spin_until([] { return false; }, 20ms);
      // Holds the request thread for half a second. Meanwhile the device goes on sending, so the
      // answer is waiting when the bridge's loop turns again.
      tarnwick::device::request_thread().post([] { g_usleep(500'000); });
      // Longer than the client's total limit of 5 s, so an end that goes unseen arrives as the
      // time-out sentence and is printed by the next check.
      ASSERT_TRUE(spin_until([&] { return result.has_value(); }, 8s));
      ASSERT_TRUE(result->ok()) << result->error();
      EXPECT_EQ(result->value().size(), body.size() + std::string("{\"status\":200,\"body\":\"\"}").size());
    }
  }
}

}  // namespace

// ---- framing by length, and which connections go back to the pool ------------------------------

namespace {

using namespace fault_test;

// Two requests on one client to a device that answers each with `reply`: the first answer, and how
// many connections the device saw (1: the first connection was reused; 2: it was not).
std::pair<std::string, int> twice(const std::string& reply) {
  // Two rounds on each connection: a reused one goes on to the second, and a new one starts with
  // the first, so the second request finds an answer either way.
  FaultFront front({read_head(), send(reply), read_head(), send(reply)});
  auto client = session({10'000ms, 3'000ms});
  const std::string first = call(client, front.origin() + "/api/x", "GET");
  // The text of the second answer is not needed; the call is there to open a connection or to
  // reuse the first.
  call(client, front.origin() + "/api/x", "GET");
  return {first, front.connections()};
}

// The first answer shows how the length was read, and the count shows what became of the
// connection. Two equal Content-Length lines are accepted, but the list "5, 5" in one line is
// refused. When extra bytes follow a whole chunked answer, the text is still delivered but the
// connection is not reused, because those bytes would be taken for the start of the next answer.
TEST(BridgeFraming, LengthsMustBeOnePlainNumberAndOnlyWellFramedAnswersKeepTheirConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string kChunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* rule;
    std::string reply;
    std::string first;  // the first call's answer
    int connections;
  } cases[] = {
      {"one length", ok + "Content-Length: 5\r\n\r\nhello", answer(200, "hello"), 1},
      {"the same length twice", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", answer(200, "hello"), 1},
      {"the same length listed twice", ok + "Content-Length: 5, 5\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"blanks around the length", ok + "Content-Length:  5 \r\n\r\nhello", answer(200, "hello"), 1},
      {"two different lengths", ok + "Content-Length: 5\r\nContent-Length: 12\r\n\r\nhello world!", "FAIL: " + kUnreadableAnswer, 2},
      {"two different lengths in one list", ok + "Content-Length: 5, 12\r\n\r\nhello world!", "FAIL: " + kUnreadableAnswer, 2},
      {"a length with a plus sign", ok + "Content-Length: +5\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"a negative length", ok + "Content-Length: -1\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"a length with letters after it", ok + "Content-Length: 5x\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"an empty length", ok + "Content-Length: \r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"an empty item in a list", ok + "Content-Length: 5,\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"a length beyond 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\nhello", "FAIL: " + kUnreadableAnswer, 2},
      {"a whole chunked answer", kChunked + "5\r\nhello\r\n0\r\n\r\n", answer(200, "hello"), 1},
      {"a chunked answer with bytes after its end", kChunked + "5\r\nhello\r\n0\r\n\r\nXYZ", answer(200, "hello"), 2},
      {"a chunked answer the device ends with Connection: close",
       ok + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", answer(200, "hello"), 2},
      {"a broken chunked answer", kChunked + "5\r\nhelloX0\r\n\r\n", "FAIL: " + kUnreadableAnswer, 2},
  };
  for (const auto& c : cases) {
    const auto [first, connections] = twice(c.reply);
    EXPECT_EQ(first, c.first) << c.rule;
    EXPECT_EQ(connections, c.connections) << c.rule;
  }
}

// ---- a device that sends without pause ---------------------------------------------------------

// Interim answers back to back, for longer than the limits: the flooded request ends at its own total
// limit, and a second request, stalled at another device, at its shorter one, though the flood holds
// the request thread inside libsoup's reading all the while. The main loop is never held.
TEST(BridgeFlood, InterimAnswersWithoutPauseHoldNoLimitAndNoLoop) {
  // Each send carries at least 64 KiB of interim answers, and the flood lasts 6 s, longer than
  // both clients' limits, so neither request can end because the flood stopped.
  FaultFront flood({read_head(), fault_test::flood(repeated("HTTP/1.1 100 Continue\r\n\r\n", 64 * 1024), 6'000)});
  FaultFront stalled({read_head()});
  auto flooded_client = session({10'000ms, 2'500ms});
  // Shorter than the flooded client's limit, so it runs out while the flood is still going on.
  auto stalled_client = session({10'000ms, 1'200ms});
  // Measures from here on how long the main loop was held at worst.
  tarnwick::testing::LoopWatch watch;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::pair<std::string, double>> flooded, other;
  auto ask = [&](std::shared_ptr<LivePremierSession> c, const FaultFront& f, auto& into) {
    tarnwick::device::live_premier_request(c, {f.origin() + "/api/x", "GET"}, [&, start](Result<std::string> r) {
      // The time is taken in the callback, before the result moves to the test loop, so a delay on
      // that loop does not count against the limit.
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      tarnwick::testing::on_test_loop([&into, r, at] { into.emplace(r ? r.value() : "FAIL: " + r.error(), at); });
    });
  };
  ask(flooded_client, flood, flooded);
  spin_until([] { return false; }, 200ms);  // the flood is under way
  ask(stalled_client, stalled, other);
  ASSERT_TRUE(spin_until([&] { return flooded && other; }, 10s));
  EXPECT_EQ(flooded->first, "FAIL: " + kTimedOut);
  // Measured from start, which is also when this request was made: 2.5 s, give or take 0.3.
  EXPECT_NEAR(flooded->second, 2.5, 0.3);
  EXPECT_EQ(other->first, "FAIL: " + kTimedOut);
  // The second request was made about 0.2 s after start and has a limit of 1.2 s, so it ends near
  // 1.4 s.
  EXPECT_NEAR(other->second, 0.2 + 1.2, 0.3);
  EXPECT_LT(watch.worst_ms, 250) << "the main loop was held";
  EXPECT_TRUE(spin_until([] { return tarnwick::device::live_premier_requests_alive() == 0; }, 3s));
  EXPECT_TRUE(spin_until([&] { return flood.all_released(0ms); }, 3s)) << "the flooded connection was kept";
}

// ---- proxies -------------------------------------------------------------------------------------

TEST(BridgeProxy, TheStandardVariablesDecideWhatGoesThroughTheProxy) {
  DeviceServer proxy, device;
  // Both servers know the same path and differ only in the body, so the answer itself tells which
  // way the request went.
  proxy.route("/api/text", {200, "via proxy", {}});
  device.route("/api/text", {200, "direct", {}});
  const std::string p = proxy.origin();
  using tarnwick::device::ProxySettings;
  struct Case {
    const char* rule;
    // The values stand in the order http, https, all, none. Names under .invalid never resolve, so
    // a request to such a host succeeds only through the proxy and fails to connect without it.
    ProxySettings settings;
    std::string url;  // "DEVICE" stands for the direct device's origin
    std::string expected;
  } cases[] = {
      {"http_proxy carries http requests", {p, "", "", ""}, "http://device.invalid/api/text", answer(200, "via proxy")},
      {"all_proxy carries them when http_proxy is unset", {"", "", p, ""}, "http://device.invalid/api/text",
       answer(200, "via proxy")},
      {"https_proxy does not carry http requests", {"", p, "", ""}, "DEVICE/api/text", answer(200, "direct")},
      {"a host in no_proxy is reached directly", {p, "", "", "other.example, 127.0.0.1"}, "DEVICE/api/text",
       answer(200, "direct")},
      {"a domain in no_proxy covers its hosts", {p, "", "", ".invalid"}, "http://device.invalid/api/text",
       "FAIL: " + kNoConnection},
      {"no_proxy=* means no proxy for any host", {p, "", "", "*"}, "http://device.invalid/api/text", "FAIL: " + kNoConnection},
      {"* among other hosts", {p, "", "", "a.example,*"}, "DEVICE/api/text", answer(200, "direct")},
  };
  for (const auto& c : cases) {
    // Passes the settings directly, so the variables of the machine running the test play no part.
    auto client = tarnwick::device::make_live_premier_session_with_roots({}, tarnwick::device::bundled_trust_roots(),
                                                                         c.settings);
    ASSERT_TRUE(client) << client.error();
    std::string url = c.url;
    if (url.rfind("DEVICE", 0) == 0) url.replace(0, 6, device.origin());
    EXPECT_EQ(call(*client, url, "GET"), c.expected) << c.rule;
  }
  // Only the first two rows may reach the proxy; any other request that went there would raise the
  // count.
  ASSERT_EQ(proxy.received().size(), 2u);
  EXPECT_EQ(proxy.received()[0].path, "/api/text");
}

TEST(BridgeProxy, SettingsComeFromTheVariablesLowerCaseFirst) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                         "no_proxy", "NO_PROXY"};
  // Cleared first, so values from the surrounding shell cannot decide the result.
  for (const char* n : names) g_unsetenv(n);
  g_setenv("HTTP_PROXY", "http://upper:1", TRUE);
  // Both spellings are set with different values, so the result shows that the lower-case one
  // wins.
  g_setenv("http_proxy", "http://lower:1", TRUE);
  g_setenv("HTTPS_PROXY", "http://secure:1", TRUE);
  g_setenv("all_proxy", "", TRUE);  // empty: unset
  // The lower-case variable is empty and counts as unset, so this value must be used in its place.
  g_setenv("ALL_PROXY", "http://all:1", TRUE);
  g_setenv("NO_PROXY", "*", TRUE);
  const auto s = tarnwick::device::proxy_settings_from_environment();
  // Cleared again before the checks, so later tests in this process start without a proxy even
  // when a check fails.
  for (const char* n : names) g_unsetenv(n);
  EXPECT_EQ(s.http, "http://lower:1");
  EXPECT_EQ(s.https, "http://secure:1");
  EXPECT_EQ(s.all, "http://all:1");
  EXPECT_EQ(s.none, "*");
}

}  // namespace
