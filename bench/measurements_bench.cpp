// The live measurement path: one `next` frame of the supplier's stream per
// reading of every home, every few seconds.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "internal/stream/cache.h"
#include "internal/stream/measurements.h"

namespace {

constexpr const char* kFrame =
    R"({"id":"6f1c2a7e-3b9d-4f0e-9a55-1d2c3b4a5f60","type":"next","payload":{"data":)"
    R"({"liveMeasurement":{"timestamp":"2024-03-05T14:07:09.000+01:00","power":1234,)"
    R"("powerProduction":0,"lastMeterConsumption":12345.678,"lastMeterProduction":42.1,)"
    R"("voltagePhase1":230.1,"voltagePhase2":231.2,"voltagePhase3":229.8,"currentL1":1.2,)"
    R"("currentL2":2.3,"currentL3":0.4,"signalStrength":-72}}}})";

const kovobus::TimePoint kNow = kovobus::TimePoint(std::chrono::seconds(1709647629));

// Decoding the whole frame and reading the measurement out of it.
void BM_ParseFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = nlohmann::json::parse(kFrame);
    auto m = enmira::ParseLiveMeasurement(frame["payload"]["data"]["liveMeasurement"], kNow);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseFrame);

// Only the measurement model's part of it.
void BM_ParseLiveMeasurement(benchmark::State& state) {
  const auto live = nlohmann::json::parse(kFrame)["payload"]["data"]["liveMeasurement"];
  for (auto _ : state) {
    auto m = enmira::ParseLiveMeasurement(live, kNow);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseLiveMeasurement);

void BM_CacheSetMeasurement(benchmark::State& state) {
  const auto live = nlohmann::json::parse(kFrame)["payload"]["data"]["liveMeasurement"];
  const auto m = *enmira::ParseLiveMeasurement(live, kNow);
  auto cache = enmira::NewCache();
  for (auto _ : state) {
    cache->SetMeasurement(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CacheSetMeasurement);

}  // namespace
