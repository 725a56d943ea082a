// The host's portable core: asset serving and its policy, the bridge protocol, replies and states.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host/app.h"
#include "host/app_context.h"
#include "host/asset_server.h"
#include "host/bridge.h"
#include "host/command.h"
#include "host/hash_source.h"
#include "host/main_thread.h"
#include "host/state.h"

// Checks the host without opening a window, by calling its functions with values from two
// contexts, the application's own and one built on test pages. What a context embeds is compared
// byte for byte with files read back from the source and build folders, and served answers are
// taken apart by small helpers that read headers and policy directives. The message, address and
// backend checks run tables of accepted and refused inputs. The reply test turns the main loop by
// hand, on the thread it has marked as the main one.
tarnwick::host::AppContext tarnwick_assets_context();
tarnwick::host::AppContext tarnwick_test_pages_context();

namespace tarnwick::host {
namespace {

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened
// records a failure and gives an empty string. Callers that search for the text depend on that
// failure, since an empty string is found at position 0 of any page.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_source(const std::string& relative) {
  return read_file(std::string(TARNWICK_SOURCE_DIR) + "/" + relative);
}

std::string read_built(const std::string& relative) {
  return read_file(std::string(TARNWICK_BINARY_DIR) + "/" + relative);
}

// Names are compared with their case. An absent header and an empty one both give "", which
// AnswersEachPath reads as no policy.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Turns a policy such as "default-src 'self'; connect-src 'none'" into a map from directive name
// to the rest of its text, here with two entries.
std::map<std::string, std::string> directives(const std::string& csp) {
  std::map<std::string, std::string> out;
  std::stringstream s(csp);
  std::string part;
  while (std::getline(s, part, ';')) {
    part.erase(0, part.find_first_not_of(' '));
    auto space = part.find(' ');
    // Checked before the assignment below, which creates the entry. A browser follows the first of
    // two directives with one name, while this map would keep the last.
    EXPECT_EQ(out.count(part.substr(0, space)), 0u) << "directive given twice: " << part;
    out[part.substr(0, space)] = part.substr(space + 1);
  }
  return out;
}

TEST(AppContext, BuiltFromTheConfigurationAndThePageFolder) {
  const AppContext c = tarnwick_assets_context();
  EXPECT_EQ(c.identity.product_name, "Tarnwick");
  EXPECT_EQ(c.identity.version, "2.1.0");
  EXPECT_EQ(c.identity.identifier, "com.orvell.zovudir-tarnwick-planner");
  EXPECT_EQ(c.identity.package_name, "tarnwick-planner");
  EXPECT_EQ(c.identity.description, "Zovudir VPU capacity planner with direct LivePremier connectivity");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tarnwick");
  EXPECT_EQ(c.window.width, 1380);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 480);
  EXPECT_EQ(c.window.min_height, 420);
  EXPECT_TRUE(c.window.center);
  EXPECT_TRUE(c.window.transparent);
  // The 32 x 32 icon, decoded at build time.
  EXPECT_EQ(c.window_icon_width, 32);
  EXPECT_EQ(c.window_icon_height, 32);
  // 32 x 32 pixels of four bytes each make 4096.
  EXPECT_EQ(c.window_icon_rgba.size(), 4096u);
  // Three assets: the page assembled from its sources (as the build also writes it out), its icon and
  // the placeholder; the page's sources and their order list are not embedded on their own.
  auto gitkeep = c.assets->lookup("/.gitkeep");
  ASSERT_TRUE(gitkeep);
  EXPECT_EQ(*gitkeep, "\n");
  const auto page = c.assets->lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, read_built("web/index.html"));
  EXPECT_NE(page->find(read_source("web/boot.js")), std::string::npos);
  // An empty lookup is unequal to any string, so this also fails when the icon is not embedded.
  EXPECT_EQ(c.assets->lookup("/favicon.png"), read_source("web/favicon.png"));
  for (const char* source : {"/page-order.txt", "/styles.css", "/model.js", "/boot.js"}) {
    EXPECT_FALSE(c.assets->lookup(source)) << source;
  }
  EXPECT_FALSE(c.assets->lookup("/../config/tarnwick.json"));
}

TEST(AppContext, ScriptHashIsThatOfTheExactInlineScriptText) {
  const AppContext c = tarnwick_assets_context();
  const std::string html = *c.assets->lookup("/index.html");
  // The 8 skips the tag "<script>" itself. A policy hash covers every character between the tags,
  // whitespace included, so neither end may be trimmed.
  const auto open = html.find("<script>") + 8;
  const std::string script = html.substr(open, html.find("</script>", open) - open);
  ASSERT_EQ(c.script_hashes.count("/index.html"), 1u);
  const auto& hashes = c.script_hashes.at("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], sha256_source(script));
  // The hash source carries its own quotes: 2 characters for them, 7 for "sha256-" and 44 for the
  // base64 of 32 bytes make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(c.script_hashes.size(), 1u) << "only the page has scripts";
}

TEST(AssetServer, CompletesThePagePolicyOnEveryServe) {
  const AppContext c = tarnwick_assets_context();
  // A fixed nonce lets the body and the policy be compared with literal text.
  const AssetResponse r = serve_asset(c, "/index.html", "NONCE123");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "text/html");
  EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(r.body.find("<style nonce=\"NONCE123\">"), std::string::npos);
  auto d = directives(header(r, "Content-Security-Policy"));
  EXPECT_EQ(d["default-src"], "'self'");
  EXPECT_EQ(d["connect-src"], "'none'");
  EXPECT_EQ(d["font-src"], "'self' data:");
  EXPECT_EQ(d["img-src"], "'self' data: blob:");
  // An engine that knows nonces ignores 'unsafe-inline' when a nonce stands in the same list, so
  // it is the nonce that admits the page's style element.
  EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline' 'nonce-NONCE123'");
  EXPECT_EQ(d["script-src"], "'self' " + c.script_hashes.at("/index.html")[0]);
  // Reading a missing name above would have added it with an empty value and failed there, so six
  // entries here mean that the policy has no further directive.
  EXPECT_EQ(d.size(), 6u);
}

TEST(AssetServer, AnswersEachPath) {
  const AppContext c = tarnwick_test_pages_context();
  // Paths are matched as they come, without decoding, case folding or tidying of slashes and dots.
  // "/%69ndex.html" would decode to the page's path, yet it gets 404.
  struct Case {
    const char* path;
    int status;
    const char* mime;
    bool policy;
  } cases[] = {
      {"/", 200, "text/html", true},  // the start page
      {"/index.html", 200, "text/html", true},
      {"/tampered.html", 200, "text/html", true},
      {"/note.txt", 200, "application/octet-stream", false},
      {"/missing.html", 404, "text/plain", false},
      {"/index.html/", 404, "text/plain", false},
      {"/INDEX.HTML", 404, "text/plain", false},
      {"/../pages/index.html", 404, "text/plain", false},
      {"/%69ndex.html", 404, "text/plain", false},
      {"/etc/passwd", 404, "text/plain", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const AssetResponse r = serve_asset(c, k.path, "n");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.mime, k.mime);
    EXPECT_EQ(!header(r, "Content-Security-Policy").empty(), k.policy);
  }
}

TEST(AssetServer, NoncesAreFreshAndUnguessable) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = fresh_nonce();
    EXPECT_EQ(n.size(), 24u);  // 16 random bytes
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(Bridge, ReadsTheMessagesOfTheInjectedScript) {
  // The arguments travel as JSON text inside a string, so an object in their place is refused,
  // while null or nothing at all is accepted. An invoke asks for no built-in permission, hence its
  // empty string.
  struct Case {
    const char* text;
    bool ok;
    const char* permission;  // of a message that reads
  } cases[] = {
      {R"({"kind":"invoke","command":"smoke_report","args":"{\"ok\":true}"})", true, ""},
      {R"({"kind":"invoke","command":"window_mode_state","args":null})", true, ""},
      {R"({"kind":"invoke","command":"window_mode_state"})", true, ""},
      {R"({"kind":"invoke","command":7})", false, ""},
      {R"({"kind":"invoke","command":"x","args":{"a":1}})", false, ""},
      {R"({"kind":"listen","event":"live-premier-socket"})", true, "event:listen"},
      {R"({"kind":"unlisten","event":"live-premier-socket"})", true, "event:unlisten"},
      {R"({"kind":"listen","event":"a b"})", false, ""},
      {R"({"kind":"listen","event":""})", false, ""},
      {R"({"kind":"setZoom","scale":1.25})", true, "webview:set-zoom"},
      {R"({"kind":"setZoom","scale":0})", false, ""},
      {R"({"kind":"setZoom","scale":"2"})", false, ""},
      {R"({"kind":"startResizeDragging","direction":"NorthWest"})", true, "window:start-resize-dragging"},
      {R"({"kind":"startResizeDragging","direction":"northwest"})", false, ""},
      {R"({"kind":"startResizeDragging","direction":"Up"})", false, ""},
      {R"({"kind":"setTitle","title":"x"})", false, ""},
      {R"([1,2])", false, ""},
      {R"(not json)", false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto m = parse_bridge_message(k.text);
    ASSERT_EQ(m.ok(), k.ok) << (m ? "" : m.error());
    if (m) {
      EXPECT_EQ(required_permission(*m), k.permission);
    }
  }
  auto invoke = parse_bridge_message(R"({"kind":"invoke","command":"c","args":"{\"a\":1,\"a\":2}"})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(std::get<InvokeMessage>(*invoke).args_json, R"({"a":1,"a":2})") << "the argument text is kept as sent";
}

TEST(Bridge, ThePermissionGrantAdmitsExactlyItsOperations) {
  const AppContext c = tarnwick_assets_context();
  for (const char* op : {"event:listen", "event:unlisten", "webview:set-zoom", "window:start-resize-dragging"}) {
    EXPECT_TRUE(is_granted(c, "main", op)) << op;
    // The grant belongs to a window label, so the same operation is refused to a window of another
    // name.
    EXPECT_FALSE(is_granted(c, "other", op)) << op;
  }
  EXPECT_FALSE(is_granted(c, "main", "window:set-size"));
  // The empty name is what required_permission gives for an invoke, so asking the grant about an
  // invoke would refuse it.
  EXPECT_FALSE(is_granted(c, "main", ""));
}

TEST(Reply, AnswersOnceAndOnTheMainThread) {
  mark_main_thread();
  std::vector<std::pair<bool, std::string>> got;
  {
    // The block ends the reply's life before the results are counted. On the main thread an answer
    // arrives during the call itself, as nothing here turns the loop.
    Reply r([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
    r.resolve("1");
    r.reject("late");  // a second answer is never sent
  }
  { Reply dropped([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); }); }
  // One answer from each reply; had "late" been delivered, there would be three.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, "1"}));
  EXPECT_FALSE(got[1].first) << "a dropped reply rejects the call";

  std::thread::id answered_on;
  bool done = false;
  auto r = std::make_shared<Reply>([&](bool, std::string) {
    answered_on = std::this_thread::get_id();
    done = true;
  });
  std::thread worker([r] { r->resolve("null"); });
  // The worker has finished before the next check, so a false `done` cannot just mean that it was
  // slow.
  worker.join();
  EXPECT_FALSE(done) << "delivered by the main loop, not on the worker";
  // Each turn returns at once when nothing is pending, and the limit of 100 makes a lost answer a
  // failure instead of a hang.
  for (int i = 0; i < 100 && !done; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(done);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

struct Declared;  // a state type whose definition its unit keeps to itself

// The one document a window may show: the page under its two addresses, with any query or
// fragment; no other path of the own scheme, no other host or scheme.
TEST(PageUri, OnlyThePageItself) {
  const struct {
    const char* uri;
    bool page;
  } cases[] = {
      {"tarnwick://localhost/", true},
      {"tarnwick://localhost/index.html", true},
      {"tarnwick://localhost/index.html?again", true},
      {"tarnwick://localhost/index.html#http://127.0.0.1:9/", true},
      {"tarnwick://localhost/?a=1", true},
      {"tarnwick://localhost/#top", true},
      {"tarnwick://localhost", false},
      {"tarnwick://localhost/favicon.png", false},
      {"tarnwick://localhost/zzz", false},
      {"tarnwick://localhost/.gitkeep", false},
      {"tarnwick://localhost/index.htm", false},
      {"tarnwick://localhost/index.html/", false},
      {"tarnwick://localhost/Index.html", false},
      {"tarnwick://localhost/sub/index.html", false},
      {"tarnwick://localhost//index.html", false},
      {"tarnwick://localhost/index%2Ehtml", false},
      {"tarnwick://localhost.other/index.html", false},
      {"tarnwick://localhost:1/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The second argument is the window's own page, which "/" also stands for. The window tests
    // rely on the fragment being let through when they pass a server address to the page in it.
    EXPECT_EQ(is_page_uri(c.uri, "index.html"), c.page) << c.uri;
  }
}

// GDK_BACKEND as GDK reads it with X11 the only allowed backend: the window opens on X11 exactly
// when the list names x11 or "*", or when it is unset (an empty one names no backend).
TEST(Backend, TheListAdmitsX11WhereGdkWouldUseIt) {
  // Entries of the list are compared whole and with their case, so "x11wayland", "X11" and " x11"
  // do not count as x11.
  const struct {
    const char* value;
    bool admits;
  } cases[] = {
      {nullptr, true},       {"", false},         {"x11", true},         {"wayland,x11", true},
      {"*", true},           {"wayland,*", true}, {"wayland", false},    {"x11wayland", false},
      {"broadway", false},   {"wayland,", false}, {"X11", false},        {" x11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backends_admit_x11(c.value), c.admits) << (c.value ? c.value : "unset");
  }
}

TEST(StateRegistry, OneInstancePerTypeFoundByType) {
  StateRegistry states;
  auto a = std::make_shared<int>(1);
  EXPECT_TRUE(states.manage<int>(a));
  // A second instance is refused and the first stays in place, as the lookup below shows.
  EXPECT_FALSE(states.manage<int>(std::make_shared<int>(2)));
  EXPECT_EQ(states.get<int>(), a);
  EXPECT_EQ(states.get<double>(), nullptr);
  // The registry has to work for a type known by name only, so it can use neither its size nor
  // typeid. The single byte provides an address to compare, and the deleter casts back to char
  // because an incomplete type cannot be deleted properly.
  std::shared_ptr<Declared> declared(reinterpret_cast<Declared*>(new char[1]), [](Declared* p) { delete[] reinterpret_cast<char*>(p); });
  EXPECT_TRUE(states.manage<Declared>(declared));
  EXPECT_EQ(states.get<Declared>(), declared);
}

}  // namespace
}  // namespace tarnwick::host
