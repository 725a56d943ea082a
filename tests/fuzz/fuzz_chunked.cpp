// The strict reader of chunked answer bodies on arbitrary bytes: fed whole, or in two pieces split
// anywhere, it comes to the same outcome with the same data, and never gives more data than it
// was fed. The first byte picks the split; the rest is the body as it came off the wire.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/chunked_body.h"

using tarnwick::device::ChunkedDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = raw.empty() ? 0 : data[0] % (raw.size() + 1);

  std::string whole = raw;
  ChunkedDecoder one;
  std::size_t whole_written = 0;
  const auto whole_status = one.feed(whole.data(), whole.size(), whole.data(), whole_written);
  if (whole_written > raw.size()) std::abort();

  std::string pieces = raw;
  ChunkedDecoder two;
  std::size_t written = 0, total = 0;
  auto status = two.feed(pieces.data(), split, pieces.data(), written);
  total += written;
  if (status == ChunkedDecoder::Status::more) {
    status = two.feed(pieces.data() + split, raw.size() - split, pieces.data() + total, written);
    total += written;
  }
  if (status != whole_status) std::abort();
  if (status != ChunkedDecoder::Status::broken &&
      (total != whole_written || std::memcmp(whole.data(), pieces.data(), total) != 0))
    std::abort();
  if ((status == ChunkedDecoder::Status::done) != two.done()) std::abort();
  return 0;
}
