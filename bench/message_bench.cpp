// Envelope parse and serialise: every bus message passes through one of them.
#include <benchmark/benchmark.h>

#include <string>

#include "kovobus/message.h"
#include "kovobus/util/log.h"

namespace {

using namespace kovobus;

// A command as the hub's UI sends it (about 330 bytes).
const std::string kCommand =
    R"({"type":"cmd.meter.get_report","serv":"meter_elec","val_t":"string","val":"W",)"
    R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.123+02:00",)"
    R"("uid":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1",)"
    R"("src":"ui","topic":"pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:x1"})";

KovoMessagePtr MeterReport() {
  KovoMessagePtr m =
      NewFloatMessage("evt.meter.report", "meter_elec", 1234.5, {{"unit", "W"}}, {}, nullptr);
  m->WithStorageStrategy("aggregate", "");
  m->Source = "enmira";
  return m;
}

void BM_ParseCommand(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);  // the trace lines of absent keys stay off
  for (auto _ : state) benchmark::DoNotOptimize(NewMessageFromBytes(kCommand));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCommand.size()));
}
BENCHMARK(BM_ParseCommand);

void BM_SerializeCommand(benchmark::State& state) {
  KovoMessagePtr m = *NewMessageFromBytes(kCommand);
  for (auto _ : state) benchmark::DoNotOptimize(m->SerializeToJson());
}
BENCHMARK(BM_SerializeCommand);

void BM_ParseMeterReport(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  const std::string json = *MeterReport()->SerializeToJson();
  for (auto _ : state) benchmark::DoNotOptimize(NewMessageFromBytes(json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseMeterReport);

void BM_SerializeMeterReport(benchmark::State& state) {
  KovoMessagePtr m = MeterReport();
  for (auto _ : state) benchmark::DoNotOptimize(m->SerializeToJson());
}
BENCHMARK(BM_SerializeMeterReport);

// Building a report includes a fresh UUID and creation time.
void BM_NewMeterReport(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MeterReport());
}
BENCHMARK(BM_NewMeterReport);

}  // namespace
