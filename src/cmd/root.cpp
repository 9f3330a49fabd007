#include "cmd/root.h"

#include "cmd/factory.h"
#include "framework/debug/log_manager.h"
#include "framework/router/router.h"
#include "framework/utils/recover.h"
#include "internal/routing/routing.h"
#include "kovobus/util/log.h"

namespace enmira::cmd {

namespace log = kovobus::log;

kovobus::Result<> Execute(const std::string& packageName, const std::string& version) {
  return plinth::PrintStackOnRecover("Execute", true, [&]() -> kovobus::Result<> {
    // A copy: the record may change while the service runs.
    const config::Config record = getConfigService()->Model();
    auto built = Build(record, packageName, version);
    if (!built) return kovobus::Fail(kovobus::Wrap(built.error(), "build app err: {}"));
    // Like every shared object, the root application lives until the process
    // ends: its threads may still run after a failed stop, and destroying it
    // would stop it a second time.
    static const auto* app = new plinth::root::AppPtr(std::move(*built));

    struct StopLine {
      const std::string& name;
      const std::string& version;
      ~StopLine() { log::Infof("+++ Stop {} v{} +++", name, version); }
    } stopLine{packageName, version};

    if (auto run = (*app)->Run(); !run) {
      return kovobus::Fail(kovobus::Wrap(run.error(), "start app err: {}"));
    }
    return {};
  });
}

kovobus::Result<plinth::root::AppPtr> Build(const config::Config& record,
                                            const std::string& packageName,
                                            const std::string& version) {
  if (auto logger = plinth::debug::InitializeLogger(getDefaultStore()); !logger) {
    log::Errorf("Init logger logFile={} logLevel={} logFormat={} err: {}", record.LogFile,
                record.LogLevel, record.LogFormat, logger.error().Text());
  }
  // The level as logging started with it: starting drops a raised level
  // whose revert deadline has passed.
  log::Infof("--- Start {} v{} log={} ---", packageName, version, getDefaultStore()->Level());
  log::Infof("clientID={}", record.ClientID);

  auto builder = plinth::root::NewEdgeAppBuilder();
  builder.WithMQTT(getMQTT());
  builder.WithServiceDiscovery(kResourceName, kResourceType, packageName, kAddress, version);
  builder.WithLifecycle(getLifecycle());
  builder.WithTelemetry(getTelemetry());
  builder.WithTopicSubscription({plinth::TopicPatternAdapter(kResourceName).String(),
                                 plinth::TopicPatternDevice(kResourceName).String()});
  builder.WithRouterOptions({plinth::WithStatsCallback(routing::LogStats)});
  builder.WithRouting(newRouting());
  builder.WithTask(newTasks());
  builder.WithServices({getStreamService()});
  return builder.Build();
}

}  // namespace enmira::cmd
