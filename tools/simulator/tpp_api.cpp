/*
 * Answers read requests by splitting the path into segments and matching them one level at a time
 * against the model. tpp_get handles the system and input resources itself and passes both screen
 * families to screen_resource, which goes down through screen, layer and preset bus. Lists go
 * through wrap, single items are returned bare, and a path that matches nothing ends in a 404 with
 * an error text. The model is only read.
 */
#include "tpp_api.h"

#include <vector>

#include "request_path.h"

namespace tarnwick::sim {
namespace {


TppAnswer not_found(const std::string& what) { return {404, Json{{"error", what}}}; }

// The device wraps its lists the way the device file says: a bare array or an object member.
Json wrap(Json rows, const std::string& style) {
  // Any other style becomes the member name: three rows under "items" give
  // {"items":[...],"total":3}.
  if (style == "array") return rows;
  Json out = Json::object();
  out[style] = std::move(rows);
  // The rows have been moved by now, so the count must come from their new place in out.
  out["total"] = out[style].size();
  return out;
}

Json preset_body(const Preset& p, std::string_view bus) {
  Json body = Json::object();
  body["bus"] = std::string(bus);
  body["sourceType"] = p.source_type;
  // A missing source is written as an explicit null, so the key is present in every preset body.
  body["sourceId"] = p.source_id ? Json(*p.source_id) : Json(nullptr);
  body["status"] = p.status;
  return body;
}

Json screen_rows(const std::vector<Screen>& list) {
  Json rows = Json::array();
  for (const auto& s : list) {
    rows.push_back(Json{{"id", s.id}, {"isEnabled", s.enabled}, {"label", s.label}});
  }
  return rows;
}

TppAnswer screen_resource(const DeviceModel& m, const std::vector<std::string_view>& parts,
                          bool aux) {
  const auto& list = aux ? m.aux_screens : m.screens;
  const char* kind = aux ? "Aux screen" : "Screen";
  if (parts.size() == 1) return {200, wrap(screen_rows(list), m.list_wrap)};
  const auto id = parse_id(parts[1]);
  // An id that does not parse gets the same 404 as one that matches no screen.
  const Screen* screen = id ? find_screen(list, *id) : nullptr;
  if (!screen) return not_found(std::string(kind) + " " + std::string(parts[1]) + " does not exist.");
  // Building a one-row list and taking its first element keeps the single screen identical to its
  // list entry.
  if (parts.size() == 2) return {200, screen_rows({*screen})[0]};
  if (parts[2] != "layers") return not_found("Unknown resource.");
  if (parts.size() == 3) {
    Json rows = Json::array();
    for (const auto& l : screen->layers) {
      Json row = Json::object();
      row["id"] = l.id;
      row["capacity"] = l.capacity;
      if (!aux) row["canUseMask"] = l.can_use_mask;
      rows.push_back(std::move(row));
    }
    return {200, wrap(std::move(rows), m.layer_list_wrap)};
  }
  const auto layer_id = parse_id(parts[3]);
  const Layer* layer = nullptr;
  for (const auto& l : screen->layers) {
    if (layer_id && l.id == *layer_id) layer = &l;
  }
  if (!layer) return not_found("Layer " + std::string(parts[3]) + " does not exist.");
  // The length test comes first because parts[5] is read next; a path ending at the layer or at
  // "presets" is a 404.
  if (parts.size() < 6 || parts[4] != "presets") return not_found("Unknown resource.");
  const std::string_view bus = parts[5];
  if (bus != "program" && bus != "preview") return not_found("Unknown bus " + std::string(bus) + ".");
  const Preset& preset = bus == "program" ? layer->program : layer->preview;
  if (parts.size() == 6) return {200, preset_body(preset, bus)};
  // Only auxiliary screens accept the trailing "source", and it returns the same body as the bus
  // itself.
  if (aux && parts.size() == 7 && parts[6] == "source") return {200, preset_body(preset, bus)};
  return not_found("Unknown resource.");
}

}  // namespace

TppAnswer tpp_get(const DeviceModel& m, std::string_view path) {
  const auto parts = split_path(path);
  // An empty path has to leave here, since the tests below read parts[0].
  if (parts.empty()) return not_found("Unknown resource.");
  if (parts.size() == 1 && parts[0] == "system") {
    Json body = Json::object();
    body["type"] = m.system_type;
    body["label"] = m.label;
    body["serialNumber"] = m.serial_number;
    body["firmwareVersion"] = m.firmware;
    return {200, body};
  }
  if (parts.size() == 1 && parts[0] == "inputs") {
    Json rows = Json::array();
    for (const auto& in : m.inputs) {
      rows.push_back(Json{{"id", in.id},
                          {"isEnabled", in.enabled},
                          {"capacity", capacity_class(in.format)},
                          {"label", in.label},
                          {"connector", in.connector}});
    }
    return {200, wrap(std::move(rows), m.list_wrap)};
  }
  if (parts[0] == "screens") return screen_resource(m, parts, false);
  if (parts[0] == "auxiliary-screens") return screen_resource(m, parts, true);
  return not_found("Unknown resource.");
}

}  // namespace tarnwick::sim
