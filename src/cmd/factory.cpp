/*
 * Builds each long-lived object of the process on its first request and hands the same instance to
 * every later caller, keeping all of them in one Slots record that is never freed. Each getter
 * checks its slot, builds the object from other getters and stores it, so the first chain of calls
 * decides the order of construction. The configuration service comes first: it is loaded, which
 * ends the process on failure, and then migrated, which only logs on failure. The MQTT transport
 * and the stream client share one event loop. newRouting and newTasks build new values on each
 * call from the cached objects.
 */
#include "cmd/factory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "framework/adapter/publisher.h"
#include "framework/adapter/state.h"
#include "framework/backoff/backoff.h"
#include "framework/utils/directories.h"
#include "internal/api/http.h"
#include "internal/enmira/thing.h"
#include "internal/routing/routing.h"
#include "internal/tasks/tasks.h"
#include "kovobus/event_loop.h"
#include "kovobus/util/log.h"

namespace enmira::cmd {
namespace {

namespace log = kovobus::log;

// The slots. Function-local objects are never destroyed: the process ends
// with std::_Exit while threads of these objects may still run.
struct Slots {
  std::shared_ptr<config::Service> configService;
  std::shared_ptr<plinth::config::DefaultStore> defaultStore;
  // Empty until getInfo loads the hub info from the file the configuration names.
  std::optional<plinth::Info> info;
  std::shared_ptr<kovobus::EventLoop> loop;
  std::shared_ptr<kovobus::MqttTransport> mqtt;
  std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle;
  // An engaged slot holding nullptr records that construction failed, so getTelemetry does not try
  // again and every caller gets the null pointer.
  std::optional<plinth::telemetry::TelemetryPtr> telemetry;
  std::shared_ptr<api::Client> enmiraClient;
  std::shared_ptr<api::GqlClient> gqlClient;
  std::shared_ptr<app::App> application;
  std::shared_ptr<plinth::MessageHandlerLocker> lock;
  std::optional<app::ManifestLoader> manifestLoader;
  std::shared_ptr<plinth::event::Manager> eventManager;
  plinth::adapter::AdapterPtr adapter;
  std::shared_ptr<plinth::adapter::ThingFactory> thingFactory;
  std::shared_ptr<stream::Client> streamClient;
  std::shared_ptr<stream::Manager> streamManager;
  std::shared_ptr<plinth::root::Service> streamService;
};

Slots& slots() {
  // A static local is initialised once even if several threads make the first call together, so
  // there is only one Slots.
  static auto* s = new Slots();
  return *s;
}

const std::string& workDir() {
  // Read on the first call only; every later caller gets that first answer.
  static const auto* dir = new std::string(plinth::GetWorkingDirectory());
  return *dir;
}

// The certificate authorities that HTTPS and WSS trust: the PEM file named by
// SSL_CERT_FILE when it is set, else the system's store (empty). libcurl
// does not read the variable itself, so both clients are given the file.
const std::string& caFile() {
  // The lambda runs once, so the trust line is logged only on the first call. A named file that
  // cannot be read is still returned; the failure then shows on the TLS connections.
  static const auto* file = [] {
    const char* named = std::getenv("SSL_CERT_FILE");
    auto* path = new std::string(named != nullptr ? named : "");
    if (path->empty()) {
      log::Infof("TLS trust: the system's certificate store");
    } else if (std::error_code ec;
               !std::filesystem::is_regular_file(*path, ec) || !std::ifstream(*path).is_open()) {
      log::Warnf("TLS trust: SSL_CERT_FILE={} is not a readable file; TLS connections will fail",
                 *path);
    } else {
      log::Infof("TLS trust: certificate authorities of SSL_CERT_FILE={}", *path);
    }
    return path;
  }();
  return *file;
}

// Adapts the stream manager to the root service interface, adding the client shutdown that the
// manager's Stop leaves undone.
class StreamService final : public plinth::root::Service {
 public:
  StreamService(std::shared_ptr<stream::Manager> manager, std::shared_ptr<stream::Client> client)
      : manager_(std::move(manager)), client_(std::move(client)) {}

  kovobus::Result<> Start() override { return manager_->Start(); }
  kovobus::Result<> Stop() override {
    auto stopped = manager_->Stop();
    // The manager starts the client but leaves it running when it stops; it
    // never started it when no home was registered.
    if (client_->Running()) client_->Stop();
    // The caller gets the manager's result, whether or not the client was also stopped.
    return stopped;
  }

 private:
  const std::shared_ptr<stream::Manager> manager_;
  const std::shared_ptr<stream::Client> client_;
};

}  // namespace

void EndProcess(int status) {
  // Flushes every C stdio output stream, because _Exit skips the flushing and atexit handlers that
  // exit would run.
  std::fflush(nullptr);
  std::_Exit(status);
}

void Fatal(std::string_view message, const kovobus::Error& error) {
  log::With({{"error", error}}).Fatalf("{}", message);
  EndProcess(1);
}

std::shared_ptr<config::Service> getConfigService() {
  auto& s = slots();
  if (s.configService) return s.configService;
  auto service = config::NewConfigService(workDir());
  if (auto loaded = service->Load(); !loaded) Fatal("failed to load configuration", loaded.error());
  // Unlike a load failure, a failed migration is only logged, and the service is kept with the
  // record as loaded.
  if (auto migrated = service->Migrate(); !migrated) {
    log::Errorf("Migrate config err: {}", migrated.error().Text());
  }
  // Stored only after Load and Migrate, so no caller sees a service that has not been loaded.
  s.configService = std::move(service);
  return s.configService;
}

std::shared_ptr<plinth::config::DefaultStore> getDefaultStore() {
  auto& s = slots();
  if (!s.defaultStore) s.defaultStore = getConfigService()->NewDefaultStore();
  return s.defaultStore;
}

const plinth::Info& getInfo() {
  auto& s = slots();
  if (!s.info) {
    // Calls getConfigService first, so the configuration is loaded and migrated before its
    // InfoFile is read.
    auto loaded = plinth::LoadInfo(getConfigService()->Model().InfoFile);
    if (!loaded) Fatal("failed to load hub info", loaded.error());
    s.info = std::move(*loaded);
    // Hubs restarted together still spread their retries when the kernel's
    // random pool is not ready yet.
    plinth::SeedFallbackRandom(s.info->HubID);
  }
  return *s.info;
}

// The one I/O loop: the broker's socket and the supplier's stream are served
// on it, so that a reading goes from one to the other on the same thread.
static std::shared_ptr<kovobus::EventLoop> getLoop() {
  auto& s = slots();
  if (!s.loop) s.loop = std::make_shared<kovobus::EventLoop>();
  return s.loop;
}

std::shared_ptr<kovobus::MqttTransport> getMQTT() {
  auto& s = slots();
  if (s.mqtt) return s.mqtt;
  const auto& record = getConfigService()->Model();
  // Runs on a thread of the transport's own: the process cannot go on
  // without its bus, and destructors must not run under the threads still
  // using it.
  auto onError = [](const kovobus::Error& err) {
    log::Fatalf("Unrecoverable MQTT err: {}", err.Text());
    EndProcess(1);
  };
  kovobus::MqttTransportOptions options;
  // Passing getLoop's loop puts the broker's socket on the same loop that getStreamClient gives
  // the stream client.
  options.loop = getLoop();
  s.mqtt = kovobus::NewMqttTransport(record.MQTTServerURI, record.MQTTClientIDPrefix,
                                     record.MQTTUsername, record.MQTTPassword, true, 1, 1, onError,
                                     std::move(options));
  s.mqtt->SetDefaultSource(kResourceName);
  return s.mqtt;
}

std::shared_ptr<plinth::lifecycle::Lifecycle> getLifecycle() {
  auto& s = slots();
  // Receives a raw pointer to the store; the store outlives it because its slot is never freed.
  if (!s.lifecycle) s.lifecycle = plinth::lifecycle::New(getDefaultStore().get());
  return s.lifecycle;
}

plinth::telemetry::TelemetryPtr getTelemetry() {
  auto& s = slots();
  if (!s.telemetry) {
    auto built = plinth::telemetry::New(getMQTT(), kResourceName, getDefaultStore());
    if (built) {
      s.telemetry = *built;
    } else {
      log::With({{"error", built.error()}})
          .Warnf("failed to construct telemetry; bootstrap routes will run with telemetry=nil");
      s.telemetry = nullptr;
    }
  }
  return *s.telemetry;
}

std::shared_ptr<api::GqlClient> getGqlClient() {
  auto& s = slots();
  // Both HTTPS clients trust the same CA file that the stream client receives from caFile.
  if (!s.gqlClient) s.gqlClient = api::NewGqlClient(getConfigService(), getLifecycle(), caFile());
  return s.gqlClient;
}

std::shared_ptr<api::Client> getEnmiraClient() {
  auto& s = slots();
  // Needs the GQL client, so a first call here also builds getGqlClient's slot.
  if (!s.enmiraClient) s.enmiraClient = api::NewClient(getConfigService(), getGqlClient());
  return s.enmiraClient;
}

std::shared_ptr<stream::Client> getStreamClient() {
  auto& s = slots();
  if (!s.streamClient) {
    stream::ClientOptions options;
    options.ca_file = caFile();
    options.loop = getLoop();
    // The telemetry passed here may be null if getTelemetry failed to build it.
    s.streamClient = stream::NewClient(getEnmiraClient(), getConfigService(), getLifecycle(),
                                       getTelemetry(), std::move(options));
  }
  return s.streamClient;
}

std::shared_ptr<stream::Manager> getStreamManager() {
  auto& s = slots();
  if (!s.streamManager) {
    s.streamManager = stream::NewManager(getStreamClient(), getConfigService(), getTelemetry());
  }
  return s.streamManager;
}

std::shared_ptr<plinth::root::Service> getStreamService() {
  auto& s = slots();
  if (!s.streamService) {
    // getStreamManager builds its manager from the getStreamClient slot, so this service stops the
    // same client that the manager starts.
    s.streamService = std::make_shared<StreamService>(getStreamManager(), getStreamClient());
  }
  return s.streamService;
}

std::shared_ptr<plinth::adapter::ThingFactory> getThingFactory() {
  auto& s = slots();
  // Building the factory also builds the stream manager, and with it the stream client and the
  // telemetry.
  if (!s.thingFactory) s.thingFactory = NewThingFactory(getConfigService(), getStreamManager());
  return s.thingFactory;
}

std::shared_ptr<plinth::event::Manager> getEventManager() {
  auto& s = slots();
  if (!s.eventManager) s.eventManager = plinth::event::NewManager();
  return s.eventManager;
}

plinth::adapter::AdapterPtr getAdapter() {
  auto& s = slots();
  if (s.adapter) return s.adapter;
  auto state = plinth::adapter::NewState(workDir());
  // As with the configuration, an adapter state that cannot be read from the working directory
  // ends the process.
  if (!state) Fatal("failed to load adapter state", state.error());
  auto publisher =
      plinth::adapter::NewPublisher(getMQTT(), getEventManager(), kResourceName, kAddress);
  // Publisher and state are moved into the adapter; the slot keeps only the adapter.
  s.adapter = plinth::adapter::NewAdapter(std::move(publisher), std::move(*state),
                                          getThingFactory(), kResourceName, kAddress);
  return s.adapter;
}

const app::ManifestLoader& getManifestLoader() {
  auto& s = slots();
  // Built in place and returned by reference; the reference stays valid because the slot is never
  // destroyed.
  if (!s.manifestLoader) s.manifestLoader.emplace(workDir());
  return *s.manifestLoader;
}

std::shared_ptr<app::App> getApplication() {
  auto& s = slots();
  if (!s.application) {
    // One statement per getter: the order of function arguments is not
    // defined, and it would decide the order of construction.
    auto cfg = getConfigService();
    const auto& info = getInfo();
    auto lifecycle = getLifecycle();
    const auto& loader = getManifestLoader();
    auto adapter = getAdapter();
    auto client = getEnmiraClient();
    // getStreamManager is the only getter left inside the argument list, so evaluation order
    // cannot change what is built first.
    s.application = app::New(cfg, info, lifecycle, loader, adapter, client, getStreamManager());
  }
  return s.application;
}

std::shared_ptr<plinth::MessageHandlerLocker> getConfigurationLocker() {
  auto& s = slots();
  if (!s.lock) s.lock = plinth::NewMessageHandlerLocker();
  return s.lock;
}

// Builds a new set of routes on each call, while the objects they use come from the slots; the
// locker is the same for every set.
plinth::Routes newRouting() {
  auto cfg = getConfigService();
  auto lifecycle = getLifecycle();
  auto lock = getConfigurationLocker();
  auto application = getApplication();
  auto adapter = getAdapter();
  // getTelemetry is called last; it may return null, as getTelemetry's warning says.
  return routing::New(cfg, lifecycle, lock, application, adapter, getTelemetry());
}

std::vector<plinth::task::TaskPtr> newTasks() {
  auto cfg = getConfigService();
  auto lifecycle = getLifecycle();
  auto application = getApplication();
  // Passes the service by reference; it stays alive after cfg goes out of scope because its slot
  // still holds it.
  return tasks::New(*cfg, lifecycle, application, getAdapter());
}

}  // namespace enmira::cmd
