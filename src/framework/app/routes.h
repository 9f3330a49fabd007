// The bus routes through which the hub manages a service as an app.
//
//   #  command                          reply                          locked  included when
//   1  cmd.app.get_state                evt.app.state_report           no      always
//   2  cmd.config.get_extended_report   evt.config.extended_report     no      always
//   3  cmd.app.get_manifest             evt.app.manifest_report        no      always
//   4  cmd.config.extended_set          evt.app.config_report          yes     always
//   5  cmd.app.uninstall                evt.app.uninstall_report       yes     always
//   6  cmd.app.reset                    evt.app.config_action_report   yes     ResettableApp
//   7  cmd.auth.login                   evt.auth.status_report         yes     LogginableApp
//   8  cmd.auth.logout                  evt.auth.status_report         yes     LogginableApp
//   9  cmd.auth.set_tokens              evt.auth.status_report         yes     AuthorizableApp
//  10  cmd.auth.logout                  evt.auth.status_report         yes     AuthorizableApp,
//                                                                              without route 8
//  11  cmd.app.get_diag                 evt.app.diag_report            no      LogProvider
//
// An application that signs in both ways gets one logout route: a second
// one would run Logout twice for one command and answer it twice.
//
// Every route takes messages whose service is exactly the given service and
// whose type is exactly the command. Replies go to the request (the router
// publishes them) with the service name, value type "object", no properties
// and no tags. A handler's error becomes the router's error report.
//
// The locked routes share one operation lock (NewMessageHandlerLocker): while
// one of them runs, every other one is refused at once with "another
// operation is already running, skipping message" and the application is not
// called. Refused commands are not retried; reading commands never wait.
//
// The configuration the routes show (the extended report and a manifest's
// `config_state`) is the storage's public view and never carries a
// credential: see publicConfigState.
//
// The builders of single locked routes (here and in auth/routes.h) take the
// lock they share and throw std::invalid_argument for a null one: the
// command would otherwise run unlocked, overlapping the others unnoticed.
// Only RouteApp makes a lock of its own when given none.
//
// Builders keep no state; handlers may run on several router workers at
// once. Every Route… builder has a Handle… twin giving only the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app/app.h"
#include "framework/app/records.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/router/routing.h"
#include "kovobus/util/error.h"

namespace plinth::app {

using LifecyclePtr = std::shared_ptr<lifecycle::Lifecycle>;
using LockPtr = std::shared_ptr<MessageHandlerLocker>;
using ConfigStoragePtr = std::shared_ptr<const ConfigStorage>;
// Run before uninstalling; a failure is logged and the uninstall goes on.
using CleanUpFn = std::function<kovobus::Result<>()>;
// A button's action: given the command's string value, gives the reply.
using ConfigActionFn = std::function<ButtonActionResponse(const std::string& value)>;

// The app's routes in the order of the table above, chosen by what
// `application` offers; routes not offered leave no gap. When the
// application is an AuthorizableApp and the authentication state is "NA",
// it becomes "NOT_AUTHENTICATED" here, so a token-authorised app never
// reports "NA". A null `lock` is replaced by a new one shared by the
// returned routes; `cleanUp` may be empty.
Routes RouteApp(const std::string& service, LifecyclePtr lifecycle, ConfigStoragePtr storage,
                ConfigFactory factory, LockPtr lock, std::shared_ptr<App> application,
                CleanUpFn cleanUp = {});

// The handler of a locked command: `process` under `lock`, refusing a
// message while another holder has it. Throws std::invalid_argument naming
// `command` when `lock` is null. Every locked builder makes its handler here.
MessageHandlerPtr NewLockedHandler(std::string_view command, MessageProcessorFn process,
                                   LockPtr lock);

// What the hub is shown of the configuration: the storage's PublicModel()
// when it offers PublicModeler, else its whole model; in both, the value of
// every credential key (kovobus::IsCredentialKey) at any depth is replaced
// by "<redacted>".
storage::RecordJson publicConfigState(const ConfigStorage& storage);

// The reply of the configuration commands: op_status "ok", or "error" with
// op_error "configure the app err: <error>" (the error is logged), and the
// lifecycle states as they are now, after the application has acted.
kovobus::KovoMessagePtr makeConfigurationReply(const std::string& replyType,
                                               const std::string& service, const Message& request,
                                               const lifecycle::Lifecycle& lifecycle,
                                               const kovobus::Result<>& result);

// cmd.app.get_state: the four lifecycle states.
MessageHandlerPtr HandleCmdAppGetState(std::string service, LifecyclePtr lifecycle);
RoutingPtr RouteCmdAppGetState(std::string service, LifecyclePtr lifecycle);

// cmd.config.get_extended_report: publicConfigState.
MessageHandlerPtr HandleCmdConfigGetExtendedReport(std::string service, ConfigStoragePtr storage);
RoutingPtr RouteCmdConfigGetExtendedReport(std::string service, ConfigStoragePtr storage);

// cmd.app.get_manifest: the application's manifest. With the string value
// "manifest_state" or "full", its app_state and config_state are filled in;
// any other string or a "null" value leaves them as the application gave
// them. Fails on a value of another type and when the application fails.
MessageHandlerPtr HandleCmdAppGetManifest(std::string service, LifecyclePtr lifecycle,
                                          ConfigStoragePtr storage,
                                          std::shared_ptr<App> application);
RoutingPtr RouteCmdAppGetManifest(std::string service, LifecyclePtr lifecycle,
                                  ConfigStoragePtr storage, std::shared_ptr<App> application);

// cmd.config.extended_set (locked): decodes the message's object into a new
// record from `factory` and passes it to Configure; a value that does not
// decode is answered with an error report without calling the application.
MessageHandlerPtr HandleCmdConfigExtendedSet(std::string service, LifecyclePtr lifecycle,
                                             ConfigFactory factory,
                                             std::shared_ptr<App> application, LockPtr lock);
RoutingPtr RouteCmdConfigExtendedSet(std::string service, LifecyclePtr lifecycle,
                                     ConfigFactory factory, std::shared_ptr<App> application,
                                     LockPtr lock);

// cmd.app.uninstall (locked): `cleanUp` (when given; a failure is logged
// and ignored), then Uninstall, whose result the reply reports.
MessageHandlerPtr HandleCmdAppUninstall(std::string service, LifecyclePtr lifecycle,
                                        std::shared_ptr<App> application, LockPtr lock,
                                        CleanUpFn cleanUp);
RoutingPtr RouteCmdAppUninstall(std::string service, LifecyclePtr lifecycle,
                                std::shared_ptr<App> application, LockPtr lock, CleanUpFn cleanUp);

// A button action (locked): reads the message's string value (any other
// value reads as empty), passes it to `action` and replies its answer as
// "evt.app.config_action_report". Never fails.
MessageHandlerPtr HandleConfigActionCommand(std::string service, ConfigActionFn action,
                                            LockPtr lock);

// cmd.app.reset (locked): Reset as a button action; success asks the user
// interface to reload, a failure is logged and reported in the reply.
MessageHandlerPtr HandleCmdAppReset(std::string service, LockPtr lock,
                                    std::shared_ptr<ResettableApp> application);
RoutingPtr RouteCmdAppReset(std::string service, LockPtr lock,
                            std::shared_ptr<ResettableApp> application);

// cmd.app.get_diag: uptime, restart count and the provider's error list.
MessageHandlerPtr HandleCmdAppDiagGetReport(std::string service, LifecyclePtr lifecycle,
                                            std::shared_ptr<LogProvider> provider);
RoutingPtr RouteCmdAppDiagGetReport(std::string service, LifecyclePtr lifecycle,
                                    std::shared_ptr<LogProvider> provider);

}  // namespace plinth::app
