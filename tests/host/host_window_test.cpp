// The host's window on real pages: the security policy as the engine enforces it, the command
// bridge, the built-in operations behind the permission grant, and events to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "host/gui_driver.h"

// Each test hands run_host a body that runs once the host is ready, loads a page and questions it
// through script, while waits turn the main loop by hand. Script results come back as JSON text,
// which is why expected strings carry their own quotes. A failed ASSERT inside a body leaves that
// body alone, and run_host still ends the host. Things that must not happen are checked after a
// fixed pause. The drag test adds child processes for the drag source and the pointer, and main
// gives the whole run its own data folders before any window exists.
tarnwick::host::AppContext tarnwick_test_pages_context();

namespace tarnwick::host {
namespace {

using testing::eval;
using testing::load;
using testing::run_host;
using testing::settle;
using testing::wait_for;

// load compares the page's full address with the one it was given, so addresses are written as the
// engine reports them, with the slash after the host.
const std::string kPages = "tarnwick://localhost/";

TEST(PagePolicy, OnlyTheHashedInlineScriptRuns) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(eval(w, "document.body.dataset.ran || 'no'"), "\"yes\"");
    // The style element carries the nonce of this serve, which the policy admits.
    EXPECT_EQ(eval(w, "getComputedStyle(document.getElementById('static')).color"), "\"rgb(1, 2, 3)\"");
    // Read through the property, because engines hide the nonce attribute of an element from
    // scripts. 16 bytes in base64 are 24 characters.
    EXPECT_EQ(eval(w, "document.querySelector('style').nonce.length"), "24");
  });
  // The tampered page as the window's page (the one document it shows).
  AppContext tampered = tarnwick_test_pages_context();
  // The window shows its configured page only, so loading the tampered page in a window set to
  // index.html would be stopped by the navigation rule and would say nothing about the hash.
  tampered.window.url = "tampered.html";
  // run_host registers a ready callback that refers to its own locals, so each run needs a builder
  // of its own.
  AppBuilder second;
  run_host(second, tampered, [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "tampered.html"));
    EXPECT_EQ(eval(w, "document.body.dataset.ran || 'no'"), "\"no\"") << "one changed character blocks the script";
    EXPECT_EQ(eval(w, "document.getElementById('static').textContent"), "\"static markup\"");
  });
}

// Each serve of a page gets a nonce of its own in its style element and its policy: a style that
// carries the nonce of an earlier serve is refused, one with this serve's nonce applies.
TEST(PagePolicy, EveryServeHasAFreshStyleNonce) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    std::vector<std::string> nonces;
    for (int serve = 0; serve < 4; ++serve) {
      // The address alternates, "?again" for serves 0 and 2 and none for 1 and 3. With the same
      // address twice, load could be satisfied by the document that is still showing.
      ASSERT_TRUE(load(w, kPages + "index.html" + (serve % 2 ? "" : "?again")));
      nonces.push_back(testing::text(w, "document.querySelector('style').nonce"));
      // 128 bits fill 21 characters of six bits and leave two bits for a 22nd, and "==" pads the
      // text to 24.
      EXPECT_TRUE(std::regex_match(nonces.back(), std::regex("[A-Za-z0-9+/]{22}==")))  // 16 random bytes
          << nonces.back();
    }
    std::set<std::string> distinct(nonces.begin(), nonces.end());
    EXPECT_EQ(distinct.size(), nonces.size()) << "two serves shared a nonce";
    // The document of the last serve: its policy admits its own nonce only.
    const std::string add_style =
        "((nonce, color) => { const s = document.createElement('style'); s.setAttribute('nonce', nonce);"
        " s.textContent = '#static { color: ' + color + ' !important; }'; document.head.append(s);"
        " return getComputedStyle(document.getElementById('static')).color; })";
    // The document now showing is serve 3, so nonces[2] belongs to the one before it. The refused
    // style has to be tried first: once the admitted one has applied, the static colour is gone
    // and a refusal could not be told by it.
    EXPECT_EQ(eval(w, add_style + "(" + json::quote(nonces[2]) + ", 'rgb(9, 9, 9)')"), "\"rgb(1, 2, 3)\"")
        << "an earlier serve's nonce was admitted";
    EXPECT_EQ(eval(w, add_style + "(" + json::quote(nonces[3]) + ", 'rgb(7, 7, 7)')"), "\"rgb(7, 7, 7)\"");
  });
}

TEST(PagePolicy, ThePageReachesNoOtherOrigin) {
  // Counts each request that reaches the server, whichever way the page managed to send it.
  std::atomic<int> hits{0};
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        ++*static_cast<std::atomic<int>*>(data);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "open", 4);
      },
      &hits, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port, which is read back from the server's address list
  // below.
  ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
  GSList* uris = soup_server_get_uris(server);
  ASSERT_NE(uris, nullptr);
  const std::string target = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/x";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [&](App&, Window& w) {
    // The fragment carries the server's address to the page without changing which document is
    // asked for, and the window accepts the page with any fragment.
    ASSERT_TRUE(load(w, kPages + "index.html#" + target));
    ASSERT_TRUE(wait_for(w, "window.probe.fetch && window.probe.socket"));
    EXPECT_EQ(eval(w, "window.probe.fetch.startsWith('refused')"), "true") << eval(w, "window.probe.fetch");
    EXPECT_EQ(eval(w, "window.probe.socket.startsWith('refused')"), "true") << eval(w, "window.probe.socket");
    // Leaves time for late violation reports and for a request that slipped through, so that the
    // counts below are final.
    testing::pump_for(300);
    // Refused by the policy (not by the network or CORS): the server was never reached.
    EXPECT_EQ(eval(w, "window.probe.violations.filter((d) => d === 'connect-src').length >= 2"), "true")
        << eval(w, "window.probe.violations");
    // The page keeps its settings in local storage, which the secure asset scheme allows.
    EXPECT_EQ(eval(w, "localStorage.setItem('k', 'v'), localStorage.getItem('k')"), "\"v\"");
  });
  // Read after the host has ended, when the page can send nothing more.
  EXPECT_EQ(hits.load(), 0);
  soup_server_disconnect(server);
  g_object_unref(server);
}

TEST(CommandBridge, AnswersEveryCall) {
  AppBuilder builder;
  // The handler answers through call.reply and returns true for a command it knows. False makes
  // the host reject the call with its "was not found" message.
  builder.invoke_handler([](CommandCall& call) {
    if (call.name == "echo") {
      // Without an argument in the call, args_json is empty, which is not valid JSON, so a JSON
      // string is sent in its place.
      call.reply.resolve(call.args_json.empty() ? "\"none\"" : call.args_json);
      return true;
    }
    if (call.name == "refuse") {
      call.reply.reject("That did not work.");
      return true;
    }
    if (call.name == "later") {
      // The reply has to outlive this handler, and a reply destroyed without an answer rejects its
      // call. Moving it into a shared pointer also lets the thread's function hold it.
      auto reply = std::make_shared<Reply>(std::move(call.reply));
      std::thread([reply] { reply->resolve("{\"from\":\"worker\"}"); }).detach();
      return true;
    }
    // Names are matched exactly, so both 'Echo' and 'echo ' with its trailing space end up here.
    return false;
  });
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    struct Case {
      const char* call;
      const char* settled;
    } cases[] = {
        {"__TARNWICK_HOST__.core.invoke('echo', {a: 1, b: [true, null]})", R"({"value":{"a":1,"b":[true,null]}})"},
        {"__TARNWICK_HOST__.core.invoke('echo')", R"({"value":"none"})"},
        {"__TARNWICK_HOST__.core.invoke('refuse', {})", R"({"error":"That did not work."})"},
        {"__TARNWICK_HOST__.core.invoke('later')", R"({"value":{"from":"worker"}})"},
        {"__TARNWICK_HOST__.core.invoke('Echo')", R"({"error":"The command Echo was not found."})"},
        {"__TARNWICK_HOST__.core.invoke('echo ')", R"({"error":"The command echo  was not found."})"},
    };
    for (const auto& k : cases) {
      EXPECT_EQ(settle(w, k.call), k.settled) << k.call;
    }
    // Frozen objects keep scripts in the page from replacing the bridge's functions.
    EXPECT_EQ(eval(w, "Object.isFrozen(__TARNWICK_HOST__) && Object.isFrozen(__TARNWICK_HOST__.core)"), "true");
  });
}

TEST(CommandBridge, BuiltInOperationsNeedTheGrant) {
  AppContext context = tarnwick_test_pages_context();
  AppBuilder builder;
  run_host(builder, context, [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(1.5)"), R"({"value":null})");
    // Read from the engine itself, so the operation is known to have taken effect and not merely
    // to have been answered.
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(w.webview()), 1.5);
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(-1)"),
              R"({"error":"The webview zoom must be a positive number."})");
    EXPECT_NE(settle(w, "__TARNWICK_HOST__.window.startResizeDragging('Up')").find("\"error\""), std::string::npos);
  });

  // Replaces the whole grant of the window main with one operation. The first run received a copy
  // of the context, so this change concerns the second run alone.
  context.permissions["main"] = {"event:listen"};
  AppBuilder denied;
  run_host(denied, context, [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.webview.setZoom(2)"),
              R"({"error":"The window main is not allowed to use webview:set-zoom."})");
    // The zoom is still at its default, so the refusal came before the operation was carried out.
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(w.webview()), 1.0);
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.window.startResizeDragging('North')"),
              R"({"error":"The window main is not allowed to use window:start-resize-dragging."})");
    // listen resolves to the function that ends the listening, and JSON.stringify leaves functions
    // out. The added then turns the result into text that settle can show.
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.event.listen('x', () => {}).then(() => 'listening')"),
              R"({"value":"listening"})");
  });
}

TEST(Events, ReachOnlyListeningPagesUntilTheyUnlisten) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App& app, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    eval(w, "window.got = []; __TARNWICK_HOST__.event.listen('live-premier-socket', (e) => got.push(e))"
            ".then((un) => { window.unlisten = un; }); null");
    // Registration is finished only when the promise has resolved; an event sent earlier could
    // find no listener.
    ASSERT_TRUE(wait_for(w, "window.unlisten"));
    // From a worker thread, as the socket reader emits; the payload is data, never script.
    EventEmitter emit = app.emitter();
    std::thread([emit] {
      emit("live-premier-socket", R"({"socketId":1,"kind":"open","data":null,"message":null})");
      // The escape stays as six characters in this raw string and becomes one line separator when
      // the page parses the JSON. That character and the closing script tag are ones that could
      // break a payload pasted into script text.
      emit("live-premier-socket", R"({"data":"</script><script>window.pwned=1</script>\u2028"})");
      emit("live-premier-socket", R"(1); window.pwned = 1; (1)");  // not JSON: dropped, never run
      emit("other-event", "1");
    }).join();
    ASSERT_TRUE(wait_for(w, "got.length >= 2"));
    // Two events are expected, and the extra time would let a third one show itself: the text that
    // is not JSON or the event of another name.
    testing::pump_for(200);
    EXPECT_EQ(eval(w, "got.length"), "2");
    EXPECT_EQ(testing::text(w, "JSON.stringify(got[0])"), R"({"event":"live-premier-socket","payload":{"socketId":1,"kind":"open","data":null,"message":null}})");
    EXPECT_EQ(eval(w, "got[1].payload.data === '</script><script>window.pwned=1</script>\\u2028'"), "true");
    EXPECT_EQ(eval(w, "typeof window.pwned"), "\"undefined\"");
    EXPECT_EQ(settle(w, "window.unlisten()"), R"({"value":null})");
    // Sent after the unlisten call has settled, so the count has to stay at 2.
    app.emit("live-premier-socket", "2");
    testing::pump_for(300);
    EXPECT_EQ(eval(w, "got.length"), "2");
  });
}

// An event is taken once every listening page has run its listeners for it, and at once when no
// page listens: the socket's reader waits for that before it reads more from the device.
TEST(Events, AreTakenOnceThePageRanItsListeners) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App& app, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    // A listener that takes 300 ms.
    eval(w, "__TARNWICK_HOST__.event.listen('live-premier-socket', () => {"
            " const until = performance.now() + 300; while (performance.now() < until) {} })"
            ".then(() => { window.listening = true; }); null");
    ASSERT_TRUE(wait_for(w, "window.listening"));
    EventEmitter emit = app.emitter();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Both stay empty until their event is reported as taken, which lets the wait below tell "not
    // yet" from a short time.
    std::optional<Clock::duration> listened, nobody;
    emit("live-premier-socket", R"({"socketId":1,"kind":"open","data":null,"message":null})",
         [&] { listened = Clock::now() - start; });
    // Sent second, while the slow listener of the first event has yet to finish. Its early report
    // shows that it does not queue behind that listener.
    emit("nobody-listens", "1", [&] { nobody = Clock::now() - start; });
    ASSERT_TRUE(testing::pump_until([&] { return listened && nobody; }, 3000));
    // The listener spins for 300 ms, so a shorter time would mean that the event was reported on
    // delivery, before the listener had returned.
    EXPECT_GE(*listened, std::chrono::milliseconds(300)) << "taken before the listener had run";
    EXPECT_LT(*nobody, std::chrono::milliseconds(300)) << "an event nobody listens for waited";
  });
}

// Runs `argv` with its standard output read line by line while the main loop turns.
class Child {
 public:
  // Starts the program with its standard output on a pipe. If the pipe cannot be made, both
  // members stay -1, output() remains empty and exited() stays false, so callers run into their
  // time limits.
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execvp takes an array that ends in a null pointer. The pointers refer to the strings in
      // `argv`, which outlive the call.
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when the program could not be started. _exit skips the exit handlers and the
      // buffered output that the fork copied from the test process.
      _exit(127);
    }
    // The parent keeps no writing end, so reading can reach the end of the output once the child
    // is gone.
    close(fds[1]);
    out_ = fds[0];
    // output() is called between turns of the main loop and must not wait for text, which would
    // freeze the host under test.
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    // The test for a positive number matters: kill with -1 signals every process the user may
    // signal. A child that exited() has already collected is left alone, since its number may
    // belong to another process by then.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      // Collects the ended child so that no zombie is left behind.
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Everything printed so far.
  const std::string& output() {
    // Appends what the pipe holds at the moment and returns the whole text since the start. The
    // last line may be incomplete, so callers look for a newline or a word before they use it.
    char buf[256];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) out_text_.append(buf, static_cast<size_t>(n));
    return out_text_;
  }
  bool exited() {
    // A child can be collected only once, so the result is remembered and waitpid is not asked
    // again.
    if (!exited_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string out_text_;
};

// The page is still the one loaded, the same document, and the bridge still answers it.
::testing::AssertionResult page_still_there(Window& w, const std::string& url) {
  const std::string href = eval(w, "location.href");
  if (href != json::quote(url)) return ::testing::AssertionFailure() << "the window shows " << href;
  // A reload of the same address would pass the check above, but it creates a new window object
  // without the mark. The caller has to set the mark before the action it tests.
  if (eval(w, "window.mark") != "\"here\"") return ::testing::AssertionFailure() << "the document was replaced";
  const std::string answer = settle(w, "__TARNWICK_HOST__.core.invoke('echo', {n: 1})");
  if (answer != R"({"value":{"n":1}})") return ::testing::AssertionFailure() << "the command answered " << answer;
  return ::testing::AssertionSuccess();
}

bool echo_handler(CommandCall& call) {
  if (call.name != "echo") return false;
  // A reply is JSON text, so a call without arguments is answered with "null" and not with an
  // empty string.
  call.reply.resolve(call.args_json.empty() ? "null" : call.args_json);
  return true;
}

TEST(NavigationPolicy, ScriptsAndLinksNeverLeaveTheOwnPages) {
  AppBuilder builder;
  builder.invoke_handler(echo_handler);
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    const std::string page = kPages + "index.html";
    ASSERT_TRUE(load(w, page));
    struct Case {
      const char* what;
      const char* script;
    } cases[] = {
        {"a script to a file", "location.href = 'file:///etc/hostname'"},
        {"a script to a web address", "location.href = 'http://127.0.0.1:9/'"},
        {"a script to about:blank", "location.assign('about:blank')"},
        {"a script to a data page", "location.href = 'data:text/html,<p>other</p>'"},
        {"a link", "const a = document.createElement('a'); a.href = 'file:///etc/'; document.body.append(a); a.click()"},
        {"a link to a new window", "const a = document.createElement('a'); a.href = 'tarnwick://localhost/tampered.html';"
                                   " a.target = '_blank'; document.body.append(a); a.click()"},
        {"a new window", "window.__opened = window.open('tarnwick://localhost/tampered.html')"},
        {"a form", "const f = document.createElement('form'); f.action = 'file:///etc/'; document.body.append(f); f.submit()"},
        {"a refresh", "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" content=\"0; url=about:blank\">')"},
        {"a host that is not ours", "location.href = 'tarnwick://localhost.other/index.html'"},
        // The own scheme serves more than the page, and answers every other path with "Not found":
        // none of it is a document the window shows.
        {"a script to an asset", "location.href = '/note.txt'"},
        {"a script to a missing path", "location.href = '/favicon.png'"},
        {"a refresh to a missing path",
         "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" content=\"0; url=tarnwick://localhost/zzz\">')"},
        {"a link to another own page", "const a = document.createElement('a'); a.href = '/tampered.html';"
                                       " document.body.append(a); a.click()"},
        {"a form posted to the page", "const f = document.createElement('form'); f.method = 'post'; f.action = '/index.html';"
                                      " f.innerHTML = '<input name=a value=1>'; document.body.append(f); f.submit()"},
        {"a form sent to the page", "const f = document.createElement('form'); f.action = '/';"
                                    " document.body.append(f); f.submit()"},
        {"a reload of another address the page gave itself",
         "history.replaceState(null, '', '/note.txt'); location.reload();"
         " setTimeout(() => history.replaceState(null, '', '/index.html'), 300)"},
        {"a frame on an asset", "const f = document.createElement('iframe'); f.src = '/note.txt'; document.body.append(f);"
                                " setTimeout(() => { window.framed = f.contentDocument ? f.contentDocument.location.href : 'closed'; }, 500)"},
        {"a step back", "history.go(-1)"},
        {"a step forward", "history.go(1)"},
    };
    for (const auto& c : cases) {
      // A case that did move the window is reported once; the page is then loaded again so that
      // the cases after it start from the right place.
      if (eval(w, "location.href") != json::quote(page)) {
        ASSERT_TRUE(load(w, page));  // after a failed case
      }
      eval(w, "window.mark = 'here'");
      // The function gives each script its own scope, as several of them declare `a` or `f`. The
      // closing null gives eval a plain value whatever the script returns.
      eval(w, std::string("(() => { ") + c.script + " })(); null");
      // Longer than the timers inside the cases, 300 ms for the reload and 500 ms for the frame,
      // with time left for a navigation to show. A case with a longer timer needs a longer pause.
      testing::pump_for(700);
      EXPECT_TRUE(page_still_there(w, page)) << c.what;
    }
    // The value was stored in the page several cases earlier, so it is there to read only if no
    // later case replaced the document.
    EXPECT_EQ(eval(w, "window.__opened"), "null") << "no second window";
    // A frame starts on about:blank and stays there when its navigation is refused.
    EXPECT_EQ(eval(w, "window.framed"), "\"about:blank\"") << "a frame showed another document";
    // The page itself stays reachable, under both its addresses, by link and by a history step.
    eval(w, "location.href = '/'; null");
    // The missing mark proves that a new document was loaded and that the address did not merely
    // change.
    EXPECT_TRUE(wait_for(w, "location.pathname === '/' && document.readyState === 'complete' && !window.mark"));
    EXPECT_EQ(settle(w, "__TARNWICK_HOST__.core.invoke('echo', {n: 2})"), R"({"value":{"n":2}})");
    eval(w, "history.back(); null");
    EXPECT_TRUE(wait_for(w, "location.pathname === '/index.html' && document.readyState === 'complete'"));
  });
}

// A file, and links as a browser offers them (elsewhere, and to other paths of the page's own
// scheme), dragged from another application and dropped on the window through the window system's
// own drag and drop (XDND): the drag reaches the page, which stays.
TEST(NavigationPolicy, WhatIsDroppedOnTheWindowLeavesThePageInPlace) {
  gchar* file_path = nullptr;
  const int fd = g_file_open_tmp("tarnwick-drop-XXXXXX.txt", &file_path, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "dropped\n", 8), 8);
  close(fd);
  gchar* file_uri = g_filename_to_uri(file_path, nullptr, nullptr);
  // The array holds its own copy of the address, so the C string can be freed right after.
  const std::string dropped[] = {file_uri, "http://127.0.0.1:9/dropped.html", "tarnwick://localhost/nothing",
                                 "tarnwick://localhost/tampered.html"};
  g_free(file_uri);

  AppBuilder builder;
  builder.invoke_handler(echo_handler);
  run_host(builder, tarnwick_test_pages_context(), [&](App&, Window& w) {
    const std::string page = kPages + "index.html";
    for (const auto& uri : dropped) {
      SCOPED_TRACE(uri);
      if (eval(w, "location.href") != json::quote(page)) {
        ASSERT_TRUE(load(w, page));
      }
      // Watched by the page without taking the drag over (no drop event then), so the engine's own
      // handling of the drop follows.
      eval(w, "window.mark = 'here'; window.dragged = '';"
              " document.addEventListener('dragover', (e) => { window.dragged = e.dataTransfer.types.join(','); }); null");
      // One drag source for each address. It goes out of scope at the end of the round and is
      // terminated there if it is still running.
      Child source({TARNWICK_DRAG_SOURCE, uri});
      // Waits for the newline and not for the first text, so the position is complete when it is
      // read below.
      ASSERT_TRUE(testing::pump_until([&] { return source.output().find('\n') != std::string::npos; }, 10000))
          << "the drag source did not appear";
      int sx = 0, sy = 0;
      ASSERT_EQ(std::sscanf(source.output().c_str(), "ready %d %d", &sx, &sy), 2) << source.output();
      // The middle of the webview, on the screen.
      GtkWidget* view = GTK_WIDGET(w.webview());
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
      GtkAllocation a{};
      gtk_widget_get_allocation(view, &a);
      const int tx = ox + a.x + a.width / 2, ty = oy + a.y + a.height / 2;
      // Builds the words for one pointer move and a pause. All the moves go to a single xdotool
      // call, which keeps the button pressed from one to the next.
      auto at = [](int x, int y) {
        return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.15"};
      };
      std::vector<std::string> drag{"xdotool"};
      // The two short moves after the press, by 8 and by 30 pixels, carry the pointer past the
      // distance at which GTK starts a drag. The last 6 pixels give the window motion inside its
      // own area, and the pause lets it answer before the button is released.
      for (const auto& step : {at(sx, sy), std::vector<std::string>{"mousedown", "1", "sleep", "0.2"}, at(sx + 8, sy + 8),
                               at(sx + 30, sy + 30), at((sx + tx) / 2, (sy + ty) / 2), at(tx, ty), at(tx + 6, ty + 6),
                               std::vector<std::string>{"sleep", "0.4", "mouseup", "1"}}) {
        drag.insert(drag.end(), step.begin(), step.end());
      }
      Child pointer(drag);
      // The wait turns the main loop because the window under test is the drop target and has to
      // answer the drag messages while the pointer moves.
      ASSERT_TRUE(testing::pump_until([&] { return pointer.exited(); }, 15000));
      ASSERT_TRUE(testing::pump_until([&] { return source.output().find("end") != std::string::npos; }, 5000))
          << source.output();
      // Gives the engine time to follow the dropped address, if it were going to, before the page
      // is examined.
      testing::pump_for(1000);
      EXPECT_NE(source.output().find("sent"), std::string::npos) << "the page never asked for the dropped data";
      EXPECT_TRUE(page_still_there(w, page));
      EXPECT_EQ(eval(w, "window.dragged.includes('text/uri-list')"), "true")
          << "the drag did not reach the page: " << eval(w, "window.dragged");
    }
  });
  g_unlink(file_path);
  g_free(file_path);
}

TEST(Window, OpensAsConfigured) {
  AppBuilder builder;
  run_host(builder, tarnwick_test_pages_context(), [](App&, Window& w) {
    ASSERT_TRUE(load(w, kPages + "index.html"));
    GtkWindow* gw = w.gtk_window();
    EXPECT_STREQ(gtk_window_get_title(gw), "Tarnwick");
    auto size = w.inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 1380);
    EXPECT_EQ(size->second, 900);
    EXPECT_TRUE(*w.is_resizable());
    EXPECT_TRUE(*w.is_decorated());
    EXPECT_FALSE(*w.is_maximized());
    // Transparent: an RGBA visual below a webview that paints no background of its own.
    GdkVisual* visual = gtk_widget_get_visual(GTK_WIDGET(gw));
    EXPECT_EQ(visual, gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gw))));
    GdkRGBA bg{};
    webkit_web_view_get_background_color(w.webview(), &bg);
    EXPECT_EQ(bg.alpha, 0.0);
    // Centred: the frame's middle is the screen's middle.
    GdkRectangle frame{};
    // The extents include the decorations of the window manager, so they can be larger than the
    // inner size checked above.
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(gw)), &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    // One pixel of tolerance covers odd differences: a frame 901 high on a screen of 1080 would
    // need to start at 89.5.
    EXPECT_NEAR(frame.x + frame.width / 2.0, screen.x + screen.width / 2.0, 1.0);
    EXPECT_NEAR(frame.y + frame.height / 2.0, screen.y + screen.height / 2.0, 1.0);
    // The minimum size holds against a request to shrink.
    gtk_window_resize(gw, 200, 100);
    // Resizing is a request to the window manager, and its outcome arrives through the main loop.
    testing::pump_for(500);
    size = w.inner_size();
    EXPECT_GE(size->first, 480);
    EXPECT_GE(size->second, 420);
    EXPECT_NE(gtk_window_get_icon(gw), nullptr);
    // The window's class (after its instance name, the program's) is the identifier, as the
    // installed desktop entry of that name claims it.
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* wm_class = nullptr;
    ASSERT_TRUE(gdk_property_get(gtk_widget_get_window(GTK_WIDGET(gw)), gdk_atom_intern_static_string("WM_CLASS"),
                                 gdk_atom_intern_static_string("STRING"), 0, 1024, FALSE, &type, &format, &length,
                                 &wm_class));
    const std::string id = "com.orvell.zovudir-tarnwick-planner";
    // The property holds two strings, each ended by a zero byte, so the length has to be passed
    // for the text not to stop at the first.
    const std::string names(reinterpret_cast<char*>(wm_class), static_cast<std::size_t>(length));
    // What follows the first zero byte is the class with its own closing zero, hence the one added
    // to the identifier.
    EXPECT_EQ(names.substr(names.find('\0') + 1), id + '\0') << names;
    g_free(wm_class);
  });
}

}  // namespace
}  // namespace tarnwick::host

int main(int argc, char** argv) {
  // Created first, so the environment points to the private folders before anything looks them up,
  // and destroyed after the tests have returned, when the folders can be removed.
  tarnwick::testing::PrivateDataDirs data_dirs;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnwick::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}
