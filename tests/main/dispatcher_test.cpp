// The dispatcher's name match and argument checks, which come before any body runs.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>

#include "device/session.h"
#include "device/socket.h"
#include "host/app.h"
#include "host/main_thread.h"
#include "main/command_args.h"
#include "main/dispatcher.h"
#include "selftest/smoke_mode.h"
#include "selftest/smoke_report.h"
#include "widget/widget_window.h"

namespace tarnwick::app {
namespace {

// How a command ended: with ok true, text is the JSON it resolved to; with ok false, it is the
// sentence it was refused with.
struct Answer {
  bool ok;
  std::string text;
};

// A host application with the four states of a normal run, and no window.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    host::mark_main_thread();
    auto session = device::make_live_premier_session();
    EXPECT_TRUE(session);
    builder_.manage<device::LivePremierSession>(*session);
    builder_.manage<device::LivePremierSocketState>(device::make_live_premier_socket_state());
    // Left as constructed, which means a normal session; the tests of smoke_report rely on its
    // body refusing.
    builder_.manage<selftest::SmokeMode>(std::make_shared<selftest::SmokeMode>());
    builder_.manage<widget::WidgetWindowState>(widget::make_widget_window_state());
  }

  // Calls the handler; answers whether it took the call and, if so, its answer.
  std::pair<bool, std::optional<Answer>> call(const std::string& name, const std::string& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    host::CommandCall c;
    c.name = name;
    c.args_json = args;
    c.app = &app_;
    c.reply = host::Reply([answer](bool ok, std::string text) { *answer = Answer{ok, std::move(text)}; });
    const bool taken = handle_invoke(c);
    if (!taken) {
      EXPECT_TRUE(c.reply.pending()) << "a declined call is left for the host to answer";
      c.reply = host::Reply();
      return {false, std::nullopt};
    }
    // An asynchronous command answers from its task on a link thread, through the main context.
    const gint64 until = g_get_monotonic_time() + 2'000'000;
    while (!answer->has_value() && g_get_monotonic_time() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return {true, *answer};
  }

  host::AppBuilder builder_;
  host::App app_ = builder_.app();  // outlives every call, as the host's does
};

// rfind with position 0 tests only the beginning of the text. Refusals from the argument check
// start with "The command ", while one from a body, such as "Smoke reporting is disabled", does
// not.
bool is_argument_error(const Answer& a) { return !a.ok && a.text.rfind("The command ", 0) == 0; }

// Near misses of real names: another case, one wrong last letter at the same length
// (smoke_reporx), one letter too few or too many, blanks around the name, a hyphen for an
// underscore. A match by prefix, by length or without regard to case would let some of them
// through.
TEST_F(Dispatcher, NamesOutsideTheEightAreLeftToTheHost) {
  for (const char* name : {"", "smoke", "Smoke_report", "SMOKE_REPORT", "smoke_report ", " smoke_report",
                           "smoke_reporx", "smoke_repor", "smoke_reports", "resize_widgets", "set_widget_modes",
                           "start_widget_drab", "window_mode_statf", "window_mode_stat", "live_premier_Request",
                           "live_premier_socket_connecx", "live_premier_socket_disconnecT", "live_premier_socket",
                           "set-widget-mode", "smoke_report\n"}) {
    EXPECT_FALSE(call(name, "{}").first) << "[" << name << "]";
  }
}

// The first argument that fails, in reading order, is the one named: {"enabled":1,"x":"a"} is
// refused for enabled, not x. Spelling counts too: 1e3 is a whole number but not written as an
// integer, so socketId refuses it. 18446744073709551616 is one past the 64-bit maximum and fails
// as socketId, whereas 1e400 overflows even a double, so the arguments as a whole are refused. A
// key the command reads may not appear twice, even with equal values.
TEST_F(Dispatcher, ArgumentErrorsComeBeforeEveryBodyCheck) {
  struct Case {
    const char* command;
    const char* args;
    const char* names;  // what the sentence must name (the argument); empty: the body must be reached
  } cases[] = {
      // smoke_report: in a normal run the body only refuses, so the argument check shows first.
      {"smoke_report", R"({"ok":true})", "report"},
      {"smoke_report", R"({"report":"x"})", "ok"},
      {"smoke_report", "", "ok"},
      {"smoke_report", R"({"ok":null,"report":"x"})", "ok"},
      {"smoke_report", R"({"ok":1,"report":"x"})", "ok"},
      {"smoke_report", R"({"ok":"true","report":"x"})", "ok"},
      {"smoke_report", R"({"ok":true,"report":null})", "report"},
      {"smoke_report", R"({"ok":true,"report":["x"]})", "report"},
      {"smoke_report", R"({"ok":true,"report":"x","ok":false})", "ok"},
      {"smoke_report", R"([true,"x"])", "arguments"},
      {"smoke_report", R"({"ok":true,"report":"x"})", ""},
      // An integer beyond 64 bits is still a number: under a key the command does not read it is ignored.
      {"smoke_report", R"({"ok":true,"report":"x","n":18446744073709551616,"m":[-9223372036854775809]})", ""},
      // live_premier_socket_disconnect: an unsigned 64-bit integer and nothing else.
      {"live_premier_socket_disconnect", R"({"socketId":1.5})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":-1})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":"1"})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":1e3})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":true})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":null})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketid":1})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":18446744073709551616})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":1e400})", "arguments"},
      {"live_premier_socket_disconnect", R"({"socketId":1,"socketId":1})", "socketId"},
      {"live_premier_socket_disconnect", R"({"socketId":0})", ""},
      {"live_premier_socket_disconnect", R"({"socketId":18446744073709551615,"extra":[1]})", ""},
      // set_widget_mode reads enabled, x, y, width, height in this order.
      {"set_widget_mode", R"({"enabled":1})", "enabled"},
      {"set_widget_mode", R"({"enabled":1,"x":"a"})", "enabled"},
      {"set_widget_mode", R"({"enabled":true})", "x"},
      {"set_widget_mode", R"({"enabled":true,"x":1,"y":"2","width":3,"height":4})", "y"},
      {"set_widget_mode", R"({"enabled":true,"x":1,"y":2,"width":3})", "height"},
      {"set_widget_mode", R"({"enabled":true,"x":1,"y":2,"width":null,"height":4})", "width"},
      {"resize_widget", R"({"width":400})", "height"},
      {"resize_widget", R"({"width":"400","height":300})", "width"},
      {"resize_widget", R"({"height":300})", "width"},
      // The asynchronous commands check in their task, still before their bodies.
      {"live_premier_request", "", "request"},
      {"live_premier_request", R"({"request":null})", "request"},
      {"live_premier_request", R"({"request":"http://127.0.0.1:3000/api/x"})", "request"},
      {"live_premier_request", R"({"request":["http://127.0.0.1:1/api/x"]})", "request"},
      {"live_premier_request", R"({"request":["http://127.0.0.1:1/api/x","GET","x"]})", "request"},
      // Where the refusal names what was expected, it names the record.
      {"live_premier_request", R"({"request":"http://127.0.0.1:3000/api/x"})", "struct LivePremierRequest"},
      {"live_premier_request", R"({"request":["http://127.0.0.1:1/api/x"]})", "struct LivePremierRequest"},
      {"live_premier_request", R"({"request":null})", "struct LivePremierRequest"},
      {"live_premier_request", R"({"request":[1,"GET"]})", "request"},
      {"live_premier_request", R"({"request":{"url":"http://127.0.0.1:1/api/x"}})", "method"},
      {"live_premier_request", R"({"request":{"method":"GET"}})", "url"},
      {"live_premier_request", R"({"request":{"url":1,"method":"GET"}})", "url"},
      {"live_premier_request", R"({"request":{"url":"http://127.0.0.1:1/api/x","method":"GET","url":"x"}})", "url"},
      {"live_premier_request", R"({"request":{"url":"http://127.0.0.1:1/api/x","method":"GET"},"request":{}})", "request"},
      {"live_premier_socket_connect", R"({"socketId":1})", "url"},
      {"live_premier_socket_connect", R"({"url":"ws://127.0.0.1:1/","socketId":-1})", "socketId"},
      {"live_premier_socket_connect", R"({"url":7,"socketId":1})", "url"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.args);
    auto [taken, answer] = call(k.command, k.args);
    ASSERT_TRUE(taken);
    // The asynchronous commands in the table all fail on their arguments, so no case waits for the
    // network and an answer must be there within the turns that call allows.
    ASSERT_TRUE(answer.has_value()) << "no answer";
    // A non-empty name asks for an argument error that mentions both the command and that name.
    if (*k.names) {
      EXPECT_TRUE(is_argument_error(*answer)) << answer->text;
      EXPECT_NE(answer->text.find(k.command), std::string::npos) << answer->text;
      EXPECT_NE(answer->text.find(k.names), std::string::npos) << answer->text;
    } else {
      // The body may still refuse, as smoke_report does in a normal session. What counts is that
      // the refusal is not about the arguments.
      EXPECT_FALSE(is_argument_error(*answer)) << answer->text;
    }
  }
}

TEST_F(Dispatcher, SmokeReportOutsideSelfTestIsRefusedAndPrintsNothing) {
  ::testing::internal::CaptureStdout();
  auto [taken, answer] = call("smoke_report", R"({"ok":true,"report":"abc"})");
  // Reading the captured text also ends the capture, so it comes before the checks whose own
  // failure messages go to standard output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(taken && answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->text, "Smoke reporting is disabled in a normal application session.");
}

TEST_F(Dispatcher, TheRequestArgumentTakesAnObjectOrAPair) {
  // In the pair the position decides: address first, then method. It has no place for headers, and
  // a third element is refused in the table above. The object form names its fields and may add
  // headers.
  for (const char* args : {R"({"request":{"url":"http://127.0.0.1:1/api/x","method":"GET","headers":{"Accept":"x"}}})",
                           R"({"request":["http://127.0.0.1:1/api/x","GET"]})"}) {
    SCOPED_TRACE(args);
    auto [taken, answer] = call("live_premier_request", args);
    ASSERT_TRUE(taken);
    // Reaching the body is all that counts here; the stubbed or real bridge may answer later.
    if (answer) {
      EXPECT_FALSE(is_argument_error(*answer)) << answer->text;
    }
  }
}

TEST(CommandArgs, ReadsEachTypeExactly) {
  const CommandArgs a("cmd", R"({"b":false,"z":0,"max":18446744073709551615,"i":400,"f":-1.5,"s":"","u":"\u00e9"})");
  // The value is asked for explicitly, because a successful result that holds false is something
  // other than a failed one.
  EXPECT_EQ(a.boolean("b").value(), false);
  EXPECT_EQ(a.u64("z").value(), 0u);
  EXPECT_EQ(a.u64("max").value(), 18446744073709551615u);
  EXPECT_EQ(a.number("i").value(), 400.0);  // an integer is a number
  EXPECT_EQ(a.number("f").value(), -1.5);
  // A double cannot hold 18446744073709551615 and rounds it to 18446744073709551616. The literal
  // here rounds the same way, so the two are equal.
  EXPECT_EQ(a.number("max").value(), 18446744073709551615.0);
  EXPECT_EQ(a.string("s").value(), "");
  // The JSON escape for U+00E9 is decoded and stored as UTF-8, which takes two bytes.
  EXPECT_EQ(a.string("u").value(), "\xc3\xa9");
  // No conversion between types: a fraction is not cut down to an integer, 0 is not false, and a
  // number is not turned into text.
  EXPECT_FALSE(a.u64("f"));
  EXPECT_FALSE(a.boolean("z"));
  EXPECT_FALSE(a.string("i"));
  EXPECT_EQ(a.boolean("missing").error(), "The command cmd is missing its argument missing.");

  // Integers beyond 64 bits read as numbers; a string of digits stays a string.
  const CommandArgs big("cmd", R"({"w":100000000000000000000,"n":-9223372036854775809,"s":"100000000000000000000"})");
  EXPECT_EQ(big.number("w").value(), 1e20);
  EXPECT_EQ(big.number("n").value(), -9223372036854775809.0);
  EXPECT_EQ(big.string("s").value(), "100000000000000000000");
  // Too large for 64 bits, so it is refused rather than wrapped or capped, although number reads
  // the same key.
  EXPECT_FALSE(big.u64("w"));

  // The CommandArgs is a temporary that is gone after this statement, so the request it returns
  // must not refer back into it.
  auto pair = CommandArgs("r", R"({"request":["u","GET"]})").request("request");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->url, "u");
  EXPECT_EQ(pair->method, "GET");
  // Fields are found by name, so method may come before url, and the unknown field extra is
  // ignored.
  auto object = CommandArgs("r", R"({"request":{"method":"POST","url":"v","extra":1}})").request("request");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->url, "v");
  EXPECT_EQ(object->method, "POST");
}

}  // namespace
}  // namespace tarnwick::app
