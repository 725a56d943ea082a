#pragma once
// The device's Web RCS store, derived from the model. The sections the planner reads are built
// anew from the model on every change; the bulky unrelated sections (telemetry history, logs,
// preset banks) are generated once per device and kept as text.
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"

namespace tarnwick::sim {

// The store's planner sections, each with its path from the store root, in a fixed order:
// device/system/deviceList, device/inputList, device/outputList, device/screenList,
// device/auxiliaryScreenList.
struct StoreSection {
  std::vector<std::string> path;
  Json value;
};
std::vector<StoreSection> build_planner_sections(const DeviceModel& model);

// Store keys of the items, so that the REST side and the store use the same names.
std::string input_key(int id);   // IN_{id}
std::string output_key(int id);  // OUT_{id}
std::string screen_key(int id);  // S{id}
std::string aux_key(int id);     // A{id}
std::string layer_key(int id);   // L{id}

// The unrelated sections, generated deterministically from the model's filler sizes.
struct FillerText {
  std::string telemetry;       // JSON text of device/telemetry
  std::string log_entries;     // JSON text of device/logs/entryList
  std::string preset_banks;    // JSON text of device/presetBank
};
FillerText build_filler(const DeviceModel& model);

// Writes the whole store: {"device":{"system":…,"inputList":…,…,"telemetry":…,"logs":…,"presetBank":…}}.
std::string write_store(const std::vector<StoreSection>& sections, const FillerText& filler,
                        long long log_count);

}  // namespace tarnwick::sim
