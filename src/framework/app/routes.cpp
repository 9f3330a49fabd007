/*
 * Builds the bus routes through which a service is managed as an app. Each Handle… function
 * captures its dependencies in a lambda and wraps it in a message handler, and its Route… twin
 * binds that handler to one exact service and command. Locked commands are built through
 * NewLockedHandler so that one operation lock covers all of them. Every reply is an object message
 * built against the request by ObjectReply. Configuration shown to the hub passes through
 * publicConfigState. RouteApp chooses which routes to build by casting the application to the
 * optional interfaces it may implement.
 */
#include "framework/app/routes.h"

#include <stdexcept>
#include <utility>

#include "framework/auth/routes.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"

namespace plinth::app {
namespace {

namespace log = kovobus::log;
using kovobus::Fail;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using kovobus::Wrap;
using storage::RecordJson;

// The only two string values that make cmd.app.get_manifest fill in app_state and config_state;
// both have the same effect.
constexpr std::string_view kManifestModeState = "manifest_state";
constexpr std::string_view kManifestModeFull = "full";

// Empty properties and tags; the request's payload is passed last, so the reply is built against
// that request.
KovoMessagePtr ObjectReply(const Message& request, std::string type, const std::string& service,
                           RecordJson value) {
  return kovobus::NewObjectMessage(std::move(type), service, std::move(value), {}, {},
                                   request.Payload.get());
}

// A message must pass both filters, matching the service and the command type.
RoutingPtr Route(std::string service, std::string command, MessageHandlerPtr handler) {
  return NewRouting(std::move(handler),
                    {ForService(std::move(service)), ForType(std::move(command))});
}

// Walks objects and arrays recursively; scalars that are not under a credential key are left
// alone. Example: in {"a":[{"k":1}]}, where k is a credential key, the walk goes from object to
// array to object and replaces 1 with the redacted marker.
void RedactCredentialValues(RecordJson& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (kovobus::IsCredentialKey(it.key())) {
        // The whole value is replaced, even an object or array, so nothing beneath a credential
        // key is visited or kept.
        it.value() = kovobus::kRedacted;
      } else {
        RedactCredentialValues(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) RedactCredentialValues(item);
  }
}

}  // namespace

MessageHandlerPtr NewLockedHandler(std::string_view command, MessageProcessorFn process,
                                   LockPtr lock) {
  // Checked when the route is built, so a builder given no lock fails at startup rather than
  // running the command unlocked later.
  if (!lock) {
    throw std::invalid_argument(std::string(command) +
                                ": a locked command needs the shared operation lock, got none");
  }
  return NewMessageHandler(std::move(process), {WithExternalLock(std::move(lock))});
}

RecordJson publicConfigState(const ConfigStorage& storage) {
  // Null when the storage does not implement PublicModeler; the full model is then used, and the
  // redaction below still applies.
  const auto* modeler = dynamic_cast<const PublicModeler*>(&storage);
  RecordJson state = modeler != nullptr ? modeler->PublicModel() : storage.Model();
  // Also over a public model: one forgotten field must not hand out a token.
  RedactCredentialValues(state);
  return state;
}

KovoMessagePtr makeConfigurationReply(const std::string& replyType, const std::string& service,
                                      const Message& request, const lifecycle::Lifecycle& lifecycle,
                                      const Result<>& result) {
  // Starts as a success with an empty error; the failure branch overwrites both fields.
  ConfigurationReport report{std::string(kOpStatusOK), "", {}};
  if (!result) {
    log::With({{"error", result.error()},
               {"topic", request.Topic},
               {"service", request.Payload->Service},
               {"type", request.Payload->Interface}})
        .Errorf("failed to configure the application");
    report.OpStatus = kOpStatusError;
    // The error text goes to the hub in the reply. Decode errors quote no values, but any error
    // that Configure or Uninstall returns is included as given.
    report.OpError = "configure the app err: " + result.error().Text();
  }
  // Read only after the caller has already evaluated `result`, so the states include whatever
  // Configure or Uninstall changed.
  report.AppState = lifecycle.AllStates();
  return ObjectReply(request, replyType, service, RecordJson(report));
}

MessageHandlerPtr HandleCmdAppGetState(std::string service, LifecyclePtr lifecycle) {
  return NewMessageHandler([service = std::move(service), lifecycle = std::move(lifecycle)](
                               const Message& msg) -> Result<KovoMessagePtr> {
    // The states are read on each request, not when the handler is built.
    return ObjectReply(msg, "evt.app.state_report", service, RecordJson(lifecycle->AllStates()));
  });
}

RoutingPtr RouteCmdAppGetState(std::string service, LifecyclePtr lifecycle) {
  // `service` is copied into the handler before it is moved into Route. Reversing the order would
  // give the handler a moved-from string. Every Route… builder below follows the same order.
  auto handler = HandleCmdAppGetState(service, std::move(lifecycle));
  return Route(std::move(service), "cmd.app.get_state", std::move(handler));
}

MessageHandlerPtr HandleCmdConfigGetExtendedReport(std::string service, ConfigStoragePtr storage) {
  return NewMessageHandler([service = std::move(service), storage = std::move(storage)](
                               const Message& msg) -> Result<KovoMessagePtr> {
    // The model is read again on each request, so the report follows later changes to the storage.
    return ObjectReply(msg, "evt.config.extended_report", service, publicConfigState(*storage));
  });
}

RoutingPtr RouteCmdConfigGetExtendedReport(std::string service, ConfigStoragePtr storage) {
  auto handler = HandleCmdConfigGetExtendedReport(service, std::move(storage));
  return Route(std::move(service), "cmd.config.get_extended_report", std::move(handler));
}

MessageHandlerPtr HandleCmdAppGetManifest(std::string service, LifecyclePtr lifecycle,
                                          ConfigStoragePtr storage,
                                          std::shared_ptr<App> application) {
  return NewMessageHandler(
      [service = std::move(service), lifecycle = std::move(lifecycle), storage = std::move(storage),
       application = std::move(application)](const Message& msg) -> Result<KovoMessagePtr> {
        // Stays empty for a null value; empty matches neither mode, so the manifest is sent as the
        // application gave it.
        std::string mode;
        if (msg.Payload->ValueType != kovobus::vtype::kNull) {
          auto value = msg.Payload->GetStringValue();
          // A value that is neither null nor a string fails the request without asking the
          // application.
          if (!value) {
            return Fail(Wrap(value.error(), "provided value has an incorrect format: {}"));
          }
          mode = std::move(*value);
        }
        // Fetched before the mode is checked, so a failing GetManifest fails the request in every
        // mode.
        auto manifest = application->GetManifest();
        if (!manifest) return Fail(Wrap(manifest.error(), "failed to retrieve the manifest: {}"));
        if (mode == kManifestModeState || mode == kManifestModeFull) {
          manifest->AppState = lifecycle->AllStates();
          manifest->ConfigState = publicConfigState(*storage);
        }
        return ObjectReply(msg, "evt.app.manifest_report", service, RecordJson(*manifest));
      });
}

RoutingPtr RouteCmdAppGetManifest(std::string service, LifecyclePtr lifecycle,
                                  ConfigStoragePtr storage, std::shared_ptr<App> application) {
  auto handler = HandleCmdAppGetManifest(service, std::move(lifecycle), std::move(storage),
                                         std::move(application));
  return Route(std::move(service), "cmd.app.get_manifest", std::move(handler));
}

MessageHandlerPtr HandleCmdConfigExtendedSet(std::string service, LifecyclePtr lifecycle,
                                             ConfigFactory factory,
                                             std::shared_ptr<App> application, LockPtr lock) {
  return NewLockedHandler(
      "cmd.config.extended_set",
      [service = std::move(service), lifecycle = std::move(lifecycle), factory = std::move(factory),
       application = std::move(application)](const Message& msg) -> Result<KovoMessagePtr> {
        // Collects the three failing steps into one Result. Decode and Configure errors become an
        // error report reply rather than a handler error, so this handler always replies.
        auto configure = [&]() -> Result<> {
          auto value = MessageValueJson(*msg.Payload);
          if (!value) return Fail(value.error());
          // A new record for each message, so neither an earlier message nor a failed decode
          // leaves values behind.
          std::unique_ptr<ConfigRecord> record = factory();
          // Returns before Configure, so the application never sees a record that failed to
          // decode.
          if (auto decoded = record->Decode(*value); !decoded) return decoded;
          return application->Configure(*record);
        };
        return makeConfigurationReply("evt.app.config_report", service, msg, *lifecycle,
                                      configure());
      },
      std::move(lock));
}

RoutingPtr RouteCmdConfigExtendedSet(std::string service, LifecyclePtr lifecycle,
                                     ConfigFactory factory, std::shared_ptr<App> application,
                                     LockPtr lock) {
  auto handler = HandleCmdConfigExtendedSet(service, std::move(lifecycle), std::move(factory),
                                            std::move(application), std::move(lock));
  return Route(std::move(service), "cmd.config.extended_set", std::move(handler));
}

MessageHandlerPtr HandleCmdAppUninstall(std::string service, LifecyclePtr lifecycle,
                                        std::shared_ptr<App> application, LockPtr lock,
                                        CleanUpFn cleanUp) {
  return NewLockedHandler(
      "cmd.app.uninstall",
      [service = std::move(service), lifecycle = std::move(lifecycle),
       application = std::move(application),
       cleanUp = std::move(cleanUp)](const Message& msg) -> Result<KovoMessagePtr> {
        // An empty std::function is skipped.
        if (cleanUp) {
          if (auto cleaned = cleanUp(); !cleaned) {
            // The error is only logged; Uninstall still runs, and the reply reports Uninstall's
            // result alone.
            log::Errorf("Exclude all things err: {}", cleaned.error());
          }
        }
        return makeConfigurationReply("evt.app.uninstall_report", service, msg, *lifecycle,
                                      application->Uninstall());
      },
      std::move(lock));
}

RoutingPtr RouteCmdAppUninstall(std::string service, LifecyclePtr lifecycle,
                                std::shared_ptr<App> application, LockPtr lock, CleanUpFn cleanUp) {
  auto handler = HandleCmdAppUninstall(service, std::move(lifecycle), std::move(application),
                                       std::move(lock), std::move(cleanUp));
  return Route(std::move(service), "cmd.app.uninstall", std::move(handler));
}

MessageHandlerPtr HandleConfigActionCommand(std::string service, ConfigActionFn action,
                                            LockPtr lock) {
  return NewLockedHandler(
      "button action",
      [service = std::move(service),
       action = std::move(action)](const Message& msg) -> Result<KovoMessagePtr> {
        // A non-string or unreadable value becomes an empty string, so `action` is always called.
        const std::string value = msg.Payload->GetStringValue().value_or("");
        return ObjectReply(msg, "evt.app.config_action_report", service, RecordJson(action(value)));
      },
      std::move(lock));
}

MessageHandlerPtr HandleCmdAppReset(std::string service, LockPtr lock,
                                    std::shared_ptr<ResettableApp> application) {
  // Also used as the Operation field of both replies.
  constexpr const char* kOp = "cmd.app.reset";
  return HandleConfigActionCommand(
      std::move(service),
      [application = std::move(application)](const std::string&) -> ButtonActionResponse {
        if (auto reset = application->Reset(); !reset) {
          log::With({{"error", reset.error()}}).Errorf("failed to reset the application");
          // Status "error" with next "ok", no error code and a fixed text. The underlying error
          // appears only in the log.
          return {kOp, std::string(kOpStatusError), "ok", "", "failed to reset the application"};
        }
        // Success asks the user interface to reload.
        return {kOp, std::string(kOpStatusOK), "reload", "", ""};
      },
      std::move(lock));
}

RoutingPtr RouteCmdAppReset(std::string service, LockPtr lock,
                            std::shared_ptr<ResettableApp> application) {
  auto handler = HandleCmdAppReset(service, std::move(lock), std::move(application));
  return Route(std::move(service), "cmd.app.reset", std::move(handler));
}

MessageHandlerPtr HandleCmdAppDiagGetReport(std::string service, LifecyclePtr lifecycle,
                                            std::shared_ptr<LogProvider> provider) {
  return NewMessageHandler(
      [service = std::move(service), lifecycle = std::move(lifecycle),
       provider = std::move(provider)](const Message& msg) -> Result<KovoMessagePtr> {
        auto errors = provider->ErrorsReport();
        if (!errors) {
          return Fail(Wrap(errors.error(), "failed to retrieve error log entries: {}"));
        }
        // Field order matches DiagReport: uptime, restart count, then the provider's errors, which
        // are moved into the report.
        DiagReport report{lifecycle->Uptime(), lifecycle->RestartsCount(), std::move(*errors)};
        return ObjectReply(msg, "evt.app.diag_report", service, RecordJson(report));
      });
}

RoutingPtr RouteCmdAppDiagGetReport(std::string service, LifecyclePtr lifecycle,
                                    std::shared_ptr<LogProvider> provider) {
  auto handler = HandleCmdAppDiagGetReport(service, std::move(lifecycle), std::move(provider));
  return Route(std::move(service), "cmd.app.get_diag", std::move(handler));
}

Routes RouteApp(const std::string& service, LifecyclePtr lifecycle, ConfigStoragePtr storage,
                ConfigFactory factory, LockPtr lock, std::shared_ptr<App> application,
                CleanUpFn cleanUp) {
  // The same lock, given or new, is passed to every locked route below, so those routes refuse one
  // another while one is running.
  if (!lock) lock = NewMessageHandlerLocker();
  // Cast once and used both for the auth state and for the auth routes.
  auto authorizable = std::dynamic_pointer_cast<AuthorizableApp>(application);
  // Only "NA" is replaced; any other state the lifecycle already holds is kept.
  if (authorizable && lifecycle->AuthState() == lifecycle::kAuthStateNA) {
    lifecycle->SetAuthState(std::string(lifecycle::kAuthStateNotAuthenticated));
  }

  // Routes 1 to 5 of the table, always present. `factory` and `cleanUp` are moved because each has
  // a single user; `lock`, `lifecycle` and `storage` are copied into several routes.
  Routes routes = {
      RouteCmdAppGetState(service, lifecycle),
      RouteCmdConfigGetExtendedReport(service, storage),
      RouteCmdAppGetManifest(service, lifecycle, storage, application),
      RouteCmdConfigExtendedSet(service, lifecycle, std::move(factory), application, lock),
      RouteCmdAppUninstall(service, lifecycle, application, lock, std::move(cleanUp)),
  };
  // Optional routes are appended in table order, so positions shift when an earlier optional route
  // is absent.
  if (auto resettable = std::dynamic_pointer_cast<ResettableApp>(application)) {
    routes.push_back(RouteCmdAppReset(service, lock, std::move(resettable)));
  }
  // One logout route, after the first way of signing in. Its application is
  // the signing-in object itself, upcast to its virtual base: a cross-cast
  // from App would give null where the object holds LogoutableApp twice.
  auto logginable = std::dynamic_pointer_cast<LogginableApp>(application);
  if (logginable) {
    // Login and logout both go to the signing-in object.
    routes.push_back(auth::RouteCmdAuthLogin(service, lifecycle, lock, logginable));
    routes.push_back(auth::RouteCmdAuthLogout(service, lifecycle, lock, logginable));
  }
  if (authorizable) {
    routes.push_back(auth::RouteCmdAuthSetTokens(service, lifecycle, lock, authorizable));
    // Adds logout here only when the login branch above has not already added one.
    if (!logginable) {
      routes.push_back(auth::RouteCmdAuthLogout(service, lifecycle, lock, authorizable));
    }
  }
  if (auto provider = std::dynamic_pointer_cast<LogProvider>(application)) {
    // Appended last, matching row 11 of the table.
    routes.push_back(RouteCmdAppDiagGetReport(service, lifecycle, std::move(provider)));
  }
  return routes;
}

}  // namespace plinth::app
