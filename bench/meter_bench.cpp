// One live reading from the `next` frame's text to the meter report bytes
// handed to the MQTT client: the frame decoded and parsed as the stream
// client does, the measurement handler of a real meter thing deciding what is
// due, the meter service asking the thing's controller for the numbers, the
// publisher addressing the envelopes, and the envelopes serialised. The bus
// stand-in only serialises and drops the bytes; the manager's queue and the
// network are left out (see stream_bench.cpp for the queue).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/adapter/adapter.h"
#include "framework/adapter/publisher.h"
#include "framework/adapter/state.h"
#include "framework/event/event.h"
#include "internal/enmira/thing.h"
#include "internal/stream/client_message.h"
#include "internal/stream/manager.h"
#include "internal/stream/measurements.h"
#include "kovobus/message_bus.h"
#include "kovobus/util/clock.h"
#include "kovobus/util/log.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHome = "home-1";

constexpr const char* kFrame =
    R"({"id":"6f1c2a7e-3b9d-4f0e-9a55-1d2c3b4a5f60","type":"next","payload":{"data":)"
    R"({"liveMeasurement":{"power":1234,"powerProduction":0,"lastMeterConsumption":12345.678,)"
    R"("lastMeterProduction":42.1,"voltagePhase1":230.1,"voltagePhase2":231.2,)"
    R"("voltagePhase3":229.8,"currentL1":1.2,"currentL2":2.3,"currentL3":0.4,)"
    R"("signalStrength":-72}}}})";

// Serialises what it is asked to publish, as the transport does before it
// hands the bytes to the MQTT client, and counts the bytes.
class SerialisingBus final : public kovobus::MessageBus {
 public:
  kovobus::Result<void> Publish(kovobus::Address&, kovobus::KovoMessage& msg) override {
    return Serialise(msg);
  }
  kovobus::Result<void> PublishToTopic(std::string_view, kovobus::KovoMessage& msg) override {
    return Serialise(msg);
  }
  kovobus::Result<void> Flush(std::chrono::nanoseconds) override { return {}; }
  kovobus::Result<void> Subscribe(std::string_view) override { return {}; }
  kovobus::Result<void> Unsubscribe(std::string_view) override { return {}; }
  void RegisterChannel(const std::string&, std::shared_ptr<kovobus::MessageCh>) override {}
  void RegisterChannelWithFilter(const std::string&, std::shared_ptr<kovobus::MessageCh>,
                                 kovobus::KovoFilter) override {}
  void UnregisterChannel(const std::string&) override {}

  std::size_t messages = 0;
  std::size_t bytes = 0;

 private:
  kovobus::Result<void> Serialise(const kovobus::KovoMessage& msg) {
    auto serialised = msg.SerializeToJson();
    if (!serialised) return kovobus::Fail(serialised.error());
    benchmark::DoNotOptimize(serialised->data());
    ++messages;
    bytes += serialised->size();
    return {};
  }
};

// A feed that is always live; keeps the handler a thing registers.
class LiveManager final : public enmira::stream::Manager {
 public:
  void Register(const std::string&, std::shared_ptr<enmira::Handler> h) override {
    handler = std::move(h);
  }
  void Unregister(const std::string&) override { handler.reset(); }
  bool Connected(const std::string&) const override { return true; }
  void TriggerReconnect() override {}
  kovobus::Result<> Start() override { return {}; }
  kovobus::Result<> Stop() override { return {}; }
  std::uint64_t OperationsHandled() const override { return 0; }

  std::shared_ptr<enmira::Handler> handler;
};

// What the connection task does with a frame before it offers the record.
kovobus::Result<enmira::HomeMeasurement> FrameToMeasurement(std::string_view frame,
                                                            kovobus::TimePoint now) {
  auto m = enmira::stream::DecodeMessage(std::string(frame));
  if (!m) return kovobus::Fail(m.error());
  auto payload = enmira::stream::DecodeNextPayload(m->Payload);
  if (!payload) return kovobus::Fail(payload.error());
  auto parsed = enmira::ParseLiveMeasurement(payload->LiveMeasurement, now);
  if (!parsed) return kovobus::Fail(parsed.error());
  parsed->HomeID = kHome;
  return parsed;
}

// A meter thing for kHome in an adapter whose registry lives in a temporary
// directory, publishing to `bus`. Check Start before using it.
class MeterThing {
 public:
  ~MeterThing() {
    adapter_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  kovobus::Result<> Start(std::shared_ptr<SerialisingBus> bus) {
    std::string pattern = (std::filesystem::temp_directory_path() / "meter_bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return kovobus::Failf("mkdtemp {}: {}", pattern, std::strerror(errno));
    }
    dir_ = pattern;
    auto state = plinth::adapter::NewState(dir_.string());
    if (!state) return kovobus::Fail(state.error());
    auto publisher =
        plinth::adapter::NewPublisher(std::move(bus), plinth::event::NewManager(), "enmira", "1");
    adapter_ = plinth::adapter::NewAdapter(
        publisher, *state, enmira::NewThingFactory(nullptr, manager_, clock_), "enmira", "1");
    nlohmann::json info = enmira::Info{kHome, "Flat"};
    if (auto created = adapter_->CreateThing({kHome, info, kHome}); !created) {
      return kovobus::Fail(created.error());
    }
    if (!manager_->handler) return kovobus::Failf("the thing registered no handler");
    return {};
  }

  enmira::Handler& handler() { return *manager_->handler; }
  kovobus::ManualClock& clock() { return clock_; }

 private:
  kovobus::ManualClock clock_{kovobus::TimePoint(std::chrono::seconds(1714559445))};
  std::filesystem::path dir_;
  std::shared_ptr<LiveManager> manager_ = std::make_shared<LiveManager>();
  plinth::adapter::AdapterPtr adapter_;
};

// Every quantity due: the readings are 11 minutes apart, longer than any
// quantity's longest interval, so each makes a meter report and an extended
// report of nine values.
void BM_NextFrameToMeterReports(benchmark::State& state) {
  kovobus::log::SetLevel(kovobus::log::Level::kInfo);
  auto bus = std::make_shared<SerialisingBus>();
  MeterThing thing;
  if (auto started = thing.Start(bus); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const std::string frame = kFrame;
  const std::size_t messages = bus->messages;  // the inclusion report
  const std::size_t bytes = bus->bytes;
  for (auto _ : state) {
    thing.clock().Advance(11min);
    auto m = FrameToMeasurement(frame, thing.clock().Now());
    if (!m) {
      state.SkipWithError(m.error().Text().c_str());
      break;
    }
    auto handled = thing.handler().HandleMeasurement(*m);
    if (!handled) {
      state.SkipWithError(handled.error().Text().c_str());
      break;
    }
  }
  state.counters["messages_per_reading"] = benchmark::Counter(
      static_cast<double>(bus->messages - messages), benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_reading"] = benchmark::Counter(static_cast<double>(bus->bytes - bytes),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NextFrameToMeterReports);

// The same reading again at the same time: nothing is due, nothing published.
void BM_NextFrameNothingDue(benchmark::State& state) {
  kovobus::log::SetLevel(kovobus::log::Level::kInfo);
  auto bus = std::make_shared<SerialisingBus>();
  MeterThing thing;
  if (auto started = thing.Start(bus); !started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const std::string frame = kFrame;
  auto first = FrameToMeasurement(frame, thing.clock().Now());
  if (!first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  if (auto handled = thing.handler().HandleMeasurement(*first); !handled) {
    state.SkipWithError(handled.error().Text().c_str());
    return;
  }
  const std::size_t before = bus->messages;
  for (auto _ : state) {
    auto m = FrameToMeasurement(frame, thing.clock().Now());
    if (!m) {
      state.SkipWithError(m.error().Text().c_str());
      break;
    }
    auto handled = thing.handler().HandleMeasurement(*m);
    if (!handled) {
      state.SkipWithError(handled.error().Text().c_str());
      break;
    }
  }
  if (bus->messages != before) state.SkipWithError("a report was published");
}
BENCHMARK(BM_NextFrameNothingDue);

}  // namespace
