/*
 * Turns a DeviceModel into the JSON the simulator serves as its store. build_planner_sections
 * makes the sections that follow the model, build_filler makes the bulky text from a generator
 * seeded with the model's name, and write_store joins both into one document. The lists share one
 * shape, an "itemKeys" array that keeps the order beside an "items" object that holds the values.
 * Apart from that generator, which lives for one build_filler call, no state is kept between
 * calls.
 */
#include "device_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace tarnwick::sim {
namespace {

// Small deterministic generator: the same device file always gives the same store bytes.
class Lcg {
 public:
  // The seed goes through one generator step at once, so the raw hash is never the state itself.
  // The arithmetic is unsigned and wraps modulo 2^64, which the generator relies on.
  explicit Lcg(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // With a power-of-two modulus the low bits of the state repeat after short periods. The shift
    // drops 33 of them, so the result is a 31-bit number.
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // Both ends are included: range(0, 9) takes the remainder by 10 and gives 0 to 9. It needs lo <=
  // hi, since the span hi - lo + 1 is the divisor.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }

 private:
  std::uint64_t state_;
};

std::uint64_t seed_of(const std::string& text) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // Reading the bytes as unsigned char keeps bytes above 0x7F from being sign-extended, so the
  // hash of a non-ASCII name doesn't depend on whether char is signed.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Generated timestamps count from here and not from the wall clock, which keeps the filler
// repeatable. The value is 20806 * 86400, so it falls on midnight UTC.
constexpr std::time_t kEpoch = 1797638400;  // the simulated device's boot time

// Formats in UTC whatever the host's time zone. For a four-digit year the text takes 20 characters
// and a terminator, well within the buffer.
std::string iso_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Rates go into the store as whole millihertz: 59.94 becomes 59940. Rounding matters because the
// product may land just below the whole number, and truncation would then lose one.
long long millihertz(double rate) { return std::llround(rate * 1000.0); }

// Callers must put each key into both arguments. The explicit key list carries the order, so a
// reader need not depend on the order of the object's members.
Json list_of(std::vector<std::string> keys, Json items) {
  Json list = Json::object();
  list["itemKeys"] = std::move(keys);
  list["items"] = std::move(items);
  return list;
}

Json regions_json(const std::vector<std::string>& regions) {
  Json a = Json::array();
  for (const auto& r : regions) a.push_back(r);
  return a;
}

Json preset_pp(const Preset& p) {
  Json pp = Json::object();
  pp["sourceType"] = p.source_type;
  // A preset without a source still writes the member, as null, so the shape of the object stays
  // the same.
  pp["sourceId"] = p.source_id ? Json(*p.source_id) : Json(nullptr);
  pp["status"] = p.status;
  return Json{{"pp", pp}};
}

// program_screen is false for auxiliary screens, whose layers then get neither the NATIVE entry
// nor a canUseMask member.
Json layer_list(const Screen& s, bool program_screen) {
  std::vector<std::string> keys;
  Json items = Json::object();
  if (program_screen) {
    // The background layer every screen has; it never carries a source.
    keys.push_back("NATIVE");
    // In these nested braces a list of pairs that each start with a string becomes a JSON object,
    // not an array. Every entry must keep that two-element form.
    items["NATIVE"] = Json{{"status", {{"pp", {{"capacity", 0}, {"isMixerModeEnabled", false}}}}}};
  }
  for (const auto& l : s.layers) {
    Json pp = Json::object();
    pp["capacity"] = l.capacity;
    if (program_screen) pp["canUseMask"] = l.can_use_mask;
    pp["isMixerModeEnabled"] = l.mixing;
    pp["usedInRegions"] = regions_json(l.regions);
    Json item = Json::object();
    item["status"] = Json{{"pp", pp}};
    item["source"] = Json{{"program", preset_pp(l.program)}, {"preview", preset_pp(l.preview)}};
    item["control"] = Json{{"pp", {{"opacity", 100}, {"isLocked", false}}}};
    keys.push_back(layer_key(l.id));
    items[layer_key(l.id)] = std::move(item);
  }
  return list_of(std::move(keys), std::move(items));
}

// Counts the active outputs whose destination equals ref. The reference is a store key such as
// "S1" or "A1", not a bare id, so it has to come from screen_key or aux_key.
int outputs_destined(const DeviceModel& m, const std::string& ref) {
  return static_cast<int>(std::count_if(m.outputs.begin(), m.outputs.end(), [&](const Output& o) {
    return o.active && o.destination == ref;
  }));
}

Json device_list(const DeviceModel& m) {
  std::vector<std::string> keys;
  Json items = Json::object();
  if (m.debug_entry) {
    keys.push_back("DEVICE_0");
    items["DEVICE_0"] = Json{{"pp", {{"dev", "NLC_DBG"}, {"label", "Debug controller"}}},
                             {"hardware", {{"cardList", list_of({}, Json::object())}}}};
  }
  std::vector<std::string> card_keys;
  Json cards = Json::object();
  // One running slot number for each kind of card.
  std::array<int, 3> slots{0, 0, 0};
  for (const auto& c : m.cards) {
    // Any type other than PROC and IN shares the third counter.
    const int kind = c.type == "PROC" ? 0 : c.type == "IN" ? 1 : 2;
    Json pp = Json::object();
    pp["type"] = c.type;
    pp["isAvailable"] = c.available;
    pp["isPlugged"] = c.plugged;
    pp["isEnabled"] = c.enabled;
    // Slots are numbered from 1 within a kind, in model order: PROC, IN, IN, PROC get 1, 1, 2, 2.
    // Reordering the cards in the model therefore changes their slots.
    pp["slot"] = ++slots[static_cast<std::size_t>(kind)];
    pp["firmwareVersion"] = m.firmware;
    card_keys.push_back(c.key);
    cards[c.key] = Json{{"pp", pp}};
  }
  Json entry = Json::object();
  entry["pp"] = Json{{"dev", m.dev}, {"label", m.label}, {"serialNumber", m.serial_number},
                     {"firmwareVersion", m.firmware}};
  entry["hardware"] = Json{{"cardList", list_of(std::move(card_keys), std::move(cards))}};
  // The real device keeps the key DEVICE_1 whether or not the debug entry stands before it, so
  // paths to it don't shift.
  keys.push_back("DEVICE_1");
  items["DEVICE_1"] = std::move(entry);
  return list_of(std::move(keys), std::move(items));
}

Json input_list(const DeviceModel& m) {
  std::vector<std::string> keys;
  Json items = Json::object();
  for (const auto& in : m.inputs) {
    Json item = Json::object();
    item["control"] = Json{{"pp", {{"label", in.label}, {"isEnabled", in.enabled}}}};
    Json st = Json::object();
    st["sizeH"] = in.format.width;
    st["sizeV"] = in.format.height;
    st["rate"] = millihertz(in.format.rate);
    st["capability"] = capacity_class(in.format);
    // The enabled flag alone decides both validity and signal. A disabled input still reports its
    // format, with NO_SIGNAL beside it.
    st["isValid"] = in.enabled;
    st["signal"] = in.enabled ? "LOCKED" : "NO_SIGNAL";
    st["connector"] = in.connector;
    item["status"] = Json{{"pp", st}};
    item["adjustments"] = Json{{"pp", {{"brightness", 0}, {"contrast", 100}, {"saturation", 100}}}};
    item["freeze"] = Json{{"pp", {{"isFrozen", false}}}};
    keys.push_back(input_key(in.id));
    items[input_key(in.id)] = std::move(item);
  }
  return list_of(std::move(keys), std::move(items));
}

Json output_list(const DeviceModel& m) {
  std::vector<std::string> keys;
  Json items = Json::object();
  for (const auto& o : m.outputs) {
    // Computed once because it appears under both status and canvas, and the two must agree.
    const int cap = output_capability(o);
    Json item = Json::object();
    item["control"] = Json{{"pp", {{"label", o.label}}}};
    item["mapping"] = Json{{"pp", {{"isValid", o.active}}}};
    Json st = Json::object();
    st["isAvailable"] = o.active;
    st["sizeH"] = o.format.width;
    st["sizeV"] = o.format.height;
    st["rate"] = millihertz(o.format.rate);
    st["capability"] = cap;
    st["isRotationEnabled"] = o.rotation_enabled;
    st["group"] = o.group;
    item["status"] = Json{{"pp", st}};
    Json canvas = Json::object();
    // This is the same string that outputs_destined compares with a screen's key, so the output's
    // canvas and the screen's outputCount rest on one field.
    canvas["usedInScreenAux"] = o.destination;
    canvas["usedInRegion"] = o.region;
    canvas["capability"] = cap;
    canvas["canRotate"] = o.rotation_enabled;
    canvas["rotation"] = o.rotation;
    canvas["group"] = o.group;
    item["canvas"] = Json{{"status", {{"pp", canvas}}},
                          {"control", {{"pp", {{"posH", 0}, {"posV", 0}}}}}};
    item["adjustments"] = Json{{"pp", {{"gamma", 2.2}, {"blackLevel", 0}}}};
    keys.push_back(output_key(o.id));
    items[output_key(o.id)] = std::move(item);
  }
  return list_of(std::move(keys), std::move(items));
}

Json screen_list(const DeviceModel& m, bool aux) {
  const auto& list = aux ? m.aux_screens : m.screens;
  std::vector<std::string> keys;
  Json items = Json::object();
  for (const auto& s : list) {
    // The key is needed before the item is built, because the output count below is looked up by
    // it.
    const std::string key = aux ? aux_key(s.id) : screen_key(s.id);
    Json item = Json::object();
    item["control"] = Json{{"pp", {{"label", s.label}, {"isEnabled", s.enabled}}}};
    Json st = Json::object();
    st["isEnabled"] = s.enabled;
    st["outputCount"] = outputs_destined(m, key);
    st["mixingMode"] = s.mixing_mode;
    // Only the main screens list their regions; an auxiliary screen has no such member.
    if (!aux) st["regionValidity"] = regions_json(s.regions);
    item["status"] = Json{{"pp", st}};
    item["layerList"] = layer_list(s, !aux);
    item["transition"] = Json{{"pp", {{"durationMs", 500}, {"curve", "LINEAR"}}}};
    keys.push_back(key);
    items[key] = std::move(item);
  }
  return list_of(std::move(keys), std::move(items));
}

// Calls item_of once for each number from 1 to count, in rising order. The callbacks in
// build_filler draw random numbers, so this order is part of what makes the text repeatable. A
// count of zero or less gives an empty list. The result is text, so the large JSON tree is freed
// on return.
template <class F>
std::string generated_list(const char* prefix, int count, F&& item_of) {
  Json keys = Json::array();
  Json items = Json::object();
  for (int i = 1; i <= count; ++i) {
    const std::string key = std::string(prefix) + std::to_string(i);
    keys.push_back(key);
    items[key] = item_of(i);
  }
  Json list = Json::object();
  list["itemKeys"] = std::move(keys);
  list["items"] = std::move(items);
  return list.dump();
}

}  // namespace

std::string input_key(int id) { return "IN_" + std::to_string(id); }
std::string output_key(int id) { return "OUT_" + std::to_string(id); }
std::string screen_key(int id) { return "S" + std::to_string(id); }
std::string aux_key(int id) { return "A" + std::to_string(id); }
std::string layer_key(int id) { return "L" + std::to_string(id); }

// The list has the same five paths in the same order for every model. write_store tells them apart
// by path length: three parts for the device list, two for the rest.
std::vector<StoreSection> build_planner_sections(const DeviceModel& m) {
  std::vector<StoreSection> out;
  out.push_back({{"device", "system", "deviceList"}, device_list(m)});
  out.push_back({{"device", "inputList"}, input_list(m)});
  out.push_back({{"device", "outputList"}, output_list(m)});
  out.push_back({{"device", "screenList"}, screen_list(m, false)});
  out.push_back({{"device", "auxiliaryScreenList"}, screen_list(m, true)});
  return out;
}

FillerText build_filler(const DeviceModel& m) {
  // The three lists draw from this one generator in turn. Changing the number of draws in an
  // earlier list, or its size, changes the values in the later ones.
  Lcg rng(seed_of(m.name));
  // At least one processor is assumed, so a sample has a temperature even when the model has no
  // PROC card.
  const int procs = std::max<int>(1, static_cast<int>(std::count_if(
                                         m.cards.begin(), m.cards.end(),
                                         [](const Card& c) { return c.type == "PROC"; })));
  FillerText f;

  std::string samples = generated_list("T_", m.filler.telemetry_samples, [&](int i) {
    Json temps = Json::array();
    // Whole tenths are drawn and then divided: 0 to 150 gives 40.0 to 55.0.
    for (int p = 0; p < procs; ++p) temps.push_back(40.0 + rng.range(0, 150) / 10.0);
    Json fans = Json::array();
    for (int k = 0; k < 4; ++k) fans.push_back(rng.range(2400, 3600));
    Json pp = Json::object();
    // One second for each sample, in step with the sampleIntervalMs of 1000 written into the
    // telemetry header below.
    pp["time"] = iso_time(kEpoch + i);
    pp["procTemperature"] = std::move(temps);
    pp["fanSpeed"] = std::move(fans);
    pp["psuLoad"] = rng.range(300, 700) / 10.0;
    pp["networkRxKbps"] = rng.range(10, 900);
    pp["networkTxKbps"] = rng.range(10, 900);
    return Json{{"pp", pp}};
  });
  // The samples are already text, so the wrapper is text too. Its opening brace is closed by the
  // "}" at the end of the expression.
  f.telemetry = R"({"pp":{"sampleIntervalMs":1000,"sampleCount":)" +
                std::to_string(m.filler.telemetry_samples) + R"(},"sampleList":)" + samples + "}";

  static const std::array<const char*, 6> kModules = {"network", "genlock", "cards", "web", "fans", "storage"};
  static const std::array<const char*, 6> kMessages = {
      "Heartbeat from remote panel received",     "Reference signal locked",
      "Card firmware check completed",            "Web session refreshed",
      "Fan speed adjusted to ambient temperature", "Configuration snapshot saved"};
  f.log_entries = generated_list("LOG_", m.filler.log_entries, [&](int i) {
    // One index serves both tables, which keeps a message with its module: 1 gives "genlock" and
    // "Reference signal locked". The upper bound must stay at the tables' length minus one.
    const auto pick = static_cast<std::size_t>(rng.range(0, 5));
    Json pp = Json::object();
    pp["time"] = iso_time(kEpoch + i * 7);
    // One value in ten, the 0, makes a warning.
    pp["level"] = rng.range(0, 9) == 0 ? "WARNING" : "INFO";
    pp["module"] = kModules[pick];
    pp["text"] = kMessages[pick];
    return Json{{"pp", pp}};
  });

  f.preset_banks = generated_list("BANK_", m.filler.preset_banks, [&](int b) {
    Json presets = Json::object();
    Json keys = Json::array();
    // Each bank takes 32 looks * 8 layers * 5 values = 1280 draws. Braced lists are evaluated from
    // left to right, so the draws fall in a fixed order.
    for (int p = 1; p <= 32; ++p) {
      Json recall = Json::array();
      for (int k = 0; k < 8; ++k) {
        recall.push_back(Json{{"layer", k + 1},
                              {"opacity", rng.range(0, 100)},
                              {"posH", rng.range(0, 3840)},
                              {"posV", rng.range(0, 2160)},
                              {"sizeH", rng.range(320, 3840)},
                              {"sizeV", rng.range(180, 2160)}});
      }
      const std::string key = "P_" + std::to_string(p);
      keys.push_back(key);
      presets[key] = Json{{"pp", {{"label", "Bank " + std::to_string(b) + " look " + std::to_string(p)},
                                  {"recall", std::move(recall)}}}};
    }
    return Json{{"pp", {{"label", "Bank " + std::to_string(b)}}},
                {"lookList", {{"itemKeys", std::move(keys)}, {"items", std::move(presets)}}}};
  });
  return f;
}

std::string write_store(const std::vector<StoreSection>& sections, const FillerText& filler,
                        long long log_count) {
  std::string out;
  // The extra 64 KiB is room for the planner sections and the literals. It is only an estimate; a
  // larger store makes the string grow.
  out.reserve(filler.telemetry.size() + filler.log_entries.size() + filler.preset_banks.size() + (1 << 16));
  // After this line "device" and "system" are still open and the inner "pp" is closed, so every
  // later member can begin with a comma.
  out += R"({"device":{"system":{"pp":{"bootTime":")" + iso_time(kEpoch) + R"("})";
  for (const auto& s : sections) {
    // The device list sits inside `system`; every other section directly under `device`.
    if (s.path.size() == 3) {
      // The final brace closes "system". The text balances only if exactly one section has a path
      // of three parts.
      out += ",\"" + s.path.back() + "\":" + s.value.dump() + "}";
    }
  }
  // A second pass, because the two-part sections may be written only once "system" is closed. This
  // way their place in the vector relative to the device list doesn't matter.
  for (const auto& s : sections) {
    if (s.path.size() == 2) out += ",\"" + s.path.back() + "\":" + s.value.dump();
  }
  out += R"(,"telemetry":)";
  out += filler.telemetry;
  // The count is passed in apart from the entry text, so it can change without generating the
  // entries again.
  out += R"(,"logs":{"pp":{"count":)";
  out += std::to_string(log_count);
  out += R"(},"entryList":)";
  out += filler.log_entries;
  out += R"(},"presetBank":)";
  out += filler.preset_banks;
  // Closes "device" and the root; "logs" was closed just before "presetBank".
  out += "}}";
  return out;
}

}  // namespace tarnwick::sim
