/*
 * Reads a JSON device description into a DeviceModel, merges partial changes into layers and
 * presets, and works out capacity classes. load_device_file parses the text and passes it to
 * parse_device, which builds each list through a parser per item type and small typed getters. The
 * first error stops the work and travels up as a Result, with a location such as
 * "screens[0].layers[1].capacity". Types and ranges are checked while reading, but references
 * between items wait for validate_device, when all lists are in place. The merge functions serve
 * both file loading and later control requests: the former starts from default values, the latter
 * may start from existing ones.
 */
#include "device_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tarnwick::sim {
namespace {

constexpr double kPix1 = 2048.0 * 1080.0;
constexpr double kPix2 = 4096.0 * 2160.0;
constexpr double kPix4 = 8192.0 * 4320.0;

// Serves both pixel counts and pixel rates, depending on the unit. The limits are inclusive and
// grow by four: up to 1, 4 and 16 units give class 1, 2 and 4, and anything larger gives 0. With
// kPix1 = 2,211,840 as the unit, 1920 × 1080 = 2,073,600 is class 1 and 3840 × 2160 = 8,294,400 is
// class 2.
int class_of(double value, double unit) {
  if (value <= unit * 1) return 1;
  if (value <= unit * 4) return 2;  // 4096 × 2160 is four 2048 × 1080 rasters
  if (value <= unit * 16) return 4;
  return 0;
}

Error bad(const std::string& where, const std::string& what) { return fail(where + " " + what); }

// The getters share one contract: a missing key and an explicit null both give the fallback, while
// a value of the wrong type is an error and is never converted.
Result<std::string> get_string(const Json& j, const char* key, const std::string& where,
                               std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) return bad(where + "." + key, "must be a string");
  return it->get<std::string>();
}

Result<bool> get_bool(const Json& j, const char* key, const std::string& where, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return bad(where + "." + key, "must be true or false");
  return it->get<bool>();
}

// Both bounds are inclusive and apply to a value that is present; the fallback is returned
// unchecked. Callers use this to pass 0 as a mark for "absent" although the lowest allowed id is
// 1.
Result<int> get_int(const Json& j, const char* key, const std::string& where, int fallback, int lo,
                    int hi) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) return bad(where + "." + key, "must be a whole number");
  // Compared as long long, so a number too large for int is refused instead of being cut down into
  // the range.
  const auto v = it->get<long long>();
  if (v < lo || v > hi) {
    return bad(where + "." + key, "must lie between " + std::to_string(lo) + " and " +
                                      std::to_string(hi));
  }
  return static_cast<int>(v);
}

// Whole numbers are turned into text, so [1, "2"] becomes "1" and "2". One entry of another type
// rejects the whole list.
Result<std::vector<std::string>> get_regions(const Json& j, const char* key,
                                             const std::string& where) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return bad(where + "." + key, "must be a list of region numbers");
  for (const auto& r : *it) {
    if (r.is_string()) {
      out.push_back(r.get<std::string>());
    } else if (r.is_number_integer()) {
      out.push_back(std::to_string(r.get<long long>()));
    } else {
      return bad(where + "." + key, "must be a list of region numbers");
    }
  }
  return out;
}

// Null passes on purpose: merge_preset takes it as a request to reset the preset.
bool is_object_or_absent(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || it->is_object();
}

Result<Input> parse_input(const Json& j, const std::string& where) {
  if (!j.is_object()) return bad(where, "must be an object");
  Input in;
  auto id = get_int(j, "id", where, 0, 1, 9999);
  if (!id) return Error{id.error()};
  // An explicit 0 has already failed the range check, so 0 here means the id was missing or null.
  if (*id == 0) return bad(where, "needs an id");
  in.id = *id;
  auto label = get_string(j, "label", where, "");
  auto connector = get_string(j, "connector", where, "SDI");
  auto enabled = get_bool(j, "enabled", where, true);
  if (!label) return Error{label.error()};
  if (!connector) return Error{connector.error()};
  if (!enabled) return Error{enabled.error()};
  in.label = *label;
  in.connector = *connector;
  in.enabled = *enabled;
  // Without the key the default format stays. An explicit null is an error here, unlike for the
  // simple fields, because parse_format accepts nothing but an object.
  if (j.contains("format")) {
    auto f = parse_format(j["format"], where + ".format");
    if (!f) return Error{f.error()};
    in.format = *f;
  }
  return in;
}

Result<Output> parse_output(const Json& j, const std::string& where) {
  if (!j.is_object()) return bad(where, "must be an object");
  Output o;
  auto id = get_int(j, "id", where, 0, 1, 9999);
  if (!id) return Error{id.error()};
  if (*id == 0) return bad(where, "needs an id");
  o.id = *id;
  auto label = get_string(j, "label", where, "");
  auto destination = get_string(j, "destination", where, "");
  auto region = get_string(j, "region", where, "");
  auto rotation = get_string(j, "rotation", where, "NONE");
  auto group = get_string(j, "group", where, "1X1");
  auto rotation_enabled = get_bool(j, "rotationEnabled", where, false);
  auto active = get_bool(j, "active", where, true);
  auto capability = get_int(j, "capability", where, 0, 0, 4);
  // The values may be read only from successful results, so every result is tested before the
  // first assignment below.
  for (const Result<std::string>* r : {&label, &destination, &region, &rotation, &group}) {
    if (!*r) return Error{r->error()};
  }
  if (!rotation_enabled) return Error{rotation_enabled.error()};
  if (!active) return Error{active.error()};
  if (!capability) return Error{capability.error()};
  o.label = *label;
  o.destination = *destination;
  o.region = *region;
  o.rotation = *rotation;
  o.group = *group;
  o.rotation_enabled = *rotation_enabled;
  o.active = *active;
  // 0 or a missing value leaves the optional empty, and output_capability then goes by the format.
  // The range 0 to 4 lets 3 through, so it is refused separately.
  if (*capability != 0) {
    if (*capability == 3) return bad(where + ".capability", "must be 1, 2 or 4");
    o.capability = *capability;
  }
  if (j.contains("format")) {
    auto f = parse_format(j["format"], where + ".format");
    if (!f) return Error{f.error()};
    o.format = *f;
  }
  return o;
}

// `aux` changes nothing but the default mixing mode, SPLIT instead of MIXING; both kinds of screen
// share the rest of the rules.
Result<Screen> parse_screen(const Json& j, const std::string& where, bool aux) {
  if (!j.is_object()) return bad(where, "must be an object");
  Screen s;
  auto id = get_int(j, "id", where, 0, 1, 999);
  if (!id) return Error{id.error()};
  if (*id == 0) return bad(where, "needs an id");
  s.id = *id;
  auto label = get_string(j, "label", where, "");
  auto mixing_mode = get_string(j, "mixingMode", where, aux ? "SPLIT" : "MIXING");
  auto enabled = get_bool(j, "enabled", where, true);
  auto regions = get_regions(j, "regions", where);
  if (!label) return Error{label.error()};
  if (!mixing_mode) return Error{mixing_mode.error()};
  if (!enabled) return Error{enabled.error()};
  if (!regions) return Error{regions.error()};
  s.label = *label;
  s.mixing_mode = *mixing_mode;
  s.enabled = *enabled;
  s.regions = *regions;
  auto layers = j.find("layers");
  if (layers != j.end() && !layers->is_null()) {
    if (!layers->is_array()) return bad(where + ".layers", "must be a list");
    for (std::size_t i = 0; i < layers->size(); ++i) {
      const std::string lw = where + ".layers[" + std::to_string(i) + "]";
      const Json& lj = (*layers)[i];
      if (!lj.is_object()) return bad(lw, "must be an object");
      Layer layer;
      // The position plus one is the fallback id, which merge_layer replaces if the entry has its
      // own. Ids that clash as a result are found later by validate_device.
      layer.id = static_cast<int>(i) + 1;
      if (auto r = merge_layer(layer, lj, lw); !r) return Error{r.error()};
      s.layers.push_back(std::move(layer));
    }
  }
  return s;
}

// T appears in no parameter and must be named by the caller. `parse_one` gets the element and its
// location, for example "inputs[2]" for the third input, so that its errors point at the right
// entry. A missing list is the same as an empty one.
template <class T, class F>
Result<std::vector<T>> parse_list(const Json& doc, const char* key, F parse_one) {
  std::vector<T> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return bad(key, "must be a list");
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto item = parse_one((*it)[i], std::string(key) + "[" + std::to_string(i) + "]");
    if (!item) return Error{item.error()};
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<Card>> parse_cards(const Json& doc) {
  std::vector<Card> cards;
  auto it = doc.find("cards");
  if (it == doc.end() || it->is_null()) return cards;
  if (!it->is_object()) return bad("cards", "must map PROC, IN and OUT to card counts");
  for (const char* type : {"PROC", "IN", "OUT"}) {
    auto n = get_int(*it, type, "cards", 0, 0, 16);
    if (!n) return Error{n.error()};
    // Counts become numbered keys: {"IN": 2} gives IN_1 and IN_2, both with the default flags of
    // Card.
    for (int i = 1; i <= *n; ++i) cards.push_back({std::string(type) + "_" + std::to_string(i), type});
  }
  // These cards are added to the counted ones and do not replace them. With "IN": 2, an entry here
  // needs a key such as IN_3, because IN_1 would fail the duplicate check in validate_device.
  // Without "cards" the function has returned before this point.
  auto off = doc.find("offlineCards");
  if (off != doc.end() && !off->is_null()) {
    if (!off->is_array()) return bad("offlineCards", "must be a list");
    for (std::size_t i = 0; i < off->size(); ++i) {
      const Json& cj = (*off)[i];
      const std::string w = "offlineCards[" + std::to_string(i) + "]";
      if (!cj.is_object()) return bad(w, "must be an object");
      Card c;
      auto key = get_string(cj, "key", w, "");
      auto type = get_string(cj, "type", w, "");
      auto available = get_bool(cj, "isAvailable", w, true);
      auto plugged = get_bool(cj, "isPlugged", w, true);
      auto enabled = get_bool(cj, "isEnabled", w, true);
      if (!key) return Error{key.error()};
      if (!type) return Error{type.error()};
      if (!available) return Error{available.error()};
      if (!plugged) return Error{plugged.error()};
      if (!enabled) return Error{enabled.error()};
      if (key->empty() || type->empty()) return bad(w, "needs a key and a type");
      c.key = *key;
      c.type = *type;
      c.available = *available;
      c.plugged = *plugged;
      c.enabled = *enabled;
      cards.push_back(c);
    }
  }
  return cards;
}

bool valid_wrap(const std::string& w) {
  return w == "array" || w == "content" || w == "items" || w == "data";
}

// The whole text must match, so "s1" and "S1 " are refused. The letter picks the list: "A2" looks
// for id 2 among the Aux screens even if a screen 2 exists.
bool valid_reference(const std::string& ref, const DeviceModel& m) {
  static const std::regex pattern("([SA])([0-9]+)");
  std::smatch match;
  if (!std::regex_match(ref, match, pattern)) return false;
  const int id = std::stoi(match[2].str());
  return match[1] == "S" ? find_screen(m.screens, id) != nullptr
                         : find_screen(m.aux_screens, id) != nullptr;
}

// Checks only sources that refer to another item and carry an id. A missing id is no error here,
// since merge_preset demands one just for a source that is on. Sources of type screen are looked
// up among the screens, not the Aux screens.
Result<void> validate_preset(const Preset& p, const DeviceModel& m, const std::string& where) {
  if (p.source_type == "input" && p.source_id) {
    const bool found = std::any_of(m.inputs.begin(), m.inputs.end(),
                                   [&](const Input& in) { return in.id == *p.source_id; });
    if (!found) return bad(where, "names input " + std::to_string(*p.source_id) + ", which does not exist");
  }
  if (p.source_type == "screen" && p.source_id && !find_screen(m.screens, *p.source_id)) {
    return bad(where, "names screen " + std::to_string(*p.source_id) + ", which does not exist");
  }
  return {};
}

// Works for any type with an int `id` and stops at the first repeat, which insert reports by
// returning false in `second`.
template <class T>
Result<void> unique_ids(const std::vector<T>& items, const std::string& what) {
  std::set<int> seen;
  for (const auto& item : items) {
    if (!seen.insert(item.id).second) return fail(what + " id " + std::to_string(item.id) + " is used twice");
  }
  return {};
}

}  // namespace

// Takes the higher of the raster class and the pixel rate class, so a small but fast format can
// move up. 1920 × 1080 at 60 is class 1 on both counts. At 120 the raster is still class 1, but
// 248,832,000 pixels per second exceed the unit of 132,710,400, which makes it class 2.
int capacity_class(const Format& f) {
  // Written as !(rate > 0) so that a NaN is caught as well.
  if (f.width <= 0 || f.height <= 0 || !(f.rate > 0)) return 0;
  // Converting one factor first makes the product a double, so large sizes cannot overflow int.
  const double px = static_cast<double>(f.width) * f.height;
  const int raster = class_of(px, kPix1);
  const int rate = class_of(px * f.rate, kPix1 * 60.0);
  // Must come before the maximum, which would otherwise hide a 0 behind the other class.
  if (raster == 0 || rate == 0) return 0;
  // Ties the factors 4 and 16 in class_of to the actual rasters, so that changing one of the
  // constants alone stops the build.
  static_assert(kPix2 == kPix1 * 4 && kPix4 == kPix1 * 16);
  return std::max(raster, rate);
}

int output_capability(const Output& o) { return o.capability ? *o.capability : capacity_class(o.format); }

// Missing members take the defaults of Format, 1920 × 1080 at 60, not the values of an existing
// item. A caller that wants a partial change has to put the current values into `j` first.
Result<Format> parse_format(const Json& j, const std::string& where) {
  if (!j.is_object()) return bad(where, "must be an object with width, height and rate");
  Format f;
  auto w = get_int(j, "width", where, f.width, 1, 16384);
  auto h = get_int(j, "height", where, f.height, 1, 16384);
  if (!w) return Error{w.error()};
  if (!h) return Error{h.error()};
  f.width = *w;
  f.height = *h;
  if (auto it = j.find("rate"); it != j.end() && !it->is_null()) {
    if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 1000) {
      return bad(where + ".rate", "must be a frame rate above 0");
    }
    f.rate = it->get<double>();
  }
  return f;
}

// Fields are assigned as soon as they pass, so after an error `p` may be partly changed.
// merge_layer copes with this by handing in the presets of a copy.
Result<void> merge_preset(Preset& p, const Json& j, const std::string& where) {
  static const std::set<std::string> kTypes = {"input", "screen", "image", "color",
                                               "timer", "clock", "none"};
  static const std::set<std::string> kStatus = {"on", "off", "disabled", "none"};
  if (j.is_null()) {
    p = Preset{};
    return {};
  }
  if (!j.is_object()) return bad(where, "must be an object");
  // Remembered because naming a type also affects the id and status below, while a change without
  // one leaves both alone unless they are given.
  const bool had_type = j.contains("sourceType");
  auto type = get_string(j, "sourceType", where, p.source_type);
  if (!type) return Error{type.error()};
  if (!kTypes.count(*type)) return bad(where + ".sourceType", "must be one of input, screen, image, color, timer, clock or none");
  p.source_type = *type;
  // A given id wins, and null removes it. Whether the item exists is not known here;
  // validate_preset looks it up once the whole device is available.
  if (auto it = j.find("sourceId"); it != j.end()) {
    if (it->is_null()) {
      p.source_id.reset();
    } else if (it->is_number_integer() && it->get<long long>() >= 0 && it->get<long long>() <= 9999) {
      p.source_id = static_cast<int>(it->get<long long>());
    } else {
      return bad(where + ".sourceId", "must be a whole number");
    }
  } else if (had_type && (p.source_type != "input" && p.source_type != "screen")) {
    // Drops an id that no longer means anything: going from input 3 to "color" clears the 3. Going
    // from input to screen without a sourceId keeps it.
    p.source_id.reset();
  }
  // A named source is live unless the file says otherwise.
  auto status = get_string(j, "status", where, had_type ? (p.source_type == "none" ? "none" : "on") : p.status);
  if (!status) return Error{status.error()};
  if (!kStatus.count(*status)) return bad(where + ".status", "must be on, off, disabled or none");
  p.status = *status;
  // An input or screen that is on must say which one. With the status "off" the id may be left
  // out.
  if ((p.source_type == "input" || p.source_type == "screen") && !p.source_id && p.status == "on") {
    return bad(where, "needs a sourceId for a source of type " + p.source_type);
  }
  return {};
}

// The current values serve as fallbacks, so members that are absent keep what the layer had. This
// includes the id, which a given "id" replaces.
Result<void> merge_layer(Layer& layer, const Json& j, const std::string& where) {
  if (!j.is_object()) return bad(where, "must be an object");
  auto id = get_int(j, "id", where, layer.id, 1, 99);
  auto capacity = get_int(j, "capacity", where, layer.capacity, 0, 4);
  auto mask = get_bool(j, "canUseMask", where, layer.can_use_mask);
  auto mixing = get_bool(j, "mixing", where, layer.mixing);
  if (!id) return Error{id.error()};
  if (!capacity) return Error{capacity.error()};
  if (*capacity == 3) return bad(where + ".capacity", "must be 0, 1, 2 or 4");
  if (!mask) return Error{mask.error()};
  if (!mixing) return Error{mixing.error()};
  if (!is_object_or_absent(j, "program") || !is_object_or_absent(j, "preview")) {
    return bad(where, "presets must be objects");
  }
  // Changes go into a copy that is assigned at the end, so any error leaves the caller's layer as
  // it was.
  Layer next = layer;
  next.id = *id;
  next.capacity = *capacity;
  next.can_use_mask = *mask;
  next.mixing = *mixing;
  // Tested with contains because null and absent differ here: null empties the list, which stands
  // for the whole screen, and a missing key keeps the old regions.
  if (j.contains("regions")) {
    auto regions = get_regions(j, "regions", where);
    if (!regions) return Error{regions.error()};
    next.regions = *regions;
  }
  if (j.contains("program")) {
    if (auto r = merge_preset(next.program, j["program"], where + ".program"); !r) return r;
  }
  if (j.contains("preview")) {
    if (auto r = merge_preset(next.preview, j["preview"], where + ".preview"); !r) return r;
  }
  layer = std::move(next);
  return {};
}

const Screen* find_screen(const std::vector<Screen>& list, int id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Screen& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Lets callers edit the screen in place. The pointer refers into the vector and is lost when the
// list grows or is reassigned.
Screen* find_screen(std::vector<Screen>& list, int id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Screen& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

Result<DeviceModel> parse_device(const Json& doc, std::string name) {
  if (!doc.is_object()) return fail("a device file must hold one JSON object");
  DeviceModel m;
  m.name = std::move(name);
  // Pairs each key with the member it fills. The member's current value is passed as the fallback,
  // so the defaults stay in DeviceModel alone.
  struct Field {
    const char* key;
    std::string* target;
  } strings[] = {{"description", &m.description}, {"systemType", &m.system_type},
                 {"dev", &m.dev},                 {"label", &m.label},
                 {"serialNumber", &m.serial_number}, {"firmware", &m.firmware},
                 {"listWrap", &m.list_wrap},      {"layerListWrap", &m.layer_list_wrap}};
  for (auto& f : strings) {
    auto v = get_string(doc, f.key, "device", *f.target);
    if (!v) return Error{v.error()};
    *f.target = *v;
  }
  if (!valid_wrap(m.list_wrap) || !valid_wrap(m.layer_list_wrap)) {
    return fail("listWrap and layerListWrap must be array, content, items or data");
  }
  auto debug_entry = get_bool(doc, "debugEntry", "device", false);
  if (!debug_entry) return Error{debug_entry.error()};
  m.debug_entry = *debug_entry;

  auto cards = parse_cards(doc);
  if (!cards) return Error{cards.error()};
  m.cards = std::move(*cards);
  auto inputs = parse_list<Input>(doc, "inputs", parse_input);
  if (!inputs) return Error{inputs.error()};
  m.inputs = std::move(*inputs);
  auto outputs = parse_list<Output>(doc, "outputs", parse_output);
  if (!outputs) return Error{outputs.error()};
  m.outputs = std::move(*outputs);
  // The lambdas fix the `aux` flag, since parse_list passes just the element and its location.
  auto screens = parse_list<Screen>(doc, "screens", [](const Json& j, const std::string& w) {
    return parse_screen(j, w, false);
  });
  if (!screens) return Error{screens.error()};
  m.screens = std::move(*screens);
  auto aux = parse_list<Screen>(doc, "auxScreens", [](const Json& j, const std::string& w) {
    return parse_screen(j, w, true);
  });
  if (!aux) return Error{aux.error()};
  m.aux_screens = std::move(*aux);

  if (auto it = doc.find("filler"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("filler must be an object");
    auto t = get_int(*it, "telemetrySamples", "filler", 0, 0, 1'000'000);
    auto l = get_int(*it, "logEntries", "filler", 0, 0, 1'000'000);
    auto p = get_int(*it, "presetBanks", "filler", 0, 0, 10'000);
    if (!t) return Error{t.error()};
    if (!l) return Error{l.error()};
    if (!p) return Error{p.error()};
    m.filler = {*t, *l, *p};
  }
  // Has to be last: an output is read before the screens, so a destination such as "A1" cannot be
  // resolved until both screen lists are filled.
  if (auto r = validate_device(m); !r) return Error{r.error()};
  return m;
}

// Runs after a file is parsed and again after each control change to layers, a destination or a
// format. Unique ids are checked first, so that the later lookups by id have a single answer.
// Screens and Aux screens are numbered separately: S1 and A1 may both exist.
Result<void> validate_device(const DeviceModel& m) {
  if (auto r = unique_ids(m.inputs, "input"); !r) return r;
  if (auto r = unique_ids(m.outputs, "output"); !r) return r;
  if (auto r = unique_ids(m.screens, "screen"); !r) return r;
  if (auto r = unique_ids(m.aux_screens, "Aux screen"); !r) return r;
  std::set<std::string> card_keys;
  for (const auto& c : m.cards) {
    if (!card_keys.insert(c.key).second) return fail("card " + c.key + " is listed twice");
  }
  for (const auto& o : m.outputs) {
    const std::string where = "output " + std::to_string(o.id);
    // An empty destination means the output is not assigned and needs no lookup.
    if (!o.destination.empty() && !valid_reference(o.destination, m)) {
      return bad(where, "has the destination " + o.destination + ", which names no screen or Aux screen");
    }
  }
  // Layer ids need to be unique only within their screen. The sources are looked up in the whole
  // device, so removing an input that a layer still shows makes the model invalid.
  auto check_screens = [&](const std::vector<Screen>& list, const char* kind) -> Result<void> {
    for (const auto& s : list) {
      const std::string where = std::string(kind) + " " + std::to_string(s.id);
      if (auto r = unique_ids(s.layers, where + " layer"); !r) return r;
      for (const auto& l : s.layers) {
        const std::string lw = where + " layer " + std::to_string(l.id);
        if (auto r = validate_preset(l.program, m, lw + " program"); !r) return r;
        if (auto r = validate_preset(l.preview, m, lw + " preview"); !r) return r;
      }
    }
    return {};
  };
  if (auto r = check_screens(m.screens, "screen"); !r) return r;
  return check_screens(m.aux_screens, "Aux screen");
}

Result<DeviceModel> load_device_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the device file " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With the last argument false, a syntax error gives a discarded value instead of an exception,
  // and the next line turns that into an ordinary error.
  Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return fail("the device file " + path + " is not valid JSON");
  std::string name = path;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // "devices/wall.json" becomes "wall". The length test keeps a file called just ".json" from
  // ending up with an empty name.
  if (name.size() > 5 && name.ends_with(".json")) name.resize(name.size() - 5);
  auto model = parse_device(doc, name);
  if (!model) return fail(path + ": " + model.error());
  return model;
}

}  // namespace tarnwick::sim
