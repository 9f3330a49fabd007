// Many readings per second for several homes through the real client and
// manager: nothing is lost while no more than the measurement queue holds is
// in flight, every home keeps its order, and memory does not grow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/stream/manager.h"
#include "kovobus/util/channel.h"
#include "stream_fixture.h"

namespace enmira::stream {
namespace {

using nlohmann::json;

class PowerHandler final : public Handler {
 public:
  kovobus::Result<> HandleMeasurement(const HomeMeasurement& m) override {
    values.Put(m.PowerConsumption.Val);
    return {};
  }
  kovobus::Channel<double> values{1000};
};

// Resident memory of the process, in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

class StreamSoakTest : public streamtest::StreamTest {};

TEST_F(StreamSoakTest, ManyReadingsForSeveralHomesAreAllDeliveredInOrder) {
  const std::vector<std::string> homes = {"home-1", "home-2", "home-3", "home-4"};
  // Four homes times four readings: a burst fills the measurement queue at most.
  constexpr int kPerBurst = 4;
  static_assert(kPerBurst * 4 <= static_cast<int>(kMeasurementQueueCapacity));

  auto client = NewStream();
  ManagerOptions options;
  options.random = streamtest::ZeroRandom;
  auto manager = NewManager(client, config_, nullptr, options);
  ASSERT_OK(manager->Start());
  std::map<std::string, std::shared_ptr<PowerHandler>> handlers;
  for (const auto& h : homes) {
    handlers[h] = std::make_shared<PowerHandler>();
    manager->Register(h, handlers[h]);
  }
  for (const auto& h : homes) {
    ASSERT_TRUE(logs_.WaitFor(
        1, [&](const auto& l) { return l.Text() == "debug Subscribed home '" + h + "'"; },
        streamtest::kWait));
  }
  ASSERT_OK(peer_->WaitForSubscriptions(homes.size()));
  // From here on only what the test asserts on: a trace of every reading
  // would itself grow.
  kovobus::log::SetLevel(kovobus::log::Level::kWarn);
  logs_.Clear();

  double next = 0;
  auto burst = [&]() {
    std::vector<json> readings;
    const double first = next;
    for (int i = 0; i < kPerBurst; ++i) readings.push_back({{"power", next++}});
    for (const auto& h : homes) ASSERT_OK(peer_->PushReadings(h, readings));
    for (const auto& h : homes) {
      for (int i = 0; i < kPerBurst; ++i) {
        auto v = handlers[h]->values.TakeFor(streamtest::kWait);
        ASSERT_TRUE(v) << h << " lost a reading";
        ASSERT_EQ(*v, first + i) << h;
      }
    }
  };

  for (int i = 0; i < 25; ++i) ASSERT_NO_FATAL_FAILURE(burst());
  const std::size_t rss_before = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  int bursts = 0;
  while (bursts < 600 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    ASSERT_NO_FATAL_FAILURE(burst());
    ++bursts;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t rss_after = ResidentBytes();
  const double per_second = bursts * kPerBurst * homes.size() / seconds;
  RecordProperty("readings_per_second", std::to_string(static_cast<int>(per_second)));
  std::printf("soak: %d bursts, %.0f readings/s, resident %zu -> %zu KiB\n", bursts, per_second,
              rss_before / 1024, rss_after / 1024);

  EXPECT_EQ(logs_.CountPrefix("warning Client unable to push"), 0u);
  EXPECT_EQ(logs_.CountPrefix("error "), 0u);
  if (!kSanitized) {
    // Allocator slack only; a per-reading leak of even 100 bytes shows here.
    EXPECT_LT(rss_after, rss_before + 2 * 1024 * 1024);
  }
  (void)manager->Stop();
  client->Stop();
}

}  // namespace
}  // namespace enmira::stream
