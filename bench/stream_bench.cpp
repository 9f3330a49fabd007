// The road of a live reading inside the adapter: a `next` frame as read off
// the WebSocket -> decoded and parsed as the stream client does -> offered to
// the client's measurement queue -> the manager's measurement listener -> the
// home's handler, all on the thread that read the frame (the I/O loop). The
// socket itself is left out (its latency is the network's, not ours).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/config/config.h"
#include "internal/stream/client.h"
#include "internal/stream/client_message.h"
#include "internal/stream/manager.h"
#include "internal/stream/measurements.h"
#include "kovobus/util/channel.h"

namespace {

using namespace enmira::stream;

constexpr const char* kFrame =
    R"({"id":"6f1c2a7e-3b9d-4f0e-9a55-1d2c3b4a5f60","type":"next","payload":{"data":)"
    R"({"liveMeasurement":{"power":1234,"powerProduction":0,"lastMeterConsumption":12345.678,)"
    R"("lastMeterProduction":42.1,"voltagePhase1":230.1,"voltagePhase2":231.2,)"
    R"("voltagePhase3":229.8,"currentL1":1.2,"currentL2":2.3,"currentL3":0.4,)"
    R"("signalStrength":-72}}}})";

// A client that only carries the queues; the benchmark plays its reading of
// frames.
class QueueClient final : public Client {
 public:
  // What the client does with a parsed reading.
  void Deliver(MeasurementPtr m) {
    if (!measurements_.TryPut(std::move(m))) return;
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_();
  }
  void SetMeasurementListener(std::function<void()> listener) override {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
  }
  void Start() override {}
  void Stop() override {}
  kovobus::Result<> Subscribe(const std::string&) override { return {}; }
  kovobus::Result<> Unsubscribe(const std::string&) override { return {}; }
  void TriggerReconnect() override {}
  bool Connected() const override { return true; }
  bool Running() const override { return true; }
  kovobus::Channel<bool>& ConnectedC() override { return connected_; }
  kovobus::Channel<std::string>& UnsubscriptionC() override { return unsubscriptions_; }
  kovobus::Channel<MeasurementPtr>& MeasurementC() override { return measurements_; }

 private:
  kovobus::Channel<bool> connected_{kConnectedQueueCapacity};
  kovobus::Channel<std::string> unsubscriptions_{kUnsubscriptionQueueCapacity};
  kovobus::Channel<MeasurementPtr> measurements_{kMeasurementQueueCapacity};
  std::mutex listener_mu_;
  std::function<void()> listener_;
};

class SignallingHandler final : public enmira::Handler {
 public:
  kovobus::Result<> HandleMeasurement(const enmira::HomeMeasurement& m) override {
    handled.Put(m.PowerConsumption.Val);
    return {};
  }
  kovobus::Channel<double> handled{1};
};

// What the client does with a frame before it offers the record.
MeasurementPtr FrameToMeasurement(std::string_view frame) {
  auto m = DecodeMessage(std::string(frame));
  auto payload = DecodeNextPayload(m->Payload);
  auto parsed =
      enmira::ParseLiveMeasurement(payload->LiveMeasurement, kovobus::SystemClock().Now());
  parsed->HomeID = "home-1";
  return std::make_shared<enmira::HomeMeasurement>(std::move(*parsed));
}

void BM_NextFrameToHandler(benchmark::State& state) {
  auto client = std::make_shared<QueueClient>();
  // No file is read or written: the backoff settings are the defaults.
  auto config = enmira::config::NewConfigService("/nonexistent");
  auto manager = NewManager(client, config, nullptr);
  auto handler = std::make_shared<SignallingHandler>();
  (void)manager->Start();
  manager->Register("home-1", handler);
  const std::string frame = kFrame;
  for (auto _ : state) {
    client->Deliver(FrameToMeasurement(frame));
    benchmark::DoNotOptimize(handler->handled.Take());
  }
  (void)manager->Stop();
}
BENCHMARK(BM_NextFrameToHandler)->UseRealTime();

// The parsing part alone, on the calling thread.
void BM_NextFrameToMeasurement(benchmark::State& state) {
  const std::string frame = kFrame;
  for (auto _ : state) benchmark::DoNotOptimize(FrameToMeasurement(frame));
}
BENCHMARK(BM_NextFrameToMeasurement);

}  // namespace
