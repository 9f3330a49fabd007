// Topic parse and match: every received message's topic is parsed, and every
// consumer filter matches against it.
#include <benchmark/benchmark.h>

#include <string>

#include "kovobus/address.h"

namespace {

using namespace kovobus;

// One seven-level topic shared by all four benchmarks: parsed, serialised and matched against.
const std::string kTopic = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:x1";

void BM_NewAddressFromString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewAddressFromString(kTopic));
}
BENCHMARK(BM_NewAddressFromString);

void BM_SerializeAddress(benchmark::State& state) {
  // Parsed once, before the loop, so that only Serialize is timed.
  Address a = *NewAddressFromString(kTopic);
  for (auto _ : state) benchmark::DoNotOptimize(a.Serialize());
}
BENCHMARK(BM_SerializeAddress);

void BM_RouteIncludesTopicMatch(benchmark::State& state) {
  // The two trailing `+` levels stand for the topic's last two levels, so this benchmark times a
  // matching filter.
  const std::string pattern = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+";
  for (auto _ : state) benchmark::DoNotOptimize(RouteIncludesTopic(pattern, kTopic));
}
BENCHMARK(BM_RouteIncludesTopicMatch);

void BM_RouteIncludesTopicMiss(benchmark::State& state) {
  // This filter differs from kTopic at the third level (`rt:ad` against `rt:dev`) and is two
  // levels shorter, so it misses.
  const std::string pattern = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
  for (auto _ : state) benchmark::DoNotOptimize(RouteIncludesTopic(pattern, kTopic));
}
BENCHMARK(BM_RouteIncludesTopicMiss);

}  // namespace
