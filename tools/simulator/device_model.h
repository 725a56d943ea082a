#pragma once
// The simulated device as plain data. A device file (JSON, tools/simulator/devices/) is read into
// this model; the REST answers and the device store are both derived from it, so they always agree.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarnwick::sim {

using Json = nlohmann::ordered_json;

struct Format {
  int width = 1920;
  int height = 1080;
  double rate = 60.0;  // frames per second
};

// What a layer shows on one bus. `source_type` is one of input, screen, image, color, timer, clock
// or none; `status` is "on" for a live source, else "off", "disabled" or "none".
struct Preset {
  std::string source_type = "none";
  std::optional<int> source_id;
  std::string status = "none";
};

struct Layer {
  int id = 0;
  int capacity = 1;  // 0 (unused layer), 1, 2 or 4
  bool can_use_mask = false;
  bool mixing = false;
  std::vector<std::string> regions;  // region numbers as text; empty: the whole screen
  Preset program;
  Preset preview;
};

struct Input {
  int id = 0;
  std::string label;
  Format format;
  bool enabled = true;
  std::string connector = "SDI";
};

struct Output {
  int id = 0;
  std::string label;
  Format format;
  std::optional<int> capability;  // overrides the class of the format
  std::string destination;        // "S{n}", "A{n}" or "" (not assigned)
  std::string region;             // region number as text, or ""
  bool rotation_enabled = false;
  std::string rotation = "NONE";
  std::string group = "1X1";
  bool active = true;  // a valid mapping; inactive outputs are not offered as plugs
};

// A Program Screen or an Aux screen.
struct Screen {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string mixing_mode = "MIXING";
  std::vector<std::string> regions;  // the screen's valid regions, as text
  std::vector<Layer> layers;
};

struct Card {
  std::string key;   // PROC_1, IN_1, OUT_1, ...
  std::string type;  // PROC, IN, OUT
  bool available = true;
  bool plugged = true;
  bool enabled = true;
};

// Sizes of the store sections the planner never reads (telemetry, logs, preset banks).
struct Filler {
  int telemetry_samples = 0;
  int log_entries = 0;
  int preset_banks = 0;
};

struct DeviceModel {
  std::string name;  // the device file's stem
  std::string description;
  std::string system_type = "AQL RS1";  // the model text of /system
  std::string dev = "AQL_RS1";          // the model tag in the device list
  std::string label;
  std::string serial_number = "SIM-000001";
  std::string firmware = "2.1.0";
  bool debug_entry = false;  // a second device-list entry for the debug controller
  std::vector<Card> cards;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<Screen> screens;
  std::vector<Screen> aux_screens;
  std::string list_wrap = "array";        // array, content, items or data
  std::string layer_list_wrap = "array";  // the same, for layer lists
  Filler filler;
};

// Capacity class of a format: 1, 2 or 4 from its raster and pixel rate, 0 beyond 8K60.
int capacity_class(const Format& f);
// The class an output is run at: its explicit capability, else that of its format.
int output_capability(const Output& o);

Result<DeviceModel> parse_device(const Json& doc, std::string name);
Result<DeviceModel> load_device_file(const std::string& path);
// Cross-references: unique ids, destinations naming existing screens, sources naming existing items.
Result<void> validate_device(const DeviceModel& model);

// Reads a layer or preset given as JSON over the current values; only the members present change.
Result<void> merge_layer(Layer& layer, const Json& j, const std::string& where);
Result<void> merge_preset(Preset& preset, const Json& j, const std::string& where);
Result<Format> parse_format(const Json& j, const std::string& where);

const Screen* find_screen(const std::vector<Screen>& list, int id);
Screen* find_screen(std::vector<Screen>& list, int id);

}  // namespace tarnwick::sim
