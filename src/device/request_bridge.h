#pragma once
// live_premier_request: the read-only REST boundary between the page and the device.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device/session.h"

namespace tarnwick::device {

struct LivePremierRequest {
  std::string url;
  std::string method;
};

struct LivePremierResponse {
  std::uint16_t status = 0;
  std::string body;
};

inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 268'435'456;  // 2^28; one byte more is refused
inline constexpr std::string_view DEVICE_STORE_PATH = "/api/stores/device";

// Called once, on the request thread, with the complete answer text ({"status":N,"body":"..."}) or
// the failure sentence.
using RequestDone = std::function<void(Result<std::string>)>;
using PerformDone = std::function<void(Result<LivePremierResponse>)>;

// Runs the request on request_thread() (at once when called there, else handed over); callable
// from any thread.
void live_premier_request(std::shared_ptr<LivePremierSession> session, LivePremierRequest request,
                          RequestDone done);

// The checks on the request alone: the URL that would be sent, or the refusal. Nothing reaches the
// network.
Result<std::string> check_live_premier_request(const LivePremierRequest& request);

// The checks, the exchange and the post-processing, without the answer text.
void perform_live_premier_request(std::shared_ptr<LivePremierSession> session,
                                  LivePremierRequest request, PerformDone done);

// The answer text of a response: {"status":N,"body":"<escaped body>"}.
std::string write_live_premier_response(std::uint16_t status, std::string_view body);

// The post-processing of a read body: the device store is compacted (for exactly
// DEVICE_STORE_PATH), then every body must be UTF-8. `capacity` is how many bytes at `data` may be
// read, at least `size`; spare bytes let the JSON parser work in place.
Result<std::string> finish_live_premier_body(std::string_view path, const char* data, std::size_t size,
                                             std::size_t capacity);

// Requests started and not yet done with (answered, and released by the HTTP client).
std::size_t live_premier_requests_alive();

// A failure of the HTTP client while sending or while reading the body.
struct RequestError {
  const GError* error = nullptr;
  bool limit_expired = false;           // the connect or total limit ran out
  bool connection_established = false;  // the request's connection was up
  bool reading_body = false;            // the failure came while reading the answer body
};
std::string describe_request_error(const RequestError& failure);

}  // namespace tarnwick::device
