// Pieces shared by the meter thing and measurement handler tests: a stream
// manager stand-in whose feed state the test sets, and real meter things
// built by the factory inside a real adapter, publishing on a real broker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/adapter/adapter_fixture.h"
#include "framework/adapter/state.h"
#include "internal/enmira/thing.h"
#include "internal/stream/manager.h"
#include "internal/stream/measurements.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace enmira::metertest {

using namespace std::chrono_literals;

// 2024-05-01 10:30:45 UTC.
inline constexpr kovobus::TimePoint kStart{std::chrono::seconds(1714559445)};
// The home the meter tests report on.
inline constexpr const char* kHome = "home-1";

// The stream manager as far as meter things see it: which homes are
// registered with which handler, and whether a home's feed is live (set by
// the test; only a registered home can be live).
class FakeManager final : public stream::Manager {
 public:
  void Register(const std::string& home_id, std::shared_ptr<Handler> handler) override {
    std::lock_guard lock(mu_);
    registered_.push_back(home_id);
    handlers_.emplace(home_id, std::move(handler));
  }
  void Unregister(const std::string& home_id) override {
    std::lock_guard lock(mu_);
    unregistered_.push_back(home_id);
    handlers_.erase(home_id);
  }
  bool Connected(const std::string& home_id) const override {
    std::lock_guard lock(mu_);
    return handlers_.contains(home_id) && live_.contains(home_id);
  }
  void TriggerReconnect() override {}
  kovobus::Result<> Start() override { return {}; }
  kovobus::Result<> Stop() override { return {}; }
  std::uint64_t OperationsHandled() const override { return 0; }

  void SetLive(const std::string& home_id, bool live) {
    std::lock_guard lock(mu_);
    if (live) {
      live_.insert(home_id);
    } else {
      live_.erase(home_id);
    }
  }
  // The handler the home is registered with; null when it is not.
  std::shared_ptr<Handler> HandlerOf(const std::string& home_id) const {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(home_id);
    return it == handlers_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::vector<std::string> Unregistered() const {
    std::lock_guard lock(mu_);
    return unregistered_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
  std::set<std::string> live_;
  std::vector<std::string> registered_;
  std::vector<std::string> unregistered_;
};

// The seed the application makes for a home.
inline plinth::adapter::ThingSeedPtr HomeSeed(const std::string& home_id,
                                              const std::string& label) {
  return std::make_shared<plinth::adapter::ThingSeed>(
      plinth::adapter::ThingSeed{home_id, nlohmann::json(Info{home_id, label}), home_id});
}

// A reading as the stream client makes it from a `liveMeasurement` object,
// received at `at`.
inline HomeMeasurement Reading(const std::string& home_id, const nlohmann::json& live,
                               kovobus::TimePoint at) {
  auto parsed = ParseLiveMeasurement(live, at);
  EXPECT_TRUE(parsed.has_value()) << live.dump();
  HomeMeasurement m = parsed.value_or(HomeMeasurement{});
  m.HomeID = home_id;
  return m;
}

// An adapter with the meter thing factory on a manual clock, publishing on
// the fixture's broker, over a fake stream manager.
class MeterThingTest : public plinth::adapter::testing::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    if (HasFatalFailure()) return;
    auto state = plinth::adapter::NewState(dir_.Path().string());
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    state_ = *state;
    factory_ = NewThingFactory(nullptr, manager_, clock_);
    adapter_ = plinth::adapter::NewAdapter(publisher_, state_, factory_, "enmira", "1");
  }

  // Adds the home's thing with its feed live and gives the handler it
  // registered; what adding it published is drained.
  std::shared_ptr<Handler> AddHome(const std::string& home_id) {
    EXPECT_OK(adapter_->CreateThing(*HomeSeed(home_id, "Flat")));
    manager_->SetLive(home_id, true);
    Drain();
    return manager_->HandlerOf(home_id);
  }

  kovobus::ManualClock clock_{kStart};
  testing_support::TempDir dir_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  plinth::adapter::StatePtr state_;
  std::shared_ptr<plinth::adapter::ThingFactory> factory_;
  plinth::adapter::AdapterPtr adapter_;
};

}  // namespace enmira::metertest
