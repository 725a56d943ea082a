// Device store compaction against simdjson's own parse of the same buffer, on generated stores of
// about 8 MB and 100 MB whose bytes are mostly in sections the compaction drops.
//
//   build-*/bench/compaction/compaction_bench
//
// Throughput is bytes of store per second. peak_x_body = (body + peak growth of the process while
// one compaction reads it with a new parser) / body; kept_x_body and kept_MB = growth that stays
// held once that compaction has answered (the parsers kept between stores), / body and in MB.
// BM_MemoryKept reads a typical (8 MB) store, then a large (100 MB) one, then the typical one
// again, and shows what stays held after each.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "device/request_bridge.h"
#include "device/store_compaction.h"

namespace {

class Generator {
 public:
  explicit Generator(std::size_t target) : target_(target) {}

  std::string store() {
    out_.reserve(target_ + (1 << 20));
    out_ += R"({"device":{"system":{"deviceList":{"itemKeys":["DEVICE_1"],"items":{"DEVICE_1":{"pp":{"dev":"LP_4K","label":"Main stage"},"hardware":{"cardList":{"items":{)";
    const char* kinds[] = {"PROC", "IN", "OUT"};
    for (int k = 0; k < 3; ++k)
      for (int i = 1; i <= 4; ++i)
        out_ += std::string(k || i > 1 ? "," : "") + "\"" + kinds[k] + "_" + std::to_string(i) +
                R"(":{"pp":{"isAvailable":true,"isPlugged":true,"isEnabled":)" +
                (i == 4 ? "false" : "true") + R"(,"type":")" + kinds[k] + R"(","serial":")" + word(12) + "\"}}";
    out_ += "}}}}}}},";
    list("inputList", "IN", 64, false);
    list("outputList", "OUT", 64, false);
    list("screenList", "S", 8, true);
    list("auxiliaryList", "A", 8, false);
    // The bulk: sections the page never reads.
    out_ += R"("presetList":{"items":{)";
    for (int i = 0; !full(); ++i) {
      if (i) out_ += ",";
      out_ += "\"PRESET_" + std::to_string(i) + "\":";
      blob(3);
    }
    out_ += "}}}}";
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= target_; }
  std::string word(int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng_() % 26));
    return w;
  }
  void section(const char* name) {
    out_ += "\"" + std::string(name) + R"(":{"pp":{"label":")" + word(10) + R"(","isEnabled":true,"capacity":)" +
            std::to_string(rng_() % 4 + 1) + R"(,"rate":)" + std::to_string(static_cast<double>(rng_() % 100000) / 1000.0) +
            R"(},"meta":{"rev":)" + std::to_string(rng_()) + "}}";
  }
  void list(const char* name, const char* prefix, int n, bool layers) {
    out_ += "\"" + std::string(name) + R"(":{"itemKeys":[)";
    for (int i = 1; i <= n; ++i) out_ += std::string(i > 1 ? "," : "") + "\"" + prefix + "_" + std::to_string(i) + "\"";
    out_ += R"(],"items":{)";
    for (int i = 1; i <= n; ++i) {
      out_ += std::string(i > 1 ? "," : "") + "\"" + prefix + "_" + std::to_string(i) + "\":{";
      section("control");
      out_ += ",";
      section("status");
      out_ += ",";
      section("mapping");
      out_ += R"(,"canvas":{"status":{"pp":{"width":3840,"height":2160}}},"history":)";
      blob(2);
      if (layers) {
        out_ += R"(,"layerList":{"items":{)";
        for (int l = 1; l <= 24; ++l) {
          out_ += std::string(l > 1 ? "," : "") + "\"LAYER_" + std::to_string(l) + "\":{";
          section("status");
          out_ += "}";
        }
        out_ += "}}";
      }
      out_ += "}";
    }
    out_ += "}},";
  }
  void blob(int depth) {
    out_ += "{";
    const int members = 4 + static_cast<int>(rng_() % 6);
    for (int m = 0; m < members; ++m) {
      if (m) out_ += ",";
      out_ += "\"" + word(6) + "\":";
      switch (rng_() % 6) {
        case 0: out_ += "\"" + word(20) + "\""; break;
        case 1: out_ += std::to_string(rng_() % 1000000); break;
        case 2: out_ += std::to_string(static_cast<double>(rng_() % 1000000) / 977.0); break;
        case 3: out_ += rng_() % 2 ? "true" : "null"; break;
        case 4: out_ += "[" + std::to_string(rng_() % 100) + ",\"" + word(4) + "\",false]"; break;
        default:
          if (depth > 0) blob(depth - 1);
          else out_ += "\"x\"";
      }
    }
    out_ += "}";
  }

  std::size_t target_;
  std::string out_;
  std::mt19937_64 rng_{42};
};

// A store with padding spare after it, as the bridge's body buffer has.
struct Store {
  std::string text;
  explicit Store(std::size_t size) : text(Generator(size).store()) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  }
};

const Store& store(std::size_t megabytes) {
  static const Store small(8u << 20), large(100u << 20);
  return megabytes == 8 ? small : large;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// Peak growth of the process (KiB) while `work` runs once on a fresh thread.
template <class Work>
double peak_x_body(const Store& s, Work work) {
  long before = 0, peak = 0;
  std::thread fresh([&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_kb("VmRSS:");
    work();
    peak = status_kb("VmHWM:");
  });
  fresh.join();
  const double body_kb = static_cast<double>(s.text.size()) / 1024.0;
  return (body_kb + static_cast<double>(peak - before)) / body_kb;
}

// Memory (KiB) that `work` leaves behind, run on a thread that lives on after it, as a worker of
// the thread pool does.
template <class Work>
long kept_kb(Work work) {
  long before = 0, after = 0;
  std::thread worker([&] {
    before = status_kb("VmRSS:");
    work();
    after = status_kb("VmRSS:");
  });
  worker.join();
  return after - before;
}

bool compact_once(const Store& s) {
  auto r = tarnwick::device::finish_live_premier_body(tarnwick::device::DEVICE_STORE_PATH, s.text.data(),
                                                      s.text.size(), s.text.capacity());
  benchmark::DoNotOptimize(r);
  return r.ok();
}

void BM_ParseOnly(benchmark::State& state) {
  const auto& s = store(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(s.text.data(), s.text.size(), false);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["peak_x_body"] = peak_x_body(s, [&] {
    simdjson::dom::parser fresh;
    auto doc = fresh.parse(s.text.data(), s.text.size(), false);
    benchmark::DoNotOptimize(doc);
  });
}

void BM_Compaction(benchmark::State& state) {
  const auto& s = store(static_cast<std::size_t>(state.range(0)));
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto r = tarnwick::device::finish_live_premier_body(tarnwick::device::DEVICE_STORE_PATH, s.text.data(),
                                                        s.text.size(), s.text.capacity());
    if (!r) state.SkipWithError(r.error().c_str());
    out_size = r ? r.value().size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["store_MB"] = static_cast<double>(s.text.size()) / 1e6;
  state.counters["compact_KB"] = static_cast<double>(out_size) / 1e3;

  // Peak memory of one compaction with a new parser, as for the first store of a process.
  tarnwick::device::release_store_parser();
  state.counters["peak_x_body"] = peak_x_body(s, [&] { compact_once(s); });
  // What stays held once the answer has gone, from a first store.
  tarnwick::device::release_store_parser();
  const long kept = kept_kb([&] { compact_once(s); });
  state.counters["kept_MB"] = static_cast<double>(kept) / 1024.0;
  state.counters["kept_x_body"] = static_cast<double>(kept) / (static_cast<double>(s.text.size()) / 1024.0);
}

void BM_MemoryKept(benchmark::State& state) {
  const auto& typical = store(8);
  const auto& large = store(100);
  long after_typical = 0, after_large = 0, after_typical_again = 0;
  for (auto _ : state) {
    tarnwick::device::release_store_parser();
    long before = 0;
    std::thread worker([&] {
      before = status_kb("VmRSS:");
      compact_once(typical);
      after_typical = status_kb("VmRSS:") - before;
      compact_once(large);
      after_large = status_kb("VmRSS:") - before;
      compact_once(typical);
      after_typical_again = status_kb("VmRSS:") - before;
    });
    worker.join();
  }
  state.counters["kept_after_typical_MB"] = static_cast<double>(after_typical) / 1024.0;
  state.counters["kept_after_large_MB"] = static_cast<double>(after_large) / 1024.0;
  state.counters["kept_after_typical_again_MB"] = static_cast<double>(after_typical_again) / 1024.0;
}

BENCHMARK(BM_ParseOnly)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Compaction)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemoryKept)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
