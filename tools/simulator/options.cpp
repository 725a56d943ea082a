/*
 * Turns the argument list and one environment value into Options, or into an error with a message
 * for the user. parse_options goes through the arguments once, stops at the first bad one, and
 * looks at the environment login only after the loop. Numbers go through parse_number, and
 * credentials through the helpers of the auth code.
 */
#include "options.h"

#include <charconv>

namespace tarnwick::sim {
namespace {

// The whole text must be a number within lo to hi. Since from_chars skips no spaces and takes no
// sign for an unsigned value, " 80", "+80" and "80x" all fail, and so does a number too large for
// unsigned.
Result<unsigned> parse_number(const std::string& text, const char* option, unsigned lo, unsigned hi) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return fail(std::string(option) + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v;
}

}  // namespace

const char* usage_text() {
  return "usage: tarnwick-sim [--device FILE] [--port N] [--host ADDRESS]\n"
         "                    [--require-login USER:PASSWORD | --require-login-file FILE]\n"
         "                    [--script SECONDS]\n"
         "  --device FILE          device file to simulate (default: the bundled default.json)\n"
         "  --port N               port to listen on (default 3000; 0 picks a free one)\n"
         "  --host ADDRESS         IP address to listen on (default 127.0.0.1)\n"
         "  --require-login U:P    every read needs the session cookie of POST /auth/login\n"
         "  --require-login-file F the same, with U:P read from the first line of F\n"
         "  --script SECONDS       change a layer of the first screen every SECONDS seconds\n"
         "The environment variable TARNWICK_SIM_LOGIN=USER:PASSWORD works like --require-login.\n";
}

Result<Options> parse_options(const std::vector<std::string>& args, const char* env_login) {
  Options o;
  bool login_option = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits "--name=value" at the first "=", so a value may contain more of them:
    // "--require-login=u:a=b" keeps "u:a=b".
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on after help, so a bad argument later in the line is still an error.
      o.help = true;
      continue;
    }
    const bool takes_value = name == "--device" || name == "--port" || name == "--host" ||
                             name == "--require-login" || name == "--require-login-file" ||
                             name == "--script";
    if (!takes_value) return fail("unknown argument " + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      // Advancing i here keeps the loop from reading the value as an option. The next argument is
      // taken whatever it looks like, even if it begins with "--".
      value = args[++i];
    }
    if (name == "--device") {
      o.device_path = *value;
    } else if (name == "--host") {
      if (value->empty()) return fail("--host needs an address");
      o.host = *value;
    } else if (name == "--port") {
      auto p = parse_number(*value, "--port", 0, 65535);
      if (!p) return Error{p.error()};
      o.port = *p;
    } else if (name == "--script") {
      auto s = parse_number(*value, "--script", 1, 86400);
      if (!s) return Error{s.error()};
      o.script_seconds = *s;
    } else {
      // Both login options end up in this branch, so giving one of each is refused as well as
      // giving one twice.
      if (login_option) return fail("give the login only once");
      login_option = true;
      auto c = name == "--require-login" ? parse_credentials(*value) : read_credentials_file(*value);
      if (!c) return Error{c.error()};
      o.login = *c;
    }
  }
  // An empty variable counts as unset. When a login option was given, the variable isn't parsed,
  // so a malformed one does no harm.
  if (!login_option && env_login && *env_login) {
    auto c = parse_credentials(env_login);
    if (!c) return fail("TARNWICK_SIM_LOGIN must be USER:PASSWORD");
    o.login = *c;
  }
  return o;
}

}  // namespace tarnwick::sim
