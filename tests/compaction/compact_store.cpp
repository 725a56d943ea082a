// Reads a device store on standard input and writes what the request bridge would answer as the
// body of /api/stores/device: the compact store, or the body unchanged when it is no device store.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "device/request_bridge.h"

int main() {
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!std::cin.eof() && std::cin.fail()) {
    std::cerr << "compact_store: could not read standard input\n";
    return 2;
  }
  auto result = tarnwick::device::finish_live_premier_body(tarnwick::device::DEVICE_STORE_PATH,
                                                           body.data(), body.size(), body.capacity());
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::fwrite(result.value().data(), 1, result.value().size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
