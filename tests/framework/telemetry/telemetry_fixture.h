// Shared pieces of the telemetry tests: a framework record kept in memory, a
// fixed random spread, and a broker with a started transport and a peer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "framework/backoff/backoff.h"
#include "framework/config/default_store.h"
#include "kovobus/mqtt_transport.h"
#include "kovobus/util/clock.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace plinth::telemetry::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;
// 2024-05-01T10:30:45Z
inline const kovobus::TimePoint kStart = kovobus::TimePoint(1714559445s);

// A framework record in memory. Saves are counted and can be made to fail.
class MemoryStore {
 public:
  explicit MemoryStore(const kovobus::Clock& clock)
      : store_(config::NewDefaultStore([this]() -> config::Default& { return record_; },
                                       [this]() -> kovobus::Result<> {
                                         if (failSaves) return kovobus::Failf("disk full");
                                         ++saves;
                                         return {};
                                       },
                                       clock)) {}

  const std::shared_ptr<config::DefaultStore>& Store() const { return store_; }
  config::TelemetryConfig Settings() const { return store_->Telemetry().value(); }

  std::atomic<bool> failSaves{false};
  std::atomic<int> saves{0};

 private:
  config::Default record_ = config::NewDefault("/w", "/w");
  std::shared_ptr<config::DefaultStore> store_;
};

// A random source from which the spread is always `spread`.
inline RandomSource FixedSpread(Nanos spread) {
  return [value = static_cast<std::uint64_t>(spread.count())](std::span<std::uint8_t> out) {
    std::uint64_t v = value;
    for (auto it = out.rbegin(); it != out.rend(); ++it, v >>= 8) {
      *it = static_cast<std::uint8_t>(v & 0xff);
    }
    return true;
  };
}

// Local times in UTC, a manual clock, logs captured.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Whether a timer or sleep on the clock ends exactly `remaining` from now.
  bool Sleeping(Nanos remaining) const {
    return clock_.WaitForSleeper([remaining](Nanos r) { return r == remaining; }, kWait);
  }
  // Whether one ends in [from, to) from now, without waiting.
  bool SleepingNow(Nanos from, Nanos to) const {
    return clock_.WaitForSleeper([&](Nanos r) { return r >= from && r < to; }, 0ms);
  }

  testing_support::LogCapture logs_;
  kovobus::ManualClock clock_{kStart};
  MemoryStore memory_{clock_};
};

// A broker, a started transport and a peer that sees what the transport
// publishes on the cloud topics.
class BusTest : public TimeTest {
 protected:
  void SetUp() override {
    TimeTest::SetUp();
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "telemetry-test", "", "", true, 1, 1, nullptr);
    ASSERT_TRUE(transport_->Start(kWait).has_value());
    peer_.Subscribe("pt:j1/mt:rsp/rt:cloud/#");
    peer_.Subscribe("pt:j1/mt:cmd/rt:cloud/#");
  }
  void TearDown() override { transport_->Stop(); }

  // The next message the peer sees on `topic`, parsed; null after kWait.
  nlohmann::json Next(const std::string& topic, std::chrono::milliseconds wait = kWait) {
    for (;;) {
      auto m = peer_.Receive(wait);
      if (!m) return nullptr;
      if (m->topic == topic) return nlohmann::json::parse(m->payload);
    }
  }

  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
};

}  // namespace plinth::telemetry::testing
