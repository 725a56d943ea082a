#include "device/store_compaction.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <atomic>
#include <new>
#include <optional>
#include <utility>

#include "common/json_writer.h"

namespace tarnwick::device {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

struct Member {
  std::string_view key;
  element value;
};

// An object's members in ascending byte order of their keys; of a repeated key only the last.
std::vector<Member> sorted_members(object o) {
  std::vector<Member> members;
  members.reserve(o.size());
  for (auto field : o) members.push_back({field.key, field.value});
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  return members;
}

// The value of `key` in `o`; when the key is repeated, the last one.
std::optional<element> member(object o, std::string_view key) {
  std::optional<element> found;
  for (auto field : o)
    if (field.key == key) found = field.value;
  return found;
}

std::optional<object> object_member(object o, std::string_view key) {
  auto v = member(o, key);
  if (!v || !v->is_object()) return std::nullopt;
  return object(v->get_object().value_unsafe());
}

struct WriteFailed {};

bool fits_64_bits(std::string_view digits, bool negative);

void write_number(std::string& out, double d) {
  if (!std::isfinite(d)) throw WriteFailed{};
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // A large whole double may come out as a bare run of digits; beyond 64 bits that would read
  // back as an integer no reader of ours takes, so it is written with an exponent instead.
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (text.find_first_of(".e") == std::string_view::npos) {
    const bool negative = text.front() == '-';
    if (!fits_64_bits(text.substr(negative ? 1 : 0), negative))
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

template <class Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Deep copy of a value, written anew.
void write_value(std::string& out, element v) {
  switch (v.type()) {
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const simdjson::dom::array items = v.get_array().value_unsafe();
      for (element item : items) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : sorted_members(v.get_object().value_unsafe())) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, m.key);
        out.push_back(':');
        write_value(out, m.value);
      }
      out.push_back('}');
      break;
    }
    case element_type::STRING:
      json::append_string(out, v.get_string().value_unsafe());
      break;
    case element_type::INT64:
      write_integer(out, v.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      write_integer(out, v.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      write_number(out, v.get_double().value_unsafe());
      break;
    case element_type::BOOL:
      out += v.get_bool().value_unsafe() ? "true" : "false";
      break;
    case element_type::NULL_VALUE:
      out += "null";
      break;
  }
}

void write_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out.push_back(':');
}

void write_kept_section(std::string& out, const KeptSection& s) {
  if (s.only_pp) {
    out += "{\"pp\":";
    write_value(out, s.value);
    out.push_back('}');
  } else {
    write_value(out, s.value);
  }
}

// One member of a compact item: the name and how to write its value.
struct ItemPart {
  std::string_view name;
  std::function<void(std::string&)> write;
};

using ExtraStep = void (*)(object item, std::vector<ItemPart>& parts);

void write_compact_list(std::string& out, element list, std::initializer_list<std::string_view> names,
                        ExtraStep extra);

void write_item(std::string& out, object item, std::initializer_list<std::string_view> names,
                ExtraStep extra) {
  std::vector<ItemPart> parts;
  for (const auto& s : pick_device_sections(item, names))
    parts.push_back({s.name, [s](std::string& o) { write_kept_section(o, s); }});
  if (extra) extra(item, parts);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ItemPart& a, const ItemPart& b) { return a.name < b.name; });
  out.push_back('{');
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, p.name);
    p.write(out);
  }
  out.push_back('}');
}

void write_compact_list(std::string& out, element list, std::initializer_list<std::string_view> names,
                        ExtraStep extra) {
  if (!list.is_object()) {
    out += "{\"items\":{}}";
    return;
  }
  const object o = list.get_object().value_unsafe();
  out.push_back('{');
  if (auto keys = member(o, "itemKeys")) {
    write_key(out, "itemKeys");
    write_value(out, *keys);
    out.push_back(',');
  }
  write_key(out, "items");
  out.push_back('{');
  if (auto items = object_member(o, "items")) {
    bool first = true;
    for (const auto& m : sorted_members(*items)) {
      if (!m.value.is_object()) continue;
      if (!first) out.push_back(',');
      first = false;
      write_key(out, m.key);
      write_item(out, m.value.get_object().value_unsafe(), names, extra);
    }
  }
  out += "}}";
}

void output_extra(object item, std::vector<ItemPart>& parts) {
  auto canvas = object_member(item, "canvas");
  if (!canvas) return;
  auto kept = pick_device_sections(*canvas, {"status"});
  if (kept.empty()) return;
  parts.push_back({"canvas", [kept](std::string& o) {
                     o += "{\"status\":";
                     write_kept_section(o, kept.front());
                     o.push_back('}');
                   }});
}

void screen_extra(object item, std::vector<ItemPart>& parts) {
  auto layers = member(item, "layerList");
  if (!layers) return;
  parts.push_back({"layerList", [l = *layers](std::string& o) {
                     write_compact_list(o, l, {"status"}, nullptr);
                   }});
}

// The summary of the primary device, or nothing when the store has none.
std::optional<std::function<void(std::string&)>> hardware_summary(object device) {
  auto system = object_member(device, "system");
  if (!system) return std::nullopt;
  auto device_list = object_member(*system, "deviceList");
  if (!device_list) return std::nullopt;
  auto entries = object_member(*device_list, "items");
  if (!entries) return std::nullopt;

  for (const auto& entry : sorted_members(*entries)) {
    if (!entry.value.is_object()) continue;
    const object e = entry.value.get_object().value_unsafe();
    auto pp = object_member(e, "pp");
    if (!pp) continue;
    auto dev = member(*pp, "dev");
    if (!dev || !dev->is_string()) continue;
    const std::string_view model = dev->get_string().value_unsafe();
    if (model == "NLC_DBG") continue;

    // The first entry not skipped is the primary device; later entries are never tried.
    auto hardware = object_member(e, "hardware");
    if (!hardware) return std::nullopt;
    auto card_list = object_member(*hardware, "cardList");
    if (!card_list) return std::nullopt;
    auto cards = object_member(*card_list, "items");
    if (!cards) return std::nullopt;
    const auto label = member(*pp, "label");
    const std::uint64_t vpus = count_ready_cards(*cards, "PROC_", "PROC");
    const std::uint64_t inputs = count_ready_cards(*cards, "IN_", "IN");
    const std::uint64_t outputs = count_ready_cards(*cards, "OUT_", "OUT");
    return [=](std::string& o) {
      o += "{\"inputCardCount\":";
      write_integer(o, inputs);
      o += ",\"label\":";
      if (label)
        write_value(o, *label);
      else
        o += "null";
      o += ",\"model\":";
      json::append_string(o, model);
      o += ",\"outputCardCount\":";
      write_integer(o, outputs);
      o += ",\"vpuCount\":";
      write_integer(o, vpus);
      o.push_back('}');
    };
  }
  return std::nullopt;
}

bool fits_64_bits(std::string_view digits, bool negative) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// A copy of the text in which every integer beyond the 64-bit range reads as a double: simdjson
// refuses such integers, while the device store must take them as numbers.
std::string with_wide_integers_as_doubles(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + simdjson::SIMDJSON_PADDING);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool integral = true;
    while (end < text.size()) {
      const char d = text[end];
      if (d == '.' || d == 'e' || d == 'E') integral = false;
      else if (!((d >= '0' && d <= '9') || d == '+' || d == '-')) break;
      ++end;
    }
    const std::string_view token = text.substr(i, end - i);
    out.append(token);
    const bool negative = token.front() == '-';
    if (integral && !fits_64_bits(token.substr(negative ? 1 : 0), negative)) out += ".0";
    i = end;
  }
  return out;
}

// The store parser kept between stores, in one slot taken and filled atomically: a compaction
// takes it (or makes a parser when another compaction has it) and puts it back when done, so no
// compaction waits for another and no lock is taken. A parser keeps the buffers of the largest
// store it has read, a few times that store's size; one that has read an unusually large store
// gives them back instead of keeping them for the rest of the process.
class ParserPool {
 public:
  ~ParserPool() { delete idle_.exchange(nullptr); }

  std::unique_ptr<simdjson::dom::parser> take() {
    if (auto* kept = idle_.exchange(nullptr)) return std::unique_ptr<simdjson::dom::parser>(kept);
    auto parser = std::make_unique<simdjson::dom::parser>();
    if (parser->allocate(64 * 1024, kMaxStoreDepth) != simdjson::SUCCESS) return nullptr;
    return parser;
  }

  void give_back(std::unique_ptr<simdjson::dom::parser> parser) {
    if (!parser || parser->capacity() > kKeptStoreCapacity) return;  // its buffers are freed here
    simdjson::dom::parser* empty = nullptr;
    if (idle_.compare_exchange_strong(empty, parser.get())) parser.release();
  }

  void clear() { delete idle_.exchange(nullptr); }

  // Only for looking on: the slot may change right after.
  std::size_t kept_capacity() {
    auto* kept = idle_.exchange(nullptr);
    const std::size_t capacity = kept ? kept->capacity() : 0;
    give_back(std::unique_ptr<simdjson::dom::parser>(kept));
    return capacity;
  }

 private:
  std::atomic<simdjson::dom::parser*> idle_{nullptr};
};

// Never destroyed: a worker thread may still compact while the process ends.
ParserPool& parser_pool() {
  static auto* const pool = new ParserPool;
  return *pool;
}

// Hands the parser back to the pool however the compaction ends.
struct ParserLease {
  std::unique_ptr<simdjson::dom::parser> parser = parser_pool().take();
  ~ParserLease() { parser_pool().give_back(std::move(parser)); }
};

// The deepest nesting of arrays and objects in the parsed document, read off its tape: every
// container, empty or not, counts.
std::size_t nesting_depth(const simdjson::dom::document& doc) {
  const std::uint64_t* tape = doc.tape.get();
  const std::size_t end = static_cast<std::size_t>(tape[0] & simdjson::internal::JSON_VALUE_MASK);
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 1; i < end; ++i) {
    switch (static_cast<char>(tape[i] >> 56)) {
      case '{':
      case '[':
        deepest = std::max(deepest, ++depth);
        break;
      case '}':
      case ']':
        --depth;
        break;
      case 'l':
      case 'u':
      case 'd':
        ++i;  // the number's value takes the next word
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

std::uint64_t count_ready_cards(object cards, std::string_view prefix, std::string_view type) {
  std::uint64_t count = 0;
  for (const auto& card : sorted_members(cards)) {
    if (card.key.size() < prefix.size() || card.key.substr(0, prefix.size()) != prefix) continue;
    if (!card.value.is_object()) continue;
    auto pp = object_member(card.value.get_object().value_unsafe(), "pp");
    if (!pp) continue;
    auto is_true = [&](std::string_view key) {
      auto v = member(*pp, key);
      return v && v->is_bool() && v->get_bool().value_unsafe();
    };
    if (!is_true("isAvailable") || !is_true("isPlugged") || !is_true("isEnabled")) continue;
    auto t = member(*pp, "type");
    if (!t || !t->is_string() || t->get_string().value_unsafe() != type) continue;
    ++count;
  }
  return count;
}

std::vector<KeptSection> pick_device_sections(object item,
                                              std::initializer_list<std::string_view> names) {
  std::vector<KeptSection> kept;
  for (std::string_view name : names) {
    auto section = member(item, name);
    if (!section || !section->is_object()) continue;
    if (auto pp = member(section->get_object().value_unsafe(), "pp"))
      kept.push_back({name, *pp, true});
    else
      kept.push_back({name, *section, false});
  }
  return kept;
}

void write_compact_device_store(std::string& out, object device) {
  out += "{\"device\":{";
  bool first = true;
  auto next = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, key);
  };

  // Members in key order: auxiliaryList or auxiliaryScreenList, hardwareSummary, inputList,
  // outputList, screenList.
  if (auto aux = member(device, "auxiliaryList")) {
    next("auxiliaryList");
    write_compact_list(out, *aux, {"control", "status"}, nullptr);
  } else if (auto aux_screens = member(device, "auxiliaryScreenList")) {
    next("auxiliaryScreenList");
    write_compact_list(out, *aux_screens, {"control", "status"}, nullptr);
  }
  if (auto summary = hardware_summary(device)) {
    next("hardwareSummary");
    (*summary)(out);
  }
  if (auto inputs = member(device, "inputList")) {
    next("inputList");
    write_compact_list(out, *inputs, {"control", "status"}, nullptr);
  }
  if (auto outputs = member(device, "outputList")) {
    next("outputList");
    write_compact_list(out, *outputs, {"mapping", "control", "status"}, output_extra);
  }
  if (auto screens = member(device, "screenList")) {
    next("screenList");
    write_compact_list(out, *screens, {"control", "status"}, screen_extra);
  }
  out += "}}";
}

namespace {

// Parses the store, reading integers beyond 64 bits as doubles when the plain parse refuses them.
simdjson::simdjson_result<element> parse_store(simdjson::dom::parser& parser, const char* data, std::size_t size,
                                               std::size_t capacity, std::string& widened) {
  const bool padded = capacity >= size && capacity - size >= simdjson::SIMDJSON_PADDING;
  auto parsed = parser.parse(data, size, !padded);
  if (parsed.error() != simdjson::NUMBER_ERROR) return parsed;
  if (widened.empty()) widened = with_wide_integers_as_doubles(std::string_view(data, size));
  return parser.parse(widened.data(), widened.size(),
                      widened.capacity() - widened.size() < simdjson::SIMDJSON_PADDING);
}

}  // namespace

void release_store_parser() { parser_pool().clear(); }

std::size_t kept_store_parser_capacity() { return parser_pool().kept_capacity(); }

CompactionResult compact_device_store(const char* data, std::size_t size, std::size_t capacity) {
  ParserLease lease;
  if (!lease.parser) return {StoreReading::write_failed, {}};
  std::string widened;
  std::unique_ptr<simdjson::dom::parser> deeper;
  simdjson::simdjson_result<element> parsed;
  try {
    parsed = parse_store(*lease.parser, data, size, capacity, widened);
    if (parsed.error() == simdjson::DEPTH_ERROR) {
      // simdjson counts an innermost container only when it holds a value, so its limit refuses
      // some stores that are within ours: read those again with one level more and count every
      // container on the tape.
      deeper = std::make_unique<simdjson::dom::parser>();
      if (deeper->allocate(size, kMaxStoreDepth + 1) != simdjson::SUCCESS) return {StoreReading::write_failed, {}};
      parsed = parse_store(*deeper, data, size, capacity, widened);
      if (!parsed.error() && nesting_depth(deeper->doc) > kMaxStoreDepth) return {StoreReading::unreadable, {}};
    }
  } catch (const std::bad_alloc&) {
    return {StoreReading::write_failed, {}};
  }
  if (parsed.error() == simdjson::MEMALLOC || parsed.error() == simdjson::CAPACITY)
    return {StoreReading::write_failed, {}};
  if (parsed.error()) return {StoreReading::unreadable, {}};

  const element root = parsed.value_unsafe();
  if (!root.is_object()) return {StoreReading::not_a_device_store, {}};
  auto device = object_member(root.get_object().value_unsafe(), "device");
  if (!device) return {StoreReading::not_a_device_store, {}};

  CompactionResult result{StoreReading::compacted, {}};
  try {
    result.text.reserve(128);
    write_compact_device_store(result.text, *device);
  } catch (const std::bad_alloc&) {
    return {StoreReading::write_failed, {}};
  } catch (const WriteFailed&) {
    return {StoreReading::write_failed, {}};
  }
  return result;
}

}  // namespace tarnwick::device
