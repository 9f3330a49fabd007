// The authentication commands of an app:
//
//   cmd.auth.login       {"username","password","encrypted"}   LogginableApp::Login
//   cmd.auth.set_tokens  an OAuth2 token response              AuthorizableApp::Authorize
//   cmd.auth.logout      (value not read)                      LogoutableApp::Logout
//
// Each route takes messages whose service is exactly `service` and whose type
// is exactly the command, runs under the shared operation lock of the app
// routes (a command arriving while another locked app command runs is
// refused with the router's error report "another operation is already
// running, skipping message"), and replies "evt.auth.status_report" with an
// AuthenticationReport whose `status` is the lifecycle's authentication state
// after the application has acted. A body that does not decode is an error
// of the command (the router's error report) and the application is not
// called; a failing application operation still gets a status report, with
// `error_text` set, and its error is logged with the password or tokens of
// the request hidden. The routes never change the lifecycle themselves.
//
// A null lock is rejected with std::invalid_argument (see
// app::NewLockedHandler). Every builder has a Handle… twin that gives only
// the handler.
#pragma once

#include <memory>
#include <string>

#include "framework/app/app.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/router/routing.h"

namespace plinth::auth {

inline constexpr const char* kStatusReport = "evt.auth.status_report";

MessageHandlerPtr HandleCmdAuthLogin(std::string service,
                                     std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                                     std::shared_ptr<MessageHandlerLocker> lock,
                                     std::shared_ptr<app::LogginableApp> application);
RoutingPtr RouteCmdAuthLogin(std::string service,
                             std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                             std::shared_ptr<MessageHandlerLocker> lock,
                             std::shared_ptr<app::LogginableApp> application);

MessageHandlerPtr HandleCmdAuthSetTokens(std::string service,
                                         std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                                         std::shared_ptr<MessageHandlerLocker> lock,
                                         std::shared_ptr<app::AuthorizableApp> application);
RoutingPtr RouteCmdAuthSetTokens(std::string service,
                                 std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                                 std::shared_ptr<MessageHandlerLocker> lock,
                                 std::shared_ptr<app::AuthorizableApp> application);

MessageHandlerPtr HandleCmdAuthLogout(std::string service,
                                      std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                                      std::shared_ptr<MessageHandlerLocker> lock,
                                      std::shared_ptr<app::LogoutableApp> application);
RoutingPtr RouteCmdAuthLogout(std::string service,
                              std::shared_ptr<const lifecycle::Lifecycle> lifecycle,
                              std::shared_ptr<MessageHandlerLocker> lock,
                              std::shared_ptr<app::LogoutableApp> application);

}  // namespace plinth::auth
