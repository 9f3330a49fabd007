// A thing factory and connector for tests of the adapter framework: things
// with one plain service, a connector whose answers the test sets and that
// counts how often it was connected, and a factory that can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/adapter/adapter.h"
#include "framework/adapter/thing.h"
#include "kovobus/util/clock.h"

namespace plinth::adapter::testing {

class FakeConnector final : public ControllableConnector {
 public:
  // A ping moves `clock` (when given) by the time set with SetPing.
  explicit FakeConnector(kovobus::ManualClock* clock = nullptr) : clock_(clock) {}

  void Connect(Thing&) override { ++connects; }
  void Disconnect(Thing&) override { ++disconnects; }
  std::shared_ptr<ConnectivityDetails> Connectivity() override {
    std::lock_guard lock(mu_);
    return std::make_shared<ConnectivityDetails>(details_);
  }
  std::shared_ptr<PingDetails> Ping() override {
    std::lock_guard lock(mu_);
    if (clock_ != nullptr) clock_->Advance(ping_takes_);
    return ping_ ? std::make_shared<PingDetails>(*ping_) : nullptr;
  }

  void SetDetails(ConnectivityDetails d) {
    std::lock_guard lock(mu_);
    details_ = std::move(d);
  }
  void SetPing(std::optional<PingDetails> p, std::chrono::nanoseconds takes = {}) {
    std::lock_guard lock(mu_);
    ping_ = std::move(p);
    ping_takes_ = takes;
  }
  bool Live() const { return connects.load() > disconnects.load(); }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};

 private:
  kovobus::ManualClock* const clock_;
  std::mutex mu_;
  ConnectivityDetails details_{"UP", std::nullopt, "good", "indirect"};
  std::optional<PingDetails> ping_ = PingDetails{"SUCCESS", {}};
  std::chrono::nanoseconds ping_takes_{0};
};

// The specification of the test service of a thing at `address`.
inline std::shared_ptr<kovobus::Service> TestServiceSpec(const std::string& address) {
  auto spec = std::make_shared<kovobus::Service>();
  spec->Name = "test_svc";
  spec->Address = "/rt:dev/rn:enmira/ad:1/sv:test_svc/ad:" + address;
  spec->Enabled = true;
  spec->Groups = {"ch_0"};
  spec->Interfaces = {{"in", "cmd.test.get", "null", "1"}};
  return spec;
}

// Builds things whose inclusion report names their address and the seed's
// info "label", each with its own FakeConnector (kept for the test by
// address: the newest one wins).
class FakeFactory final : public ThingFactory {
 public:
  // Things and connectors run on `clock` when given, else on the system clock.
  explicit FakeFactory(kovobus::ManualClock* clock = nullptr) : manual_(clock) {}

  kovobus::Result<ThingPtr> Create(Adapter& adapter, PublisherPtr publisher,
                                   ThingStatePtr state) override {
    std::lock_guard lock(mu_);
    ++creates;
    const std::string address = state->Address();
    if (failing_.contains(address)) return kovobus::Failf("factory refused {}", address);
    std::map<std::string, std::string> info;
    if (auto read = state->Info(info); !read) return kovobus::Fail(read.error());
    auto report = std::make_shared<ThingInclusionReport>();
    report->Address = address;
    report->ProductName = info.contains("label") ? info["label"] : "Fake";
    report->ProductHash = adapter.Name() + " fake";
    report->CommTechnology = "cloud";
    report->PowerSource = "ac";
    auto connector = std::make_shared<FakeConnector>(manual_);
    connectors_[address] = connector;
    all_connectors_.push_back(connector);
    return NewThing(
        publisher, state, {connector, report, nullptr},
        {NewService(publisher, TestServiceSpec(address))},
        manual_ ? static_cast<const kovobus::Clock&>(*manual_) : kovobus::SystemClock());
  }

  void Fail(const std::string& address, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_.insert(address);
    } else {
      failing_.erase(address);
    }
  }
  std::shared_ptr<FakeConnector> Connector(const std::string& address) {
    std::lock_guard lock(mu_);
    return connectors_.count(address) ? connectors_[address] : nullptr;
  }
  // How many connectors were connected more often than disconnected.
  int LiveConnectors() {
    std::lock_guard lock(mu_);
    int live = 0;
    for (const auto& c : all_connectors_) live += c->Live() ? 1 : 0;
    return live;
  }

  std::atomic<int> creates{0};

 private:
  kovobus::ManualClock* const manual_;
  std::mutex mu_;
  std::set<std::string> failing_;
  std::map<std::string, std::shared_ptr<FakeConnector>> connectors_;
  std::vector<std::shared_ptr<FakeConnector>> all_connectors_;
};

inline ThingSeedPtr Seed(std::string id, std::string custom_address = "",
                         nlohmann::json info = nullptr) {
  return std::make_shared<ThingSeed>(
      ThingSeed{std::move(id), std::move(info), std::move(custom_address)});
}

}  // namespace plinth::adapter::testing
