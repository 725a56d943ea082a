// The device store compaction on arbitrary bodies: it never crashes, and what it writes is one
// valid JSON value of the compact shape.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/store_compaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  auto result = tarnwick::device::compact_device_store(text, size, size);
  if (result.reading != tarnwick::device::StoreReading::compacted) return 0;
  static simdjson::dom::parser parser;
  auto doc = parser.parse(result.text);
  if (doc.error() || !doc.value().is_object()) std::abort();
  auto device = doc.value()["device"];
  if (device.error() || !device.value().is_object()) std::abort();
  return 0;
}
