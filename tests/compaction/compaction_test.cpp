// The device store compaction, seen as the bridge applies it to the body of /api/stores/device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/request_bridge.h"
#include "device/store_compaction.h"

namespace {

using tarnwick::device::DEVICE_STORE_PATH;
using tarnwick::device::finish_live_premier_body;

// Raw bytes expected in a refusal; cases write it after "FAIL: ", the mark that compact() puts
// before an error.
const std::string kUnreadable = "LivePremier returned unreadable device data.";

// The body the bridge answers for this store, or its failure sentence.
std::string compact(const std::string& store) {
  // The last argument is the buffer's capacity. Giving the size there claims no spare bytes behind
  // the text, unlike a growing buffer, whose capacity can be larger.
  auto r = finish_live_premier_body(DEVICE_STORE_PATH, store.data(), store.size(), store.size());
  // Folding both outcomes into one string lets a single EXPECT_EQ check an answer or a refusal.
  return r ? r.value() : "FAIL: " + r.error();
}

// Three flags as JSON true. The hardware cases change one at a time, to false, 1 or "true", and
// expect the card not to be counted.
const std::string kReady = R"("isAvailable":true,"isPlugged":true,"isEnabled":true)";
// Builds the value of a card only. The caller writes its key, so key and type can disagree, as in
// "IN_1" holding a PROC card.
std::string card(const std::string& type, const std::string& flags = kReady) {
  return R"({"pp":{)" + flags + R"(,"type":")" + type + R"("}})";
}
// `items` is a run of comma-separated members without outer braces. The five closing braces match
// the root, device, system, deviceList and items.
std::string with_devices(const std::string& items) {
  return R"({"device":{"system":{"deviceList":{"items":{)" + items + "}}}}}";
}
// `pp` and `cards` are bare members too. Empty `cards` still leaves a hardware object with an
// empty card list, which is expected to give a summary with zero counts, while an entry without
// hardware gives no summary at all.
std::string entry(const std::string& pp, const std::string& cards) {
  return R"({"pp":{)" + pp + R"(},"hardware":{"cardList":{"items":{)" + cards + "}}}}";
}

// The comparison is byte for byte, so spaces and member order in `expected` matter. `name` is only
// printed on failure.
struct Case {
  const char* name;
  std::string store;
  std::string expected;
};

class Compaction : public ::testing::TestWithParam<Case> {};

TEST_P(Compaction, AnswersTheExpectedBody) {
  EXPECT_EQ(compact(GetParam().store), GetParam().expected) << GetParam().name;
}

// Three outcomes are told apart. A root whose last `device` is an object is rebuilt with that
// member alone. Other valid JSON comes back with its own spacing, as {"other": {}} does; the
// repeated `device` belongs here because its last value is 7. Text that is not one valid JSON
// value is refused, and so is 1e400, since a double ends near 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    StoreShapes, Compaction,
    ::testing::Values(
        Case{"empty device, other members dropped", R"( {"device":{},"system":{"a":1},"z":2} )",
             R"({"device":{}})"},
        Case{"array root unchanged", R"([1, {"device":{}}])", R"([1, {"device":{}}])"},
        Case{"object without device unchanged", R"({"other": {}})", R"({"other": {}})"},
        Case{"device not an object unchanged", R"({"device": 5})", R"({"device": 5})"},
        Case{"scalar root unchanged", R"("text")", R"("text")"},
        Case{"repeated device keeps the last", R"({"device":{},"device":7})", R"({"device":{},"device":7})"},
        Case{"html", "<html>401</html>", "FAIL: " + kUnreadable},
        Case{"empty body", "", "FAIL: " + kUnreadable},
        Case{"only whitespace", " \n", "FAIL: " + kUnreadable},
        Case{"two values", "{} {}", "FAIL: " + kUnreadable},
        Case{"invalid UTF-8 inside the store", "{\"device\":{\"a\":\"\xFF\"}}", "FAIL: " + kUnreadable},
        Case{"number beyond double range", R"({"device":{"inputList":{"itemKeys":1e400}}})",
             "FAIL: " + kUnreadable}));

// In the first case PROC_1 and PROC_2 make vpuCount 2 and OUT_1 makes outputCardCount 1. PROC_3 is
// not enabled, PROC4 lacks the underscore, IN_1 has the wrong type, and IN_2 and IN_3 carry a flag
// that is not a boolean, so inputCardCount is 0. Entries are walked in byte order of their keys:
// DEVICE_10 comes before DEVICE_2 because '1' sorts below '2'. The label is copied whatever its
// type, with object keys sorted.
INSTANTIATE_TEST_SUITE_P(
    HardwareSummary, Compaction,
    ::testing::Values(
        Case{"debug entry skipped, key order picks a; cards counted by prefix, type and readiness",
             with_devices(R"("b":)" + entry(R"("dev":"NLC_DBG")", R"("PROC_1":)" + card("PROC")) +
                          R"(,"a":)" +
                          entry(R"("dev":"LP","label":"Main")",
                                R"("PROC_1":)" + card("PROC") + R"(,"PROC_2":)" + card("PROC") +
                                    R"(,"PROC_3":)" +
                                    card("PROC", R"("isAvailable":true,"isPlugged":true,"isEnabled":false)") +
                                    R"(,"PROC4":)" + card("PROC") + R"(,"IN_1":)" + card("PROC") +
                                    R"(,"IN_2":)" +
                                    card("IN", R"("isAvailable":true,"isPlugged":"true","isEnabled":true)") +
                                    R"(,"IN_3":)" + card("IN", R"("isAvailable":1,"isPlugged":true,"isEnabled":true)") +
                                    R"(,"OUT_1":)" + card("OUT") + R"(,"OUT_2":7,"OUT_3":{"pp":[]})")),
             R"({"device":{"hardwareSummary":{"inputCardCount":0,"label":"Main","model":"LP","outputCardCount":1,"vpuCount":2}}})"},
        Case{"DEVICE_10 walks before DEVICE_2",
             with_devices(R"("DEVICE_2":)" + entry(R"("dev":"two")", "") + R"(,"DEVICE_10":)" +
                          entry(R"("dev":"ten","label":3)", "")),
             R"({"device":{"hardwareSummary":{"inputCardCount":0,"label":3,"model":"ten","outputCardCount":0,"vpuCount":0}}})"},
        Case{"primary without hardware gives no summary, later entries not tried",
             with_devices(R"("a":{"pp":{"dev":"LP"}},"b":)" + entry(R"("dev":"LP")", R"("PROC_1":)" + card("PROC"))),
             R"({"device":{}})"},
        Case{"lower-case nlc_dbg is not skipped; missing label is null",
             with_devices(R"("a":)" + entry(R"("dev":"nlc_dbg")", "") + R"(,"b":)" + entry(R"("dev":"LP")", "")),
             R"({"device":{"hardwareSummary":{"inputCardCount":0,"label":null,"model":"nlc_dbg","outputCardCount":0,"vpuCount":0}}})"},
        Case{"entries without object pp or string dev are skipped",
             with_devices(R"("a":1,"b":{"pp":[]},"c":{"pp":{"dev":5}},"d":)" + entry(R"("dev":"LP","label":{"z":1,"a":2})", "")),
             R"({"device":{"hardwareSummary":{"inputCardCount":0,"label":{"a":2,"z":1},"model":"LP","outputCardCount":0,"vpuCount":0}}})"},
        Case{"no usable entry", with_devices(R"("a":{"pp":{"dev":"NLC_DBG"}})"), R"({"device":{}})"},
        Case{"system not an object", R"({"device":{"system":[]}})", R"({"device":{}})"}));

// A list that is present but unusable, such as null or 7, still yields an empty `items`, while a
// missing list yields nothing. Item values that are not objects disappear from `items`, but
// `itemKeys` is copied untouched, so OUT_3 stays named there. `itemKeys` is written before `items`
// because 'K' sorts below 's'. Which sections survive depends on the list: `control` is cut to its
// `pp` for inputs and dropped for layers.
INSTANTIATE_TEST_SUITE_P(
    Lists, Compaction,
    ::testing::Values(
        Case{"input sections: control keeps only pp, status whole, mapping dropped",
             R"({"device":{"inputList":{"items":{"IN_1":{"control":{"pp":{"b":1,"a":2},"x":1},"status":{"s":true},"mapping":{"pp":1},"other":{}}},"itemKeys":["IN_1"]}}})",
             R"({"device":{"inputList":{"itemKeys":["IN_1"],"items":{"IN_1":{"control":{"pp":{"a":2,"b":1}},"status":{"s":true}}}}}})"},
        Case{"sections that are not objects are left out; pp of any type is kept",
             R"({"device":{"inputList":{"items":{"IN_1":{"control":[1],"status":{"pp":null}}}}}})",
             R"({"device":{"inputList":{"items":{"IN_1":{"status":{"pp":null}}}}}})"},
        Case{"output canvas: status with pp kept, canvas without object status dropped",
             R"({"device":{"outputList":{"items":{"OUT_1":{"canvas":{"status":{"pp":{"w":1},"q":2}},"mapping":{"m":1}},"OUT_2":{"canvas":{"status":3}},"OUT_3":{"canvas":"x"}}}}})",
             R"({"device":{"outputList":{"items":{"OUT_1":{"canvas":{"status":{"pp":{"w":1}}},"mapping":{"m":1}},"OUT_2":{},"OUT_3":{}}}}})"},
        Case{"screen layerList: null gives empty items, missing gives none, list is compacted",
             R"({"device":{"screenList":{"items":{"S1":{"layerList":null},"S2":{"status":{}},"S3":{"layerList":{"itemKeys":"k","items":{"L1":{"status":{"pp":1},"control":{"pp":2}}}}}}}}})",
             R"({"device":{"screenList":{"items":{"S1":{"layerList":{"items":{}}},"S2":{"status":{}},"S3":{"layerList":{"itemKeys":"k","items":{"L1":{"status":{"pp":1}}}}}}}}})"},
        Case{"auxiliaryList null wins over a full auxiliaryScreenList",
             R"({"device":{"auxiliaryScreenList":{"items":{"A1":{"status":{}}}},"auxiliaryList":null}})",
             R"({"device":{"auxiliaryList":{"items":{}}}})"},
        Case{"auxiliaryScreenList used when there is no auxiliaryList",
             R"({"device":{"auxiliaryScreenList":{"items":{"A1":{"status":{"pp":0}}}}}})",
             R"({"device":{"auxiliaryScreenList":{"items":{"A1":{"status":{"pp":0}}}}}})"},
        Case{"items as an array: empty items, itemKeys copied; null items left out; byte key order",
             R"({"device":{"inputList":{"items":[1],"itemKeys":["IN_2","IN_10"]},"outputList":{"items":{"OUT_2":{},"OUT_10":{},"OUT_3":null},"itemKeys":["OUT_2","OUT_3","OUT_10"]},"screenList":7}})",
             R"({"device":{"inputList":{"itemKeys":["IN_2","IN_10"],"items":{}},"outputList":{"itemKeys":["OUT_2","OUT_3","OUT_10"],"items":{"OUT_10":{},"OUT_2":{}}},"screenList":{"items":{}}}})"},
        Case{"repeated keys keep their last value, also when it is not an object",
             R"({"device":{"inputList":{"items":{"IN_1":{"status":{"a":1}},"IN_1":{"status":{"a":2,"a":3}},"IN_2":{},"IN_2":null}}}})",
             R"({"device":{"inputList":{"items":{"IN_1":{"status":{"a":3}}}}}})"}));

INSTANTIATE_TEST_SUITE_P(
    Values, Compaction,
    ::testing::Values(
        Case{"numbers: 64-bit integers in decimal, the rest as shortest doubles",
             R"({"device":{"inputList":{"itemKeys":[0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,123456789012345678901234567890,1.0,1.5e300,0.1,-2.50,1E2,123256789012345678901,1e20]}}})",
             R"({"device":{"inputList":{"itemKeys":[0,0,18446744073709551615,-9223372036854775808,1.8446744073709552e+19,-9223372036854775808,1.2345678901234568e+29,1,1.5e+300,0.1,-2.5,100,1.2325678901234568e+20,1e+20],"items":{}}}})"},
        Case{"strings are written anew with our escapes",
             R"({"device":{"inputList":{"itemKeys":["a\/b","\u00e9\u0001\n\"\\\t","\ud83d\ude00"]}}})",
             "{\"device\":{\"inputList\":{\"itemKeys\":[\"a/b\",\"\xC3\xA9\\u0001\\n\\\"\\\\\\t\",\"\xF0\x9F\x98\x80\"],\"items\":{}}}}"},
        Case{"big integers inside strings are left alone",
             R"({"device":{"inputList":{"itemKeys":["123456789012345678901234567890",123456789012345678901234567890]}}})",
             R"({"device":{"inputList":{"itemKeys":["123456789012345678901234567890",1.2345678901234568e+29],"items":{}}}})"},
        Case{"key order is by bytes: a prefix first, capitals before lower case",
             R"({"device":{"inputList":{"itemKeys":{"ab":1,"a":2,"B":3,"\u00e9":4,"b":5}}}})",
             "{\"device\":{\"inputList\":{\"itemKeys\":{\"B\":3,\"a\":2,\"ab\":1,\"b\":5,\"\xC3\xA9\":4},\"items\":{}}}}"}));

// Three objects are already open before the arrays start: the root, device and inputList. So
// nested(127) holds 124 arrays. `depth` must be at least 4: at 3 itemKeys has no value, and below
// that the unsigned subtraction wraps.
std::string nested(std::size_t depth) {
  // The root and `device` are two levels; the rest are arrays under itemKeys.
  return R"({"device":{"inputList":{"itemKeys":)" + std::string(depth - 3, '[') +
         std::string(depth - 3, ']') + "}}}";
}

// `depth` arrays or objects nested in one another, the root and `device` included, the innermost
// holding `innermost` (nothing: empty).
std::string nested_with(std::size_t depth, const std::string& innermost, bool objects) {
  // The two halves grow together, so the text stays balanced at any depth.
  std::string open = R"({"device":{"inputList":{"itemKeys":)", close = "}}}";
  // Starts at 3 for the objects already open in the prefix.
  for (std::size_t i = 3; i < depth; ++i) {
    // An object level needs a key before its value, so it opens with five characters where an
    // array needs one.
    open += objects ? R"({"k":)" : "[";
    close.insert(0, objects ? "}" : "]");
  }
  // An object that ends in "k": with no value would be invalid JSON and be refused for that, not
  // for its depth.
  if (objects && innermost.empty()) {
    // The innermost object is empty: replace its opening member by nothing.
    open.resize(open.size() - 5);
    // Puts back the brace that was cut with the key, so the level count is unchanged and `close`
    // still fits.
    open += "{";
  }
  return open + innermost + close;
}

// The ten characters compared are exactly {"device":, which a refusal starting with "FAIL: "
// cannot match.
TEST(CompactionDepth, AtMost127NestedArraysOrObjectsWhateverTheInnermostHolds) {
  EXPECT_EQ(compact(nested(127)).substr(0, 10), R"({"device":)");
  EXPECT_EQ(compact(nested(128)), "FAIL: " + kUnreadable);
  for (const bool objects : {false, true})
    for (const std::string innermost : {"", "1", "\"s\"", "null"}) {
      // Names the combination in a failure, since the same two checks run for eight of them.
      SCOPED_TRACE((objects ? "objects ending in " : "arrays ending in ") + innermost);
      EXPECT_EQ(compact(nested_with(127, innermost, objects)).substr(0, 10), R"({"device":)");
      EXPECT_EQ(compact(nested_with(128, innermost, objects)), "FAIL: " + kUnreadable);
    }
  // A deep store read first must not change the limit for the next one.
  EXPECT_EQ(compact(std::string(200000, ' ') + nested(128)), "FAIL: " + kUnreadable);
  // The limit must also not shrink after a refusal: 127 levels are still accepted right after a
  // refused store.
  EXPECT_EQ(compact(nested_with(127, "1", true)).substr(0, 10), R"({"device":)");
}

// The padding lies outside `device`, so it is dropped and the answer stays tiny however large the
// store is. `size` must be at least 72: 70 bytes of prefix and 2 of ending, or the subtraction
// wraps.
std::string store_of_size(std::size_t size) {
  std::string store = R"({"device":{"inputList":{"items":{"IN_1":{"status":{"pp":1}}}}},"pad":")";
  // The 2 stands for the closing quote and brace; a size of 4096 gets 4024 letters.
  store += std::string(size - store.size() - 2, 'p') + "\"}";
  return store;
}

// The parsers kept between stores hold what a typical store needs; one that read an unusually
// large store gives its buffers back.
TEST(CompactionMemory, BuffersOfAnUnusuallyLargeStoreAreGivenBack) {
  using tarnwick::device::kept_store_parser_capacity;
  using tarnwick::device::kKeptStoreCapacity;
  // Starts from nothing, so that parsers kept from earlier tests do not count in the figures
  // below.
  tarnwick::device::release_store_parser();
  EXPECT_EQ(kept_store_parser_capacity(), 0u);

  const std::string typical = store_of_size(4u << 20);
  ASSERT_EQ(compact(typical).substr(0, 10), R"({"device":)");
  const std::size_t kept_typical = kept_store_parser_capacity();
  EXPECT_GE(kept_typical, typical.size()) << "a typical store's parser is kept for the next one";
  EXPECT_LE(kept_typical, kKeptStoreCapacity);

  // Derived from the limit, so the store stays 8 MiB above it if the limit changes.
  const std::string large = store_of_size(kKeptStoreCapacity + (8u << 20));
  ASSERT_EQ(compact(large).substr(0, 10), R"({"device":)");
  EXPECT_LE(kept_store_parser_capacity(), kKeptStoreCapacity) << "the large store's buffers stayed";

  // Giving buffers back must not stop later keeping: the next typical store leaves its parser
  // behind again.
  ASSERT_EQ(compact(typical).substr(0, 10), R"({"device":)");
  EXPECT_GE(kept_store_parser_capacity(), typical.size());
  EXPECT_LE(kept_store_parser_capacity(), kKeptStoreCapacity);
}

// A compaction never waits for another one: a small store started while a large one is being
// compacted on another thread is done before the large one.
TEST(CompactionThreads, NoCompactionWaitsForAnother) {
  // 96 MiB, so that its compaction outlasts the pause and the small store below.
  const std::string large = store_of_size(96u << 20);
  std::string small = store_of_size(4096);
  std::atomic<bool> large_started{false}, large_done{false};
  std::thread worker([&] {
    // Set before the call, so it only shows that the thread runs; the short sleep below gives it
    // time to get into the compaction.
    large_started = true;
    EXPECT_EQ(compact(large).substr(0, 10), R"({"device":)");
    large_done = true;
  });
  while (!large_started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // EXPECT rather than ASSERT, because returning here would destroy a thread not yet joined and
  // end the program.
  EXPECT_EQ(compact(small).substr(0, 10), R"({"device":)");
  // Must be read before the join, after which large_done is true in any case.
  const bool overtook = !large_done;
  worker.join();
  EXPECT_TRUE(overtook) << "the small store waited for the large one";
}

TEST(CompactionThreads, ConcurrentCompactionsAllGetTheSameResult) {
  std::string store = R"({"device":{"inputList":{"items":{)";
  // Gives IN_0 to IN_1999, each with its own number as `pp`, so a mix-up between threads would
  // show in the text.
  for (int i = 0; i < 2000; ++i) store += (i ? "," : "") + std::string(R"("IN_)") + std::to_string(i) + R"(":{"status":{"pp":)" + std::to_string(i) + "}}";
  store += "}}}}";
  // Computed before the threads start; they are compared with this single-threaded answer, not
  // with a fixed text.
  const std::string expected = compact(store);
  std::vector<std::thread> threads;
  // One slot for each thread, so no two threads write the same int and no lock is needed. The size
  // must match the thread count.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The comparison adds 1 for a differing answer. Counting here leaves the checks to the main
      // thread.
      for (int i = 0; i < 50; ++i) mismatches[t] += compact(store) != expected;
    });
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
