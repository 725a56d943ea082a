/*
 * Turns a control path and a JSON body into either a changed device model or a refusal with a
 * status and a text. apply_control splits the path and picks a handler by the number and text of
 * its segments. The handlers for layers, destinations and formats look up the item in their own
 * copy of the model, edit it there through a pointer, and hand the copy to finish for the final
 * check. Returning early therefore simply drops the copy and leaves the caller's model as it was.
 * Loading a device ignores the current model and returns the one read from the file.
 */
#include "control.h"

#include <vector>

#include "request_path.h"

namespace tarnwick::sim {
namespace {

ControlOutcome refused(unsigned status, std::string error) { return {status, std::move(error), std::nullopt}; }

// Control requests name existing items only, so an id of 0 is refused too.
std::optional<int> parse_item_id(std::string_view text) {
  const auto id = parse_id(text);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// Handlers check the shape of the body, while references between items are checked here. A
// destination "S9" is accepted as text by change_destination, then refused here with 400 if there
// is no screen 9.
ControlOutcome finish(DeviceModel next) {
  if (auto r = validate_device(next); !r) return refused(400, r.error());
  return {200, "", std::move(next)};
}

ControlOutcome change_layers(const DeviceModel& current, const std::vector<std::string_view>& parts,
                             const Json& body, bool aux) {
  DeviceModel next = current;
  auto& list = aux ? next.aux_screens : next.screens;
  const auto id = parse_item_id(parts[1]);
  Screen* screen = id ? find_screen(list, *id) : nullptr;
  if (!screen) return refused(404, std::string(aux ? "Aux screen " : "Screen ") + std::string(parts[1]) + " does not exist.");
  if (!body.is_object()) return refused(400, "The request body must be a JSON object.");

  // Three segments replace the whole list. Each entry starts from a default Layer, so nothing of
  // the old layers survives. The id is the position plus one unless the entry gives its own:
  // [{"id": 2}, {}] yields 2 and 2, which finish refuses as a duplicate.
  if (parts.size() == 3) {
    auto layers = body.find("layers");
    if (layers == body.end() || !layers->is_array()) return refused(400, "The body needs a list \"layers\".");
    std::vector<Layer> replaced;
    for (std::size_t i = 0; i < layers->size(); ++i) {
      Layer layer;
      layer.id = static_cast<int>(i) + 1;
      if (auto r = merge_layer(layer, (*layers)[i], "layers[" + std::to_string(i) + "]"); !r) {
        return refused(400, r.error());
      }
      replaced.push_back(std::move(layer));
    }
    screen->layers = std::move(replaced);
    return finish(std::move(next));
  }

  const auto layer_id = parse_item_id(parts[3]);
  if (!layer_id || parts.size() != 4) return refused(404, "Unknown control request.");
  Layer* layer = nullptr;
  for (auto& l : screen->layers) {
    if (l.id == *layer_id) layer = &l;
  }
  // An id the screen does not have yet adds a layer with default values. The pointer is taken
  // after push_back, because growing the vector may move its elements.
  if (!layer) {
    screen->layers.push_back(Layer{});
    layer = &screen->layers.back();
    layer->id = *layer_id;
  }
  // merge_layer would take an "id" from the body and renumber the layer, so it is refused before
  // the merge.
  if (body.contains("id")) return refused(400, "A layer's id is given by the path.");
  if (auto r = merge_layer(*layer, body, "layer"); !r) return refused(400, r.error());
  return finish(std::move(next));
}

ControlOutcome change_destination(const DeviceModel& current, std::string_view id_text, const Json& body) {
  DeviceModel next = current;
  const auto id = parse_item_id(id_text);
  Output* output = nullptr;
  // An id that does not parse matches nothing and ends in the same 404 as an unknown one.
  for (auto& o : next.outputs) {
    if (id && o.id == *id) output = &o;
  }
  if (!output) return refused(404, "Output " + std::string(id_text) + " does not exist.");
  if (!body.is_object() || !body.contains("destination")) {
    return refused(400, "The body needs \"destination\": \"S1\", \"A1\" or null.");
  }
  const Json& d = body["destination"];
  // Unassigning drops the region too, whereas a new destination keeps the old region unless the
  // body names another. "region" is read afterwards, so it takes effect in either case.
  if (d.is_null()) {
    output->destination.clear();
    output->region.clear();
  } else if (d.is_string()) {
    output->destination = d.get<std::string>();
  } else {
    return refused(400, "\"destination\" must be a text such as \"S1\" or \"A1\", or null.");
  }
  if (auto r = body.find("region"); r != body.end()) {
    if (r->is_null()) {
      output->region.clear();
    } else if (r->is_string()) {
      output->region = r->get<std::string>();
    } else if (r->is_number_integer()) {
      output->region = std::to_string(r->get<long long>());
    } else {
      return refused(400, "\"region\" must be a region number.");
    }
  }
  return finish(std::move(next));
}

ControlOutcome change_format(const DeviceModel& current, std::string_view id_text, const Json& body) {
  DeviceModel next = current;
  const auto id = parse_item_id(id_text);
  Input* input = nullptr;
  for (auto& in : next.inputs) {
    if (id && in.id == *id) input = &in;
  }
  if (!input) return refused(404, "Input " + std::string(id_text) + " does not exist.");
  if (!body.is_object()) return refused(400, "The body must give width, height and rate.");
  // parse_format fills gaps with the defaults of Format, so the current values are put in first
  // and the body laid over them. {"rate": 50} on a 3840 × 2160 input keeps that raster.
  Json merged = Json{{"width", input->format.width}, {"height", input->format.height}, {"rate", input->format.rate}};
  for (const auto& [k, v] : body.items()) merged[k] = v;
  auto format = parse_format(merged, "format");
  if (!format) return refused(400, format.error());
  input->format = *format;
  return finish(std::move(next));
}

ControlOutcome load_device(const Json& body, const std::string& devices_dir) {
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return refused(400, "The body needs \"name\": the name of a bundled device file.");
  }
  const std::string name = body["name"].get<std::string>();
  // Must come before the path is built: without '/' and '.', the name can add just one file name
  // below devices_dir.
  if (!valid_device_name(name)) return refused(400, "A device name has letters, digits, '-' and '_' only.");
  auto model = load_device_file(devices_dir + "/" + name + ".json");
  if (!model) return refused(404, "No usable device file named " + name + ".");
  // No call to finish is needed, since parse_device has already run validate_device on this model.
  return {200, "", std::move(*model)};
}

}  // namespace

bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ControlOutcome apply_control(const DeviceModel& current, std::string_view path, const Json& body,
                             const std::string& devices_dir) {
  const auto parts = split_path(path);
  // The segment count is tested before any segment is read. The handlers rely on this when they
  // index parts[1] and parts[3] without checking.
  if (parts.size() == 1 && parts[0] == "device") return load_device(body, devices_dir);
  if ((parts.size() == 3 || parts.size() == 4) && parts[2] == "layers") {
    if (parts[0] == "screens") return change_layers(current, parts, body, false);
    if (parts[0] == "auxiliary-screens") return change_layers(current, parts, body, true);
  }
  if (parts.size() == 3 && parts[0] == "outputs" && parts[2] == "destination") {
    return change_destination(current, parts[1], body);
  }
  if (parts.size() == 3 && parts[0] == "inputs" && parts[2] == "format") {
    return change_format(current, parts[1], body);
  }
  return refused(404, "Unknown control request.");
}

}  // namespace tarnwick::sim
