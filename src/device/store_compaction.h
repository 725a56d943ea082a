#pragma once
// Reduces the device store (/api/stores/device) to the sections the page reads, plus a hardware
// summary of the primary device, written as compact JSON with every object's keys in ascending
// byte order.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::device {

enum class StoreReading {
  compacted,           // `text` holds the compact store
  not_a_device_store,  // one JSON value, but not an object with an object `device`: keep the body
  unreadable,          // not one JSON value (or nested deeper than kMaxStoreDepth)
  write_failed,        // the compact text could not be prepared
};

struct CompactionResult {
  StoreReading reading;
  std::string text;
};

// At most this many arrays or objects nested in one another, the root included.
inline constexpr std::size_t kMaxStoreDepth = 127;
// A parser that has read a store larger than this gives its buffers back afterwards; one that
// has read only stores up to this size keeps them for the next store (a typical device store is
// a few megabytes).
inline constexpr std::size_t kKeptStoreCapacity = 16u << 20;

// Parses and compacts `size` bytes at `data`. When `capacity - size` is at least
// simdjson::SIMDJSON_PADDING the bytes are parsed in place, else they are copied once.
// Compactions on several threads run side by side, each with a parser of its own.
CompactionResult compact_device_store(const char* data, std::size_t size, std::size_t capacity);
// Drops the parsers kept between stores; the next store allocates anew (benchmarks use it to
// measure a first compaction).
void release_store_parser();
// The store capacity of the parsers kept between stores (0 when none is kept).
std::size_t kept_store_parser_capacity();
inline CompactionResult compact_device_store(const std::string& body) {
  return compact_device_store(body.data(), body.size(), body.capacity());
}

// The steps of the compaction, on the parsed store.
std::uint64_t count_ready_cards(simdjson::dom::object cards, std::string_view prefix,
                                std::string_view type);

struct KeptSection {
  std::string_view name;
  simdjson::dom::element value;  // the section, or its `pp` member when `only_pp`
  bool only_pp;
};
std::vector<KeptSection> pick_device_sections(simdjson::dom::object item,
                                              std::initializer_list<std::string_view> names);

// Writes the compact store of `root` (an object whose `device` is an object) to `out`.
void write_compact_device_store(std::string& out, simdjson::dom::object device);

}  // namespace tarnwick::device
