// The simulator's own rules: device files, capacity classes, store changes, control requests,
// command line and login parsing.
#include <gtest/gtest.h>

#include "auth.h"
#include "control.h"
#include "device_model.h"
#include "device_store.h"
#include "options.h"
#include "store_diff.h"

namespace {

using namespace tarnwick::sim;

// The class follows pixels per second and raster size. 1920x1080 at 64, 2048x1080 at 60 and
// 1280x720 at 144 all come to 132,710,400 pixels per second and still fit class 1, while 2048x1080
// at 61 (134,922,240) needs class 2. 8193x4320 at 24 has a lower pixel rate than 8192x4320 at 60,
// yet gets 0 because its raster is too wide. A rate of 0 gets 0 as well.
TEST(CapacityClass, FollowsRasterAndPixelRate) {
  struct Case {
    int w, h;
    double rate;
    int cap;
  } cases[] = {
      {1920, 1080, 60, 1},  {1920, 1080, 59.94, 1}, {1920, 1080, 64, 1},  {1920, 1080, 120, 2},
      {2048, 1080, 60, 1},  {2048, 1080, 61, 2},    {1280, 720, 144, 1},  {3840, 2160, 30, 2},
      {3840, 2160, 100, 4}, {4096, 2160, 60, 2},    {7680, 4320, 60, 4},  {7680, 4320, 100, 0},
      {8192, 4320, 60, 4},  {8193, 4320, 24, 0},    {1920, 1080, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capacity_class({c.w, c.h, c.rate}), c.cap) << c.w << "x" << c.h << "@" << c.rate;
  }
}

// A small consistent device that the tests below alter one member at a time. The destinations S1
// and A1 refer to the screen and aux screen with id 1, and the layer's program refers to input 1,
// so changing an id here also breaks whatever points to it.
Json minimal_device() {
  return Json::parse(R"({
    "cards": {"PROC": 1, "IN": 1, "OUT": 1},
    "inputs": [{"id": 1, "label": "Cam"}],
    "outputs": [{"id": 1, "destination": "S1"}, {"id": 2, "destination": "A1"}],
    "screens": [{"id": 1, "layers": [{"capacity": 1, "program": {"sourceType": "input", "sourceId": 1}}]}],
    "auxScreens": [{"id": 1, "layers": [{"capacity": 1}]}]
  })");
}

TEST(DeviceFile, RefusesInconsistentDevicesWithTheirReason) {
  // The unaltered device has to load first, otherwise the refusals below could come from the base
  // document instead of the altered member.
  ASSERT_TRUE(parse_device(minimal_device(), "t").ok());
  struct Case {
    const char* pointer;
    Json value;
    // Only a part of the error text, so the wording around it can change without breaking the
    // case.
    const char* reason;
  } cases[] = {
      {"/outputs/0/destination", "S2", "names no screen"},
      {"/outputs/1/destination", "A", "names no screen"},
      {"/outputs/1/id", 1, "used twice"},
      {"/screens/0/layers/0/capacity", 3, "must be 0, 1, 2 or 4"},
      {"/screens/0/layers/0/program/sourceId", 7, "input 7"},
      {"/screens/0/layers/0/program", Json{{"sourceType", "screen"}, {"sourceId", 4}}, "screen 4"},
      {"/screens/0/layers/0/program", Json{{"sourceType", "camera"}}, "sourceType"},
      {"/screens/0/layers/0/program", Json{{"sourceType", "input"}}, "needs a sourceId"},
      {"/inputs/0/format", Json{{"width", 0}}, "width"},
      {"/inputs/0/format", Json{{"rate", -1}}, "rate"},
      {"/inputs/0/enabled", "yes", "true or false"},
      {"/screens/0/regions", "1,2", "region numbers"},
      {"/listWrap", "rows", "listWrap"},
      {"/cards", Json::array(), "cards"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one defect from carrying over into the next.
    Json doc = minimal_device();
    // Indexing by JSON pointer creates a member that is absent, which is how cases such as
    // /listWrap and /inputs/0/format add theirs.
    doc[Json::json_pointer(c.pointer)] = c.value;
    auto r = parse_device(doc, "t");
    ASSERT_FALSE(r.ok()) << c.pointer;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.pointer << ": " << r.error();
  }
}

TEST(DeviceFile, BundledDevicesLoad) {
  for (const char* name : {"default", "large", "problems"}) {
    auto m = load_device_file(std::string(TARNWICK_SIM_DEVICE_DIR) + "/" + name + ".json");
    ASSERT_TRUE(m.ok()) << m.error();
    // The loaded model is named after its file, without the .json ending.
    EXPECT_EQ(m->name, name);
  }
}

TEST(StoreDiff, ReportsChangedAddedAndRemovedMembersWithTheirPaths) {
  std::vector<StoreSection> before{{{"device", "screenList"},
                                    Json::parse(R"({"itemKeys":["S1"],"items":{"S1":{"a":1,"b":{"c":[1,2]},"gone":true}}})")}};
  std::vector<StoreSection> after{{{"device", "screenList"},
                                   Json::parse(R"({"itemKeys":["S1"],"items":{"S1":{"a":2,"b":{"c":[1,3]},"new":{"x":1}}}})")}};
  auto changes = diff_sections(before, after);
  // The unchanged itemKeys list yields no entry. The checks below go by index, so the order of the
  // changes is part of what is tested.
  ASSERT_EQ(changes.size(), 4u);
  using P = std::vector<std::string>;
  EXPECT_EQ(changes[0].path, (P{"device", "screenList", "items", "S1", "a"}));
  EXPECT_EQ(changes[0].value, Json(2));
  EXPECT_EQ(changes[1].path, (P{"device", "screenList", "items", "S1", "b", "c"}));
  EXPECT_EQ(changes[1].value, Json::parse("[1,3]")) << "a list changes as one value";
  EXPECT_EQ(changes[2].path, (P{"device", "screenList", "items", "S1", "gone"}));
  // A removed member is reported by its path with no value, which device_message turns into a
  // delete operation.
  EXPECT_FALSE(changes[2].value);
  EXPECT_EQ(changes[3].path, (P{"device", "screenList", "items", "S1", "new"}));
  // An added object is one change at its own path, not one for each member inside it.
  EXPECT_EQ(changes[3].value, Json::parse(R"({"x":1})"));

  EXPECT_EQ(Json::parse(device_message(changes[2])),
            Json::parse(R"({"channel":"DEVICE","data":{"path":["device","screenList","items","S1","gone"],"operation":"delete"}})"));
  EXPECT_TRUE(diff_sections(before, before).empty());

  // Beyond the limit the section goes out whole.
  auto whole = diff_sections(before, after, 3);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].path, (P{"device", "screenList"}));
  EXPECT_EQ(whole[0].value, after[0].value);
}

TEST(StoreSections, AModelChangeTouchesOnlyItsOwnValues) {
  auto model = parse_device(minimal_device(), "t");
  ASSERT_TRUE(model.ok());
  DeviceModel next = *model;
  // Output 1 was the only one feeding S1. Detaching it may alter that output's usage and the
  // screen's output count, and nothing else in the store.
  next.outputs[0].destination.clear();
  auto changes = diff_sections(build_planner_sections(*model), build_planner_sections(next));
  std::vector<std::string> paths;
  for (const auto& c : changes) {
    std::string joined;
    for (const auto& k : c.path) joined += "/" + k;
    paths.push_back(joined);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/device/outputList/items/OUT_1/canvas/status/pp/usedInScreenAux",
                                             "/device/screenList/items/S1/status/pp/outputCount"}));
}

TEST(ControlRequests, DeviceNamesCannotLeaveTheDeviceDirectory) {
  for (const char* ok : {"default", "large", "my_rig-2"}) EXPECT_TRUE(valid_device_name(ok)) << ok;
  // Dots and slashes are refused outright, so callers pass a name without its .json ending.
  for (const char* bad : {"", "../default", "a/b", "default.json", "..", "x y", "ünïcode"}) {
    EXPECT_FALSE(valid_device_name(bad)) << bad;
  }
}

TEST(ControlRequests, ALayerChangeMergesOnlyTheGivenMembers) {
  auto model = parse_device(minimal_device(), "t");
  ASSERT_TRUE(model.ok());
  // The path counts from 1: screen 1, layer 1 is screens[0].layers[0] in the model.
  auto out = apply_control(*model, "/screens/1/layers/1", Json::parse(R"({"mixing":true})"), "/nonexistent");
  ASSERT_TRUE(out.model) << out.error;
  const Layer& l = out.model->screens[0].layers[0];
  EXPECT_TRUE(l.mixing);
  EXPECT_EQ(l.capacity, 1);
  EXPECT_EQ(l.program.source_type, "input");
  EXPECT_EQ(l.program.source_id, 1);
  EXPECT_FALSE(model->screens[0].layers[0].mixing) << "the running model is untouched";

  // A layer's id is fixed by its place in the path, so a body that tries to change it is refused
  // with 400.
  auto renumber = apply_control(*model, "/screens/1/layers/1", Json::parse(R"({"id":2})"), "/nonexistent");
  EXPECT_EQ(renumber.status, 400u);
  // The name itself is valid, but the directory given holds no such device, hence 404 and not 400.
  auto missing = apply_control(*model, "/device", Json::parse(R"({"name":"default"})"), "/nonexistent");
  EXPECT_EQ(missing.status, 404u);
}

TEST(CommandLine, ParsesOptionsAndTheLoginSources) {
  // Both "--name value" and "--name=value" are accepted. The second argument supplies a login as
  // user:password, and null means none.
  auto o = parse_options({"--device", "x.json", "--port=0", "--host", "0.0.0.0", "--script", "5"}, nullptr);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->device_path, "x.json");
  EXPECT_EQ(o->port, 0u);
  EXPECT_EQ(o->host, "0.0.0.0");
  EXPECT_EQ(o->script_seconds, 5u);
  EXPECT_FALSE(o->login);

  auto env = parse_options({}, "ops:pa:ss");
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(env->login);
  EXPECT_EQ(env->login->user, "ops");
  EXPECT_EQ(env->login->password, "pa:ss") << "only the first colon splits";

  // When both sources give a login, the command line takes precedence.
  auto option_wins = parse_options({"--require-login", "a:b"}, "ops:pass");
  ASSERT_TRUE(option_wins.ok());
  EXPECT_EQ(option_wins->login->user, "a");

  // A script interval of 0 is refused although port 0 is accepted, and a login needs both a user
  // and a password.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "-1"}, {"--script", "0"}, {"--require-login", ":pw"}, {"--require-login", "user:"},
           {"--host", ""}, {"extra"}}) {
    EXPECT_FALSE(parse_options(bad, nullptr).ok()) << Json(bad).dump();
  }
  // A malformed login fails the whole parse instead of starting without a login.
  EXPECT_FALSE(parse_options({}, "no-colon").ok());
}

TEST(Login, MatchesExactlyAndFindsEverySessionCookie) {
  const Credentials c{"operator", "pw"};
  EXPECT_TRUE(credentials_match(c, "operator", "pw"));
  for (auto [u, p] : std::vector<std::pair<const char*, const char*>>{
           {"operator", "pw "}, {"operator", "p"}, {"Operator", "pw"}, {"", ""}, {"operator", ""}}) {
    EXPECT_FALSE(credentials_match(c, u, p)) << u << "/" << p;
  }
  // Repeated cookies of the same name are all returned, in header order, with surrounding quotes
  // removed.
  EXPECT_EQ(sessions_in_cookie_header("a=1; tarnwick_sim_session=abc; b=2; tarnwick_sim_session=\"def\""),
            (std::vector<std::string>{"abc", "def"}));
  // The cookie name must match as a whole, not just at its end.
  EXPECT_TRUE(sessions_in_cookie_header("xtarnwick_sim_session=abc").empty());

  SessionTable table;
  const std::string a = table.create();
  const std::string b = table.create();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 32u);
  EXPECT_TRUE(table.valid(a));
  // Only the complete session id is accepted; dropping its first character makes it unknown.
  EXPECT_FALSE(table.valid(a.substr(1)));
}

}  // namespace
