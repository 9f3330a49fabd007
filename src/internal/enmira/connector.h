// The connector of a meter thing: registers the home with the stream manager
// while the thing is registered, reports connectivity from the stream's state
// and the meter reader's signal strength, and answers pings.
//
// Threads: the adapter calls Connect and Disconnect with its own lock held.
// Connect reads `thing.Services()`, which takes the thing's lock, so it must
// not be called under that lock (not from inside Thing::Update).
// Connectivity and Ping may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "framework/adapter/thing.h"
#include "internal/stream/cache.h"
#include "internal/stream/manager.h"
#include "kovobus/util/clock.h"

namespace enmira {

class connector final : public plinth::adapter::ControllableConnector {
 public:
  connector(std::shared_ptr<stream::Manager> manager, std::string home_id,
            std::shared_ptr<Cache> cache, const kovobus::Clock& clock = kovobus::SystemClock())
      : manager_(std::move(manager)),
        homeID_(std::move(home_id)),
        cache_(std::move(cache)),
        clock_(clock) {}

  // Registers the home with a new measurement handler for `thing`.
  void Connect(plinth::adapter::Thing& thing) override;
  std::shared_ptr<plinth::adapter::ConnectivityDetails> Connectivity() override;
  void Disconnect(plinth::adapter::Thing& thing) override;
  // "SUCCESS" while the home's feed is live, else "FAILED"; no nodes.
  std::shared_ptr<plinth::adapter::PingDetails> Ping() override;

 private:
  const std::shared_ptr<stream::Manager> manager_;
  const std::string homeID_;
  const std::shared_ptr<Cache> cache_;
  const kovobus::Clock& clock_;
};

// The connection quality for a signal strength in dBm.
std::string SignalQuality(double dbm);

}  // namespace enmira
