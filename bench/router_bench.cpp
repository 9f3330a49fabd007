// One command through the router: 40 routes, the last of which answers, and
// the reply handed to the bus. The bus is faked at the publish boundary so the
// figure is the router's own cost (queueing to a worker, voting, handling,
// reply addressing and serialising the reply).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "framework/router/router.h"

namespace {

using kovobus::KovoMessagePtr;
using kovobus::Result;

// Stands in for the bus, so the router's publish calls land here; published_ counts replies under
// mu_, and cv_ wakes RoundTrip when a reply arrives.
class FakeBus final : public kovobus::MessageBus {
 public:
  // Publish is called from the router's side, not from RoundTrip's thread; it serialises both
  // address and reply so that this cost is part of the figure, then counts the reply and wakes the
  // waiter.
  Result<void> Publish(kovobus::Address& addr, kovobus::KovoMessage& msg) override {
    benchmark::DoNotOptimize(addr.Serialize());
    auto bytes = msg.SerializeToJson();
    benchmark::DoNotOptimize(bytes);
    {
      std::lock_guard lock(mu_);
      ++published_;
    }
    cv_.notify_one();
    return {};
  }
  Result<void> PublishToTopic(std::string_view, kovobus::KovoMessage&) override { return {}; }
  Result<void> Flush(std::chrono::nanoseconds) override { return {}; }
  Result<void> Subscribe(std::string_view) override { return {}; }
  Result<void> Unsubscribe(std::string_view) override { return {}; }
  // The router registers its channel here, and RoundTrip puts commands into ch_, so this must
  // happen before the first RoundTrip.
  void RegisterChannel(const std::string&, std::shared_ptr<kovobus::MessageCh> ch) override {
    ch_ = std::move(ch);
  }
  void RegisterChannelWithFilter(const std::string& id, std::shared_ptr<kovobus::MessageCh> ch,
                                 kovobus::KovoFilter) override {
    RegisterChannel(id, std::move(ch));
  }
  void UnregisterChannel(const std::string&) override {}

  // Delivers one message and waits until its reply is published.
  void RoundTrip(const kovobus::Message& msg) {
    std::unique_lock lock(mu_);
    // The target is set under the lock before Put; Publish needs mu_, which is only released once
    // wait starts, so an early reply is not missed. For example, with published_ at 5, the wait
    // ends at 6.
    const auto want = published_ + 1;
    ch_->Put(msg);
    cv_.wait(lock, [&] { return published_ >= want; });
  }

 private:
  std::shared_ptr<kovobus::MessageCh> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t published_ = 0;
};

void BM_RouteCommandWith40Routes(benchmark::State& state) {
  FakeBus bus;
  plinth::Routes routes;
  // Thirty-nine routes whose types never match the command, so the answering route is reached only
  // after them.
  for (int i = 0; i < 39; ++i) {
    routes.push_back(plinth::NewRouting(
        plinth::NewMessageHandler(
            [](const kovobus::Message&) -> Result<KovoMessagePtr> { return KovoMessagePtr{}; }),
        {plinth::ForService("enmira"),
         plinth::ForType("cmd.config.get_setting_" + std::to_string(i))}));
  }
  routes.push_back(plinth::NewRouting(
      plinth::NewMessageHandler([](const kovobus::Message& m) -> Result<KovoMessagePtr> {
        return kovobus::NewStringMessage("evt.log.level_report", "enmira", "info", {}, {},
                                         m.Payload.get());
      }),
      {plinth::ForService("enmira"), plinth::ForType("cmd.log.get_level")}));
  auto router = plinth::NewRouter(bus, "main_router", std::move(routes));
  if (!router->Start()) {
    state.SkipWithError("router did not start");
    return;
  }
  const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
  kovobus::Message msg{
      topic, std::make_shared<const kovobus::Address>(kovobus::NewAddressFromString(topic).value()),
      kovobus::NewNullMessage("cmd.log.get_level", "enmira", {}, {}, nullptr)};
  // The same message is reused each iteration, and each iteration is one full command-to-reply
  // round trip.
  for (auto _ : state) bus.RoundTrip(msg);
  (void)router->Stop();
}
// The work runs off the benchmark thread, so wall time is measured rather than CPU time.
BENCHMARK(BM_RouteCommandWith40Routes)->UseRealTime();

}  // namespace
