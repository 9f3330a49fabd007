// Many readings per second for several homes through the real client and
// manager: nothing is lost while no more than the measurement queue holds is
// in flight, every home keeps its order, and memory does not grow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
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

// Bytes the process's heap holds: chunks in use and blocks mapped on their
// own. Unlike resident memory this moves by the byte, not by the page, and
// does not count memory the allocator keeps after a free.
std::size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The sanitizers bring their own allocator, which mallinfo2 does not see
// (and AddressSanitizer reports leaks itself).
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
  const std::size_t heap_before = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  int bursts = 0;
  while (bursts < 600 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    ASSERT_NO_FATAL_FAILURE(burst());
    ++bursts;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t heap_after = HeapInUse();
  const std::size_t readings = static_cast<std::size_t>(bursts) * kPerBurst * homes.size();
  const double per_second = static_cast<double>(readings) / seconds;
  RecordProperty("readings_per_second", std::to_string(static_cast<int>(per_second)));
  std::printf("soak: %zu readings, %.0f readings/s, heap in use %zu -> %zu bytes\n", readings,
              per_second, heap_before, heap_after);

  EXPECT_EQ(logs_.CountPrefix("warning Client unable to push"), 0u);
  EXPECT_EQ(logs_.CountPrefix("error "), 0u);
  if (!kSanitized) {
    // Nothing a reading brings may stay behind. Between two points of the
    // loop the heap moves by a few KiB (buffers, a queue's blocks); the bound
    // leaves 64 KiB for that. A leak of one heap block (32 bytes at least) per
    // reading passes it after 2048 readings; a full run of 9600 catches a leak
    // of 7 bytes per reading, that is one block for every fifth reading.
    constexpr std::size_t kBound = 64 * 1024;
    ASSERT_GE(readings, 2048u) << "too few readings to tell a leak";
    EXPECT_LT(heap_after, heap_before + kBound)
        << "the heap grew by " << (heap_after - heap_before) / readings << " bytes per reading";
  }
  (void)manager->Stop();
  client->Stop();
}

}  // namespace
}  // namespace enmira::stream
