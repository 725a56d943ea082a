/*
 * Translates between the page's JSON messages and typed host operations, without touching a
 * webview. An incoming text becomes one BridgeMessage variant or an error sentence;
 * required_permission and is_granted then tell whether a window may perform it. Answers and events
 * go back as text built by the reply functions and event_dispatch_script.
 */
#include "host/bridge.h"

#include <gio/gio.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "common/json_writer.h"
#include "host/resource.h"

extern "C" void tarnwick_host_scripts_register_resource(void);

namespace tarnwick::host {

namespace {

// Read in both directions: by parse_bridge_message from name to value, and by
// resize_direction_name from value to name. The spelling is matched exactly, so "north" is
// unknown.
constexpr std::array<std::pair<ResizeDirection, std::string_view>, 8> kDirections{{
    {ResizeDirection::North, "North"},
    {ResizeDirection::NorthEast, "NorthEast"},
    {ResizeDirection::East, "East"},
    {ResizeDirection::SouthEast, "SouthEast"},
    {ResizeDirection::South, "South"},
    {ResizeDirection::SouthWest, "SouthWest"},
    {ResizeDirection::West, "West"},
    {ResizeDirection::NorthWest, "NorthWest"},
}};

Result<std::string> string_field(simdjson::dom::object obj, std::string_view key, std::string_view what) {
  std::string_view s;
  // simdjson's get answers an error code, where nonzero means failure, so a true condition here
  // covers both a missing key and a value that is not a string.
  if (obj[key].get_string().get(s)) return fail("The host bridge received " + std::string(what) + " without a text " + std::string(key) + ".");
  return std::string(s);
}

}  // namespace

std::string_view resize_direction_name(ResizeDirection d) {
  for (const auto& [dir, name] : kDirections) {
    if (dir == d) return name;
  }
  return "";
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // The parser keeps its buffers between calls, one per thread. Parsed views point into it and
  // last only until its next parse, which is why everything returned is copied into std::string.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The true lets simdjson copy the text into a padded buffer, since a plain string_view does not
  // promise the spare bytes it reads past the end.
  if (parser.parse(text.data(), text.size(), true).get(root)) return fail("The host bridge received a message that is not JSON.");
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return fail("The host bridge received a message that is not an object.");
  std::string_view kind;
  if (obj["kind"].get_string().get(kind)) return fail("The host bridge received a message without a kind.");

  if (kind == "invoke") {
    auto command = string_field(obj, "command", "a command call");
    if (!command) return fail(command.error());
    InvokeMessage m{std::move(*command), {}};
    simdjson::dom::element args;
    // Missing or null arguments leave args_json empty. Otherwise they must arrive as a string
    // holding JSON text, such as "{\"id\":1}"; a nested object is refused. The text inside is not
    // parsed here.
    if (!obj["args"].get(args) && !args.is_null()) {
      std::string_view args_text;
      if (args.get_string().get(args_text)) return fail("The host bridge received the arguments of " + m.command + " in an unknown form.");
      m.args_json = std::string(args_text);
    }
    return BridgeMessage{std::move(m)};
  }
  if (kind == "listen" || kind == "unlisten") {
    auto event = string_field(obj, "event", "an event subscription");
    if (!event) return fail(event.error());
    if (!is_valid_event_name(*event)) return fail("The event name \"" + *event + "\" is not valid.");
    if (kind == "listen") return BridgeMessage{ListenMessage{std::move(*event)}};
    return BridgeMessage{UnlistenMessage{std::move(*event)}};
  }
  if (kind == "setZoom") {
    double scale = 0;
    // The order matters: scale is tested only after it was read successfully. An integer such as 2
    // is accepted as 2.0, while 0 and -1 are refused.
    if (obj["scale"].get_double().get(scale) || !std::isfinite(scale) || scale <= 0) {
      return fail("The webview zoom must be a positive number.");
    }
    return BridgeMessage{SetZoomMessage{scale}};
  }
  if (kind == "startResizeDragging") {
    std::string_view name;
    if (!obj["direction"].get_string().get(name)) {
      for (const auto& [dir, dir_name] : kDirections) {
        if (dir_name == name) return BridgeMessage{StartResizeDragMessage{dir}};
      }
    }
    return fail("The resize direction must be one of North, NorthEast, East, SouthEast, South, SouthWest, West or NorthWest.");
  }
  return fail("The host bridge does not know the operation \"" + std::string(kind) + "\".");
}

std::string_view required_permission(const BridgeMessage& message) {
  // There is no catch-all overload, so adding a message type to the variant fails to compile until
  // its permission is decided here.
  struct Visitor {
    std::string_view operator()(const InvokeMessage&) const { return ""; }
    std::string_view operator()(const ListenMessage&) const { return "event:listen"; }
    std::string_view operator()(const UnlistenMessage&) const { return "event:unlisten"; }
    std::string_view operator()(const SetZoomMessage&) const { return "webview:set-zoom"; }
    std::string_view operator()(const StartResizeDragMessage&) const { return "window:start-resize-dragging"; }
  };
  return std::visit(Visitor{}, message);
}

bool is_granted(const AppContext& context, std::string_view window_label, std::string_view permission) {
  auto it = context.permissions.find(std::string(window_label));
  // A window without an entry is granted nothing. An empty permission is not special here, so the
  // empty answer for command calls has to be recognised before asking.
  if (it == context.permissions.end()) return false;
  return std::find(it->second.begin(), it->second.end(), permission) != it->second.end();
}

std::string permission_denied(std::string_view window_label, std::string_view permission) {
  return "The window " + std::string(window_label) + " is not allowed to use " + std::string(permission) + ".";
}

std::string reply_resolve(std::string_view value_json) {
  // The value is inserted unquoted and must already be valid JSON; empty text gives
  // {"ok":true,"value":null}.
  return "{\"ok\":true,\"value\":" + std::string(value_json.empty() ? "null" : value_json) + "}";
}

std::string reply_reject(std::string_view sentence) {
  return "{\"ok\":false,\"error\":" + json::quote(sentence) + "}";
}

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  // The payload travels as a string literal and is parsed by the page, so no payload text can ever
  // be read as script.
  return "window.__TARNWICK_HOST_DISPATCH__ && window.__TARNWICK_HOST_DISPATCH__(" + json::quote(event) +
         ", JSON.parse(" + json::quote(payload_json.empty() ? "null" : payload_json) + "));";
}

bool is_valid_event_name(std::string_view name) {
  // Taking unsigned char keeps bytes above 127 from reaching isalnum as negative values, which
  // would be undefined. "job:done" passes; "job done" and the empty name do not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string_view bridge_script() {
  // Built once, on first use, with the resource registered before it is looked up. Being static,
  // the string outlives every view handed out; a failed lookup leaves it empty.
  static std::string text = [] {
    tarnwick_host_scripts_register_resource();
    return resource_bytes("/org/tarnwick/host/bridge.js").value_or("");
  }();
  return text;
}

}  // namespace tarnwick::host
