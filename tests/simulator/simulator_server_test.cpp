// tarnwick-sim as the application meets it: the shapes of its answers, the agreement between its
// REST answers and its device store, the login, the live socket and the control requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "sim_harness.h"

namespace {

using namespace std::chrono_literals;
using simtest::Client;
using simtest::Json;
using simtest::rows;
using simtest::SimProcess;

const std::string kDevices = TARNWICK_SIM_DEVICE_DIR;

// The name "large" becomes the path kDevices + "/large.json".
std::string device_file(const std::string& name) { return kDevices + "/" + name + ".json"; }

// The value at `path` below the store root, if there is one.
std::optional<Json> at_path(const Json& root, const std::vector<std::string>& path) {
  // Walks by pointer, so only the value found at the end is copied; a device store is too big to
  // copy at every step.
  const Json* at = &root;
  for (const auto& key : path) {
    // A scalar or an array on the way also ends the walk, because the steps are object keys. An
    // empty path gives the root itself.
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
  }
  return *at;
}

// Parses without exceptions, so plain texts such as "0xA" simply do not match. The object check
// must come first, because value() throws on anything else. The path has to match in full: a
// message about a parent or a child of it does not count.
bool is_device_message(const std::string& text, const std::vector<std::string>& path) {
  Json m = Json::parse(text, nullptr, false);
  return m.is_object() && m.value("channel", "") == "DEVICE" && m["data"].is_object() &&
         m["data"]["path"] == Json(path);
}

std::vector<std::string> layer_path_of_first_layer(const char* member) {
  return {"device", "screenList", "items", "S1", "layerList", "items", "L1", "status", "pp", member};
}

// The VPU count the device's model name stands for (…RS1 is 1 VPU, …RS6 is 4).
int vpus_of_model(const std::string& type) {
  // An empty name becomes '0' and falls through to -1, which no card count can equal, so an
  // unknown model fails the comparison. "AQL RS6" ends in '6' and gives 4.
  const char last = type.empty() ? '0' : type.back();
  switch (last) {
    case '1': return 1;
    case '2': case '3': return 2;
    case '4': case '5': return 3;
    case '6': return 4;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Every bundled device: every resource the reader requests has its shape, and the store agrees.

class BundledDevice : public ::testing::TestWithParam<const char*> {};

// Walks the REST answers and looks up the matching store item for each row, so a value kept in two
// places and changed in one shows up here. The simulator runs without a script, which leaves the
// two sides comparable although they are fetched at different moments.
TEST_P(BundledDevice, AnswersEveryResourceInTheReadersShapeAndAgreesWithItsStore) {
  auto sim = SimProcess::start({"--device", device_file(GetParam())});
  Client http;
  // Records a failure and still returns the parsed value, so one bad resource does not hide the
  // checks that follow.
  auto tpp = [&](const std::string& p) {
    auto r = http.get(sim->url("/api/tpp/v1" + p));
    EXPECT_EQ(r.status, 200u) << p << ": " << r.body;
    Json j = r.json();
    EXPECT_FALSE(j.is_discarded()) << p;
    return j;
  };

  const Json system = tpp("/system");
  ASSERT_TRUE(system["type"].is_string());

  auto store_reply = http.get(sim->url("/api/stores/device"));
  ASSERT_EQ(store_reply.status, 200u);
  EXPECT_GT(store_reply.body.size(), 1'000'000u) << "a device store is several megabytes";
  const Json store = store_reply.json();
  ASSERT_TRUE(store["device"].is_object());
  const Json& dev = store["device"];

  // Lists: items keyed by item number, itemKeys naming exactly those keys in the device's order.
  auto check_list = [](const Json& list, const std::string& what) {
    // ASSERT in a lambda leaves the lambda and not the test. It also needs a void return type,
    // which is why this helper returns nothing.
    ASSERT_TRUE(list.is_object()) << what;
    ASSERT_TRUE(list["items"].is_object()) << what;
    ASSERT_TRUE(list["itemKeys"].is_array()) << what;
    std::vector<std::string> keys;
    // Json is the ordered kind, so the keys come in document order and the comparison below covers
    // order as well as content. A sorting JSON type would put IN_10 before IN_2 and break it.
    for (const auto& [k, v] : list["items"].items()) keys.push_back(k);
    EXPECT_EQ(list["itemKeys"].get<std::vector<std::string>>(), keys) << what;
  };
  for (const char* name : {"inputList", "outputList", "screenList", "auxiliaryScreenList"}) check_list(dev[name], name);

  // The primary device's ready processing cards match the model's VPU count.
  const Json& entries = dev["system"]["deviceList"]["items"];
  const Json* primary = nullptr;
  for (const auto& [key, entry] : entries.items()) {
    // The first entry whose dev is not NLC_DBG counts as the primary device; later ones are passed
    // over.
    if (!primary && entry["pp"]["dev"] != "NLC_DBG") primary = &entry;
  }
  // Must stop the test here, because the pointer is dereferenced from the next line on.
  ASSERT_NE(primary, nullptr);
  check_list((*primary)["hardware"]["cardList"], "cardList");
  int ready_procs = 0;
  for (const auto& [key, card] : (*primary)["hardware"]["cardList"]["items"].items()) {
    const Json& pp = card["pp"];
    // A card counts only with all three flags set to true. The key prefix is tested first, so the
    // type and flags of other cards are never looked at.
    if (key.starts_with("PROC_") && pp["type"] == "PROC" && pp["isAvailable"] == true &&
        pp["isPlugged"] == true && pp["isEnabled"] == true) {
      ++ready_procs;
    }
  }
  EXPECT_EQ(ready_procs, vpus_of_model(system["type"].get<std::string>()));

  // Inputs: the REST rows and the store items describe the same inputs.
  const Json inputs = rows(tpp("/inputs"));
  // With no rows the loop below would pass without checking anything.
  ASSERT_FALSE(inputs.empty());
  for (const auto& row : inputs) {
    // The types are settled before get<int>() and the key lookup rely on them.
    ASSERT_TRUE(row["id"].is_number_integer() && row["isEnabled"].is_boolean() && row["label"].is_string());
    const int cap = row["capacity"].get<int>();
    EXPECT_TRUE(cap == 1 || cap == 2 || cap == 4) << row.dump();
    // The row with id 3 belongs to the store item IN_3.
    const Json& item = dev["inputList"]["items"]["IN_" + std::to_string(row["id"].get<int>())];
    EXPECT_EQ(item["control"]["pp"]["label"], row["label"]);
    EXPECT_EQ(item["control"]["pp"]["isEnabled"], row["isEnabled"]);
    // The same number goes by two names: capability in the store, capacity in the REST answer.
    EXPECT_EQ(item["status"]["pp"]["capability"], row["capacity"]);
    EXPECT_GE(item["status"]["pp"]["sizeH"].get<int>(), 128);
  }

  // Screens and Aux screens, their layers and both presets of every layer.
  auto check_screens = [&](const std::string& kind, const char* list_name, const char* key_prefix) {
    // The three arguments tie both sides together: for "screens", "screenList" and "S", row 1 is
    // read below /screens/1 and compared with the store item S1. For Aux screens the item is A1.
    const Json list = rows(tpp("/" + kind));
    for (const auto& row : list) {
      if (!(row["id"].is_number_integer() && row["isEnabled"].is_boolean() && row["label"].is_string())) {
        // ASSERT cannot be used here, since this lambda returns a value. The failure is recorded
        // and the row skipped, because the lines below need its id to be an integer.
        ADD_FAILURE() << kind << " row " << row.dump();
        continue;
      }
      const std::string id = std::to_string(row["id"].get<int>());
      const Json& item = dev[list_name]["items"][key_prefix + id];
      EXPECT_EQ(item["control"]["pp"]["label"], row["label"]) << kind << " " << id;
      EXPECT_EQ(item["control"]["pp"]["isEnabled"], row["isEnabled"]);
      check_list(item["layerList"], kind + " " + id + " layerList");
      for (const auto& layer : rows(tpp("/" + kind + "/" + id + "/layers"))) {
        if (!(layer["id"].is_number_integer() && layer["capacity"].is_number_integer())) {
          ADD_FAILURE() << kind << " " << id << " layer " << layer.dump();
          continue;
        }
        const std::string lid = std::to_string(layer["id"].get<int>());
        const Json& store_layer = item["layerList"]["items"]["L" + lid];
        EXPECT_EQ(store_layer["status"]["pp"]["capacity"], layer["capacity"]);
        // The mask, mixer and region members are checked for screens only; Aux layers are compared
        // by capacity and presets.
        if (kind == "screens") {
          EXPECT_TRUE(layer["canUseMask"].is_boolean());
          EXPECT_EQ(store_layer["status"]["pp"]["canUseMask"], layer["canUseMask"]);
          EXPECT_TRUE(store_layer["status"]["pp"]["isMixerModeEnabled"].is_boolean());
          EXPECT_TRUE(store_layer["status"]["pp"]["usedInRegions"].is_array());
        }
        for (const char* bus : {"program", "preview"}) {
          // Gives, for example, /screens/1/layers/2/presets/program, whose store counterpart is
          // the source.program.pp object of L2.
          const std::string base = "/" + kind + "/" + id + "/layers/" + lid + "/presets/" + bus;
          const Json preset = tpp(base);
          EXPECT_TRUE(preset["sourceType"].is_string() && preset["status"].is_string()) << base;
          const Json& kept = store_layer["source"][bus]["pp"];
          EXPECT_EQ(kept["sourceType"], preset["sourceType"]) << base;
          EXPECT_EQ(kept["sourceId"], preset["sourceId"]) << base;
          EXPECT_EQ(kept["status"], preset["status"]) << base;
          if (kind == "auxiliary-screens") {
            // Aux presets can also be read under /source, with the same answer. For screens that
            // address is a 404, as SimulatorRest.RefusesWhatItDoesNotOffer checks.
            EXPECT_EQ(tpp(base + "/source"), preset);
          }
        }
      }
    }
    return list;
  };
  const Json screens = check_screens("screens", "screenList", "S");
  check_screens("auxiliary-screens", "auxiliaryScreenList", "A");
  // A device needs at least one screen. The Aux list may be empty, so its result is not checked.
  ASSERT_FALSE(screens.empty());

  // Outputs: every destination names a screen or Aux screen whose outputCount counts it.
  std::map<std::string, int> destined;
  for (const auto& [key, out] : dev["outputList"]["items"].items()) {
    const std::string dest = out["canvas"]["status"]["pp"]["usedInScreenAux"];
    // Outputs without a destination or without a valid mapping are not counted. The empty check
    // also keeps dest[0] below meaningful.
    if (dest.empty() || out["mapping"]["pp"]["isValid"] != true) continue;
    ++destined[dest];
    // The first letter picks the list: S2 is looked up in screenList, A1 in auxiliaryScreenList.
    const char* list = dest[0] == 'S' ? "screenList" : "auxiliaryScreenList";
    EXPECT_TRUE(dev[list]["items"].contains(dest)) << key << " names " << dest;
  }
  for (const char* list : {"screenList", "auxiliaryScreenList"}) {
    for (const auto& [key, item] : dev[list]["items"].items()) {
      // Looking up a key that is not in the map yields 0, so a screen that no output names must
      // report an outputCount of 0. Two valid outputs naming S1 require 2.
      EXPECT_EQ(item["status"]["pp"]["outputCount"], destined[key]) << key;
    }
  }
}

// The values are file names without their extension, which device_file completes.
INSTANTIATE_TEST_SUITE_P(Devices, BundledDevice, ::testing::Values("default", "large", "problems"));

// An unknown address or item gives 404, and a known address asked with the wrong method gives 405.
// The last row is the counterpart: a query string does not stop a valid address from being served.
TEST(SimulatorRest, RefusesWhatItDoesNotOffer) {
  auto sim = SimProcess::start({});
  Client http;
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  } cases[] = {
      {"GET", "/api/tpp/v1/screens/99/layers", 404},
      {"GET", "/api/tpp/v1/screens/1/layers/9/presets/program", 404},
      {"GET", "/api/tpp/v1/screens/1/layers/1/presets/aux", 404},
      {"GET", "/api/tpp/v1/screens/1/layers/1/presets/program/source", 404},  // /source is Aux only
      {"GET", "/api/tpp/v1/screens/x", 404},
      {"GET", "/api/stores/device/", 404},
      {"GET", "/api/other", 404},
      {"POST", "/api/tpp/v1/inputs", 405},
      {"GET", "/auth/login", 405},
      {"GET", "/sim/device", 405},
      {"GET", "/nowhere", 404},
      {"GET", "/api/stores/device?full=1", 200},
  };
  for (const auto& c : cases) {
    auto r = std::string(c.method) == "GET" ? http.get(sim->url(c.path)) : http.post(sim->url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // A refusal must carry a JSON object with an error text, not just a status.
    if (c.status != 200) {
      EXPECT_TRUE(r.json()["error"].is_string()) << c.path << ": " << r.body;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Login

struct LoginSetup {
  // Used as the test name suffix, so it is limited to letters, digits and underscores.
  const char* name;
  // The entry "@file" stands for the path of the credentials file, which the test fills in when it
  // runs.
  std::vector<std::string> args;
  std::vector<std::string> env;
};

class RequiredLogin : public ::testing::TestWithParam<LoginSetup> {
 protected:
  static std::string credentials_file() {
    // Written once, on first use, and shared by later calls. The temporary stream closes at the
    // end of its statement, so the text is on disk before a simulator reads it. The line break
    // after the password must not become part of it, or the login below would fail.
    static const std::string path = [] {
      std::string p = ::testing::TempDir() + "tarnwick-sim-login.txt";
      std::ofstream(p) << "operator:s3cr3t-Pa55\n";
      return p;
    }();
    return path;
  }
};

// The same sequence runs for each way of setting the login: reads without a cookie, a made-up
// cookie, wrong credentials, the right ones, and then a search of the log. Each role has its own
// Client, because the cookie jar belongs to the client and a shared one would carry a session
// over.
TEST_P(RequiredLogin, EveryReadNeedsTheSessionCookieAndThePasswordIsNeverLogged) {
  // A copy, because the parameter is const and the placeholder has to be replaced.
  LoginSetup setup = GetParam();
  for (auto& a : setup.args) {
    if (a == "@file") a = credentials_file();
  }
  auto sim = SimProcess::start(setup.args, setup.env);
  Client anonymous;
  for (const char* path : {"/api/tpp/v1/system", "/api/stores/device", "/api/tpp/v1/screens/1/layers", "/"}) {
    EXPECT_EQ(anonymous.get(sim->url(path)).status, 401u) << path;
  }
  // Control requests need the session as well, not just reads.
  EXPECT_EQ(anonymous.post(sim->url("/sim/screens/1/layers/1"), R"({"mixing":false})").status, 401u);
  EXPECT_NE(anonymous.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");

  Client forged;
  // A cookie with the right name but a value the simulator never issued is treated like no cookie.
  EXPECT_EQ(forged.get(sim->url("/api/tpp/v1/system"), {{"Cookie", "tarnwick_sim_session=0123456789abcdef"}}).status, 401u);
  // These cover a wrong password, either half missing, an identifier that differs only in case,
  // and no credentials at all.
  for (const char* query : {"identifier=operator&password=wrong", "identifier=operator", "password=s3cr3t-Pa55",
                            "identifier=Operator&password=s3cr3t-Pa55", ""}) {
    auto r = forged.post(sim->url(std::string("/auth/login?") + query));
    EXPECT_EQ(r.status, 401u) << query;
    // A failed login must not hand out a cookie, not even beside a 401.
    EXPECT_EQ(r.set_cookie, "") << query;
  }

  Client user;
  // The credentials travel in the query string, which is why the log is later searched for both
  // the password and the word "identifier".
  auto login = user.post(sim->url("/auth/login?identifier=operator&password=s3cr3t-Pa55"));
  ASSERT_EQ(login.status, 200u);
  EXPECT_NE(login.set_cookie.find("tarnwick_sim_session="), std::string::npos);
  EXPECT_NE(login.set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(user.get(sim->url("/api/tpp/v1/system")).status, 200u);
  EXPECT_EQ(user.get(sim->url("/api/stores/device")).status, 200u);
  // The handshake sends the cookie from the jar, so the same session opens the socket.
  EXPECT_EQ(user.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");

  // A session of one simulator run means nothing to the next one.
  const std::string cookie = login.set_cookie.substr(0, login.set_cookie.find(';'));
  // Stopping first means the log is complete when it is read; the file outlives the process until
  // sim is destroyed.
  ASSERT_EQ(sim->stop(SIGTERM), 0);
  const std::string log = sim->log();
  // These three must be found, or the searches for absent text further down would also pass on an
  // empty log.
  EXPECT_NE(log.find("POST /auth/login 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /auth/login 401"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/tpp/v1/system 401"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-Pa55"), std::string::npos) << log;
  EXPECT_EQ(log.find("identifier"), std::string::npos) << log;
  // Cuts the text after the equals sign out of "tarnwick_sim_session=..." and looks for the bare
  // token, so it is noticed in whatever form it is logged.
  EXPECT_EQ(log.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << "session tokens stay out of the log";
}

// Three routes to the same credentials. The environment entry reaches the child although the
// harness drops an inherited one, because extra entries are added after that filter. The lambda
// turns the setup's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Ways, RequiredLogin,
    ::testing::Values(LoginSetup{"option", {"--require-login", "operator:s3cr3t-Pa55"}, {}},
                      LoginSetup{"file", {"--require-login-file", "@file"}, {}},
                      LoginSetup{"environment", {}, {"TARNWICK_SIM_LOGIN=operator:s3cr3t-Pa55"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A login is still answered with a session cookie, so an application that logs in first works
// unchanged. The root answer tells a client that it need not do so.
TEST(SimulatorLogin, WithoutARequiredLoginReadsAreOpenAndAnyLoginSucceeds) {
  auto sim = SimProcess::start({});
  Client http;
  EXPECT_EQ(http.get(sim->url("/api/tpp/v1/system")).status, 200u);
  auto login = http.post(sim->url("/auth/login?identifier=someone&password=anything"));
  EXPECT_EQ(login.status, 200u);
  EXPECT_NE(login.set_cookie.find("tarnwick_sim_session="), std::string::npos);
  EXPECT_EQ(http.get(sim->url("/")).json()["loginRequired"], false);
}

// ---------------------------------------------------------------------------------------------
// Live socket

TEST(SimulatorSocket, AnswersTheKeepAliveAndCarriesTelemetryOnItsOwnChannel) {
  auto sim = SimProcess::start({});
  Client http;
  ASSERT_EQ(http.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");
  http.send("0x9");
  // The answer is a plain text and not JSON, so it is compared as a whole.
  EXPECT_TRUE(http.wait_message([](const std::string& m) { return m == "0xA"; }, 3s));
  http.send("hello");  // anything else is ignored, and the socket stays open
  http.send("0x9");
  http.pump(200ms);
  // Messages are kept after a wait, so the first answer counts again: one for each "0x9" and none
  // for "hello" makes 2.
  EXPECT_EQ(std::count(http.messages().begin(), http.messages().end(), "0xA"), 2);
  auto telemetry = http.wait_message([](const std::string& m) {
    Json j = Json::parse(m, nullptr, false);
    return j.is_object() && j.value("channel", "") == "TELEMETRY";
  }, 4s);
  ASSERT_TRUE(telemetry);
  EXPECT_TRUE(Json::parse(*telemetry)["data"]["path"].is_array());
  // 101 is the status of a successful WebSocket upgrade, so the handshake is logged like any other
  // request.
  EXPECT_TRUE(sim->wait_for_log("GET / 101"));

  Client elsewhere;
  // The socket is offered at the root path, and a handshake elsewhere has to fail.
  EXPECT_NE(elsewhere.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/live"), "");
}

TEST(SimulatorSocket, ScriptedModeKeepsChangingTheFirstScreensLayer) {
  auto sim = SimProcess::start({"--script", "1"});
  Client http;
  ASSERT_EQ(http.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");
  const auto mixing = layer_path_of_first_layer("isMixerModeEnabled");
  auto first = http.wait_message([&](const std::string& m) { return is_device_message(m, mixing); }, 4s);
  ASSERT_TRUE(first);
  const auto source = std::vector<std::string>{"device", "screenList", "items", "S1", "layerList", "items", "L1",
                                               "source", "program", "pp", "sourceId"};
  // Waiting for the message first ensures that the REST read below comes after the change it
  // announces.
  ASSERT_TRUE(http.wait_message([&](const std::string& m) { return is_device_message(m, source); }, 4s));
  const Json layers = http.get(sim->url("/api/tpp/v1/screens/1/layers/1/presets/program")).json();
  EXPECT_EQ(layers["sourceId"], 2) << "the program source moved on to the next input";
}

// ---------------------------------------------------------------------------------------------
// Control requests: each changes the REST answers and the store, and sends its DEVICE messages.

struct RestExpectation {
  std::string path;  // below /api/tpp/v1
  int row_id;        // 0: the answer itself is the object
  std::string member;
  Json value;
};

// One control request with its expected effects. Each of message_paths must be announced with the
// value the store holds, while deleted_path must be announced as a removal and be gone from the
// store. An empty deleted_path or a missing rest skips that check.
struct ControlCase {
  const char* name;
  std::string path;
  std::string body;
  std::vector<std::vector<std::string>> message_paths;  // DEVICE messages that must arrive
  std::vector<std::string> deleted_path;                // a removal that must arrive, if any
  std::optional<RestExpectation> rest;
};

// With "screenList", "S1", "L2" and {"status", "pp", "capacity"} this gives
// device/screenList/items/S1/layerList/items/L2/status/pp/capacity as separate keys. An empty rest
// names the layer itself.
std::vector<std::string> layer_path(const char* list, const char* item, const char* layer,
                                    std::initializer_list<const char*> rest) {
  std::vector<std::string> p{"device", list, "items", item, "layerList", "items", layer};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// GoogleTest finds these overloads through the namespace of the argument, so they must stay beside
// the types. Without them a failing case would be printed as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const LoginSetup& s, std::ostream* os) { *os << s.name; }

class Control : public ::testing::TestWithParam<ControlCase> {};

// Checks one request from four sides: the answer's list of changes, the store, the socket messages
// and, where given, a REST resource. Each case has its own simulator, so the cases cannot affect
// one another.
TEST_P(Control, ChangesTheRestAnswersAndTheStoreAndSendsDeviceMessages) {
  const ControlCase& c = GetParam();
  auto sim = SimProcess::start({});
  Client http;
  // Opened before the request, so that its messages cannot go out unheard.
  ASSERT_EQ(http.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");

  auto answer = http.post(sim->url(c.path), c.body);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const Json changes = answer.json()["changes"];
  ASSERT_TRUE(changes.is_array());

  // Taken after the request was answered, so it already holds the new values that the messages
  // below are compared with.
  const Json store = http.get(sim->url("/api/stores/device")).json();
  for (const auto& path : c.message_paths) {
    auto text = http.wait_message([&](const std::string& m) { return is_device_message(m, path); });
    ASSERT_TRUE(text) << "no DEVICE message for " << Json(path).dump();
    const Json message = Json::parse(*text);
    ASSERT_TRUE(message["data"].contains("value"));
    // at_path gives an optional, so a path absent from the store fails here instead of matching
    // some default.
    EXPECT_EQ(at_path(store, path), message["data"]["value"]) << "the store holds the announced value";
  }
  if (!c.deleted_path.empty()) {
    auto text = http.wait_message([&](const std::string& m) { return is_device_message(m, c.deleted_path); });
    ASSERT_TRUE(text) << "no removal for " << Json(c.deleted_path).dump();
    // A removal is marked by its operation rather than by an empty value.
    EXPECT_EQ(Json::parse(*text)["data"]["operation"], "delete");
    EXPECT_FALSE(at_path(store, c.deleted_path));
  }
  // Every path the answer lists went out on the socket.
  for (const auto& p : changes) {
    EXPECT_TRUE(http.wait_message([&](const std::string& m) {
      Json j = Json::parse(m, nullptr, false);
      if (!j.is_object() || j.value("channel", "") != "DEVICE") return false;
      std::string joined;
      // Joins the keys with slashes, the form in which the answer lists its changes: "device",
      // "screenList", "items" becomes device/screenList/items. Each path has to match exactly, so
      // a message for a parent does not stand in for its child.
      for (const auto& k : j["data"]["path"]) joined += (joined.empty() ? "" : "/") + k.get<std::string>();
      return joined == p.get<std::string>();
    })) << p;
  }
  if (c.rest) {
    Json got = http.get(sim->url("/api/tpp/v1" + c.rest->path)).json();
    if (c.rest->row_id != 0) {
      // Stays null when no row has the id, and the comparison below then fails, because the member
      // of a null value is null.
      Json row;
      for (const auto& r : rows(got)) {
        if (r["id"] == c.rest->row_id) row = r;
      }
      got = row;
    }
    EXPECT_EQ(got[c.rest->member], c.rest->value) << c.rest->path;
  }
}

// The rows rely on the contents of the default device. For instance, replace_layers sends a single
// layer for screen 2, so L1 is rewritten and L2 must be announced as removed; new_layer expects
// itemKeys to be announced too, since L5 joins the list; and output_released expects a new
// outputCount on A1, which OUT_4 leaves. Changing that device means checking these ids again.
INSTANTIATE_TEST_SUITE_P(
    Requests, Control,
    ::testing::Values(
        ControlCase{"layer_capacity", "/sim/screens/1/layers/1", R"({"capacity":2})",
                    {layer_path("screenList", "S1", "L1", {"status", "pp", "capacity"})}, {},
                    RestExpectation{"/screens/1/layers", 1, "capacity", 2}},
        ControlCase{"layer_mixing_and_regions", "/sim/screens/1/layers/2", R"({"mixing":false,"regions":["1"]})",
                    {layer_path("screenList", "S1", "L2", {"status", "pp", "isMixerModeEnabled"}),
                     layer_path("screenList", "S1", "L2", {"status", "pp", "usedInRegions"})}, {}, std::nullopt},
        ControlCase{"layer_source", "/sim/screens/1/layers/1", R"({"program":{"sourceType":"input","sourceId":3}})",
                    {layer_path("screenList", "S1", "L1", {"source", "program", "pp", "sourceId"})}, {},
                    RestExpectation{"/screens/1/layers/1/presets/program", 0, "sourceId", 3}},
        ControlCase{"new_layer", "/sim/screens/2/layers/5", R"({"capacity":1,"canUseMask":true})",
                    {layer_path("screenList", "S2", "L5", {}),
                     {"device", "screenList", "items", "S2", "layerList", "itemKeys"}}, {},
                    RestExpectation{"/screens/2/layers", 5, "canUseMask", true}},
        ControlCase{"replace_layers", "/sim/screens/2/layers",
                    R"({"layers":[{"capacity":2,"mixing":true,"program":{"sourceType":"input","sourceId":4}}]})",
                    {layer_path("screenList", "S2", "L1", {"status", "pp", "capacity"})},
                    layer_path("screenList", "S2", "L2", {}),
                    RestExpectation{"/screens/2/layers", 1, "capacity", 2}},
        ControlCase{"aux_layer", "/sim/auxiliary-screens/1/layers/1", R"({"capacity":2})",
                    {layer_path("auxiliaryScreenList", "A1", "L1", {"status", "pp", "capacity"})}, {},
                    RestExpectation{"/auxiliary-screens/1/layers", 1, "capacity", 2}},
        ControlCase{"output_destination", "/sim/outputs/5/destination", R"({"destination":"S2","region":"1"})",
                    {{"device", "outputList", "items", "OUT_5", "canvas", "status", "pp", "usedInScreenAux"},
                     {"device", "outputList", "items", "OUT_5", "canvas", "status", "pp", "usedInRegion"},
                     {"device", "screenList", "items", "S2", "status", "pp", "outputCount"}}, {}, std::nullopt},
        ControlCase{"output_released", "/sim/outputs/4/destination", R"({"destination":null})",
                    {{"device", "outputList", "items", "OUT_4", "canvas", "status", "pp", "usedInScreenAux"},
                     {"device", "auxiliaryScreenList", "items", "A1", "status", "pp", "outputCount"}}, {}, std::nullopt},
        ControlCase{"input_format", "/sim/inputs/1/format", R"({"width":3840,"height":2160,"rate":60})",
                    {{"device", "inputList", "items", "IN_1", "status", "pp", "sizeH"},
                     {"device", "inputList", "items", "IN_1", "status", "pp", "capability"}}, {},
                    RestExpectation{"/inputs", 1, "capacity", 2}},
        ControlCase{"load_device", "/sim/device", R"({"name":"large"})",
                    {{"device", "inputList"}, {"device", "screenList"}}, {},
                    RestExpectation{"/system", 0, "type", "AQL RS6"}}),
    [](const auto& p) { return std::string(p.param.name); });

// All refusals go to one simulator, so a partial change made by any of them is still visible in
// the comparison at the end.
TEST(SimulatorControl, RefusedRequestsChangeNothingAndSendNothing) {
  auto sim = SimProcess::start({});
  Client http;
  ASSERT_EQ(http.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");
  // Compares these five sections and not the whole store, because other parts, such as the logs
  // skipped further down, may change without a request. Each inner pair starts with a string, so
  // the braces build an object.
  auto planner_part = [&] {
    Json dev = http.get(sim->url("/api/stores/device")).json()["device"];
    return Json{{"system", dev["system"]}, {"inputList", dev["inputList"]}, {"outputList", dev["outputList"]},
                {"screenList", dev["screenList"]}, {"auxiliaryScreenList", dev["auxiliaryScreenList"]}};
  };
  const Json before = planner_part();
  // A value that is malformed or not allowed gives 400, and a target that does not exist gives
  // 404. Device names show the difference: one containing a path is a 400, while a plain but
  // unknown name is a 404. Capacity 3 is refused because 1, 2 and 4 are the capacities in use.
  struct Case {
    const char* path;
    const char* body;
    unsigned status;
  } cases[] = {
      {"/sim/outputs/5/destination", R"({"destination":"S9"})", 400},
      {"/sim/outputs/5/destination", R"({"destination":"screen 1"})", 400},
      {"/sim/outputs/5/destination", R"({})", 400},
      {"/sim/outputs/99/destination", R"({"destination":"S1"})", 404},
      {"/sim/screens/1/layers/1", R"({"capacity":3})", 400},
      {"/sim/screens/1/layers/1", R"({"mixing":"yes"})", 400},
      {"/sim/screens/1/layers/1", R"({"program":{"sourceType":"input","sourceId":42}})", 400},
      {"/sim/screens/1/layers/1", R"({"program":{"sourceType":"video"}})", 400},
      {"/sim/screens/1/layers/1", R"(not json)", 400},
      {"/sim/screens/7/layers/1", R"({"capacity":1})", 404},
      {"/sim/screens/1/layers", R"({"layers":{}})", 400},
      {"/sim/inputs/1/format", R"({"width":0})", 400},
      {"/sim/device", R"({"name":"../devices/default"})", 400},
      {"/sim/device", R"({"name":"/etc/passwd"})", 400},
      {"/sim/device", R"({"name":"no-such-device"})", 404},
      {"/sim/unknown", R"({})", 404},
  };
  for (const auto& c : cases) {
    auto r = http.post(sim->url(c.path), c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_TRUE(r.json()["error"].is_string()) << r.body;
  }
  EXPECT_EQ(planner_part(), before);

  // The first DEVICE message about the planner's sections is the one of the next valid request.
  ASSERT_EQ(http.post(sim->url("/sim/screens/1/layers/1"), R"({"capacity":2})").status, 200u);
  // The search starts with the first text received on the socket, which was opened before the
  // refused requests. A message sent by one of them would therefore be found first and fail the
  // path check below.
  auto first = http.wait_message([](const std::string& m) {
    Json j = Json::parse(m, nullptr, false);
    return j.is_object() && j.value("channel", "") == "DEVICE" && j["data"]["path"][1] != "logs";
  });
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_device_message(*first, layer_path("screenList", "S1", "L1", {"status", "pp", "capacity"})));
}

// ---------------------------------------------------------------------------------------------
// The process: request log, signals, command line.

TEST(SimulatorProcess, LogsMethodPathAndStatusOnlyAndEndsCleanlyOnSignals) {
  // A new simulator for each signal, as the first one has ended by then.
  for (int sig : {SIGTERM, SIGINT}) {
    auto sim = SimProcess::start({});
    Client http;
    ASSERT_EQ(http.open_socket("ws://127.0.0.1:" + std::to_string(sim->port()) + "/"), "");
    http.get(sim->url("/api/tpp/v1/inputs?password=hunter2&x=1"));
    // %0A is an encoded line break. Written to the log in decoded form, it would let the request
    // add a line that looks like the simulator's own.
    http.get(sim->url("/api/tpp/v1/%0Aforged%20line"));
    // The socket is still open at this point, so the stop also has to cope with a connected
    // client. Code 0 means it ended by itself; death by the signal would read as 128 plus its
    // number.
    EXPECT_EQ(sim->stop(sig), 0) << "signal " << sig;
    const std::string log = sim->log();
    // The line breaks on both sides pin the whole line: method, path and status, with no query
    // string or anything else.
    EXPECT_NE(log.find("\nGET /api/tpp/v1/inputs 200\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << "a path cannot start a log line of its own";
    EXPECT_NE(log.find("tarnwick-sim: stopped"), std::string::npos) << log;
  }
}

// Code 2 stands for a command line that is refused, and code 1 for one that is accepted but whose
// address cannot be listened on. 70000 is above 65535, the highest port number.
TEST(SimulatorProcess, RefusesABadCommandLineWithoutEchoingALogin) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--port", "seventy"}, 2},
      {{"--port", "70000"}, 2},
      {{"--device", "/nonexistent/device.json"}, 2},
      {{"--require-login", "no-colon-s3cr3t"}, 2},
      {{"--require-login", "a:b", "--require-login-file", "/nonexistent"}, 2},
      {{"--host", "not-an-address", "--port", "0"}, 1},
      {{"--frobnicate"}, 2},
  };
  for (const auto& c : cases) {
    auto [code, log] = SimProcess::run_to_end(c.args);
    EXPECT_EQ(code, c.code) << Json(c.args).dump() << "\n" << log;
    // Applies to every row, but matters for the login without a colon, where an error message
    // quoting the argument would reveal it.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  }
  // A port that is already taken.
  auto sim = SimProcess::start({});
  // The simulator started above still holds this port.
  auto [code, log] = SimProcess::run_to_end({"--port", std::to_string(sim->port())});
  EXPECT_EQ(code, 1) << log;
  // SimProcess::start looks for the same words to decide whether to retry with another port, so
  // rewording the message means changing the harness too.
  EXPECT_NE(log.find("cannot listen"), std::string::npos) << log;
}

}  // namespace
