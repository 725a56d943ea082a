// URL parsing and the bridge's read-only boundary on arbitrary input. The first byte picks the
// method; the rest is the URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/request_bridge.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const methods[] = {"GET", "POST", "get", "Post", "HEAD", "", " GET", "pOsT"};
  const std::string method = methods[data[0] % 8];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  // A serialised URL reads back as itself.
  if (auto url = tarnwick::url::parse(input)) {
    const std::string href = url->href();
    auto again = tarnwick::url::parse(href);
    if (!again || again->href() != href) std::abort();
    (void)url->origin();
  }

  auto checked = tarnwick::device::check_live_premier_request({input, method});
  if (checked) {
    auto sent = tarnwick::url::parse(checked.value());
    if (!sent || (sent->scheme != "http" && sent->scheme != "https")) std::abort();
    if (!sent->username.empty() || !sent->password.empty() || sent->fragment) std::abort();
    const bool read = sent->path.rfind("/api/", 0) == 0;
    const bool login = sent->path == "/auth/login";
    if (!read && !login) std::abort();
  }
  return 0;
}
