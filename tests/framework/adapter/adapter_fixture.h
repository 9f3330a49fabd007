// A real broker with the transport, an event manager and the adapter's
// publisher on it, and a peer that reads everything published on events
// topics, for tests of what the adapter framework puts on the bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/adapter/publisher.h"
#include "framework/event/event.h"
#include "kovobus/mqtt_transport.h"
#include "support/mosquitto.h"

namespace plinth::adapter::testing {

inline constexpr const char* kAdapterEventTopic = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";

// One message the peer received: its topic and its parsed envelope.
struct Published {
  std::string topic;
  std::string payload;  // as it came off the wire
  nlohmann::json envelope;
  std::string type() const { return envelope.value("type", ""); }
  const nlohmann::json& val() const { return envelope["val"]; }
};

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "adapter-test", "", "", true, 1, 1, nullptr);
    auto started = transport_->Start(std::chrono::seconds(10));
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    peer_.Subscribe("pt:j1/mt:evt/#");
    events_ = event::NewManager();
    publisher_ = NewPublisher(transport_, events_, "enmira", "1");
  }
  void TearDown() override { transport_->Stop(); }

  // Everything published since the last call, in order: a marker published
  // after it through the same transport arrives after all of it.
  std::vector<Published> Drain() {
    auto marker = kovobus::NewNullMessage("evt.test.marker", "test", {}, {}, nullptr);
    EXPECT_TRUE(transport_->PublishToTopic("pt:j1/mt:evt/rt:app/rn:test/ad:1", *marker));
    std::vector<Published> out;
    for (;;) {
      auto raw = peer_.Receive(std::chrono::seconds(10));
      if (!raw) {
        ADD_FAILURE() << "the marker did not arrive";
        return out;
      }
      auto envelope = nlohmann::json::parse(raw->payload);
      if (envelope.value("type", "") == "evt.test.marker") return out;
      out.push_back({raw->topic, raw->payload, std::move(envelope)});
    }
  }

  // The messages of `Drain` with that type.
  std::vector<Published> DrainOfType(const std::string& type) {
    std::vector<Published> out;
    for (auto& p : Drain()) {
      if (p.type() == type) out.push_back(std::move(p));
    }
    return out;
  }

  testing_support::Mosquitto broker_;
  testing_support::MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::shared_ptr<event::Manager> events_;
  PublisherPtr publisher_;
};

}  // namespace plinth::adapter::testing
