#pragma once
// The page <-> host message protocol, apart from any webview: the injected script, the messages it
// sends, the permission each built-in operation needs, the reply envelope and the event dispatch.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "host/app_context.h"

namespace tarnwick::host {

// The name of the script message channel the injected script posts to.
inline constexpr std::string_view kBridgeChannel = "tarnwick";

enum class ResizeDirection { North, NorthEast, East, SouthEast, South, SouthWest, West, NorthWest };

struct InvokeMessage {
  std::string command;
  std::string args_json;  // the JSON text of the argument object; empty when none was given
};
struct ListenMessage {
  std::string event;
};
struct UnlistenMessage {
  std::string event;
};
struct SetZoomMessage {
  double scale = 1;
};
struct StartResizeDragMessage {
  ResizeDirection direction = ResizeDirection::SouthEast;
};

using BridgeMessage =
    std::variant<InvokeMessage, ListenMessage, UnlistenMessage, SetZoomMessage, StartResizeDragMessage>;

// Reads one message text of the injected script; a malformed one answers the sentence to reject with.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The permission a built-in operation needs; empty for program commands, which need none.
std::string_view required_permission(const BridgeMessage& message);
bool is_granted(const AppContext& context, std::string_view window_label, std::string_view permission);
std::string permission_denied(std::string_view window_label, std::string_view permission);

// The reply texts the injected script unwraps: resolve with `value_json` or reject with `sentence`.
std::string reply_resolve(std::string_view value_json);
std::string reply_reject(std::string_view sentence);

// The script that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// Event names are plain identifiers: letters, digits and - / : _.
bool is_valid_event_name(std::string_view name);

// The injected script's text.
std::string_view bridge_script();

std::string_view resize_direction_name(ResizeDirection d);

}  // namespace tarnwick::host
