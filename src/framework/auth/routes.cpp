/*
 * Builds the handlers and routings for the three authentication commands. Each handler is wrapped
 * by app::NewLockedHandler with the shared lock, decodes its body where it has one, calls the
 * application, then reads the lifecycle's authentication state and replies through StatusReport.
 * Application errors are logged through Hidden, which removes credential patterns and the
 * request's own secrets from the text. Each Route… function builds its handler with a copy of the
 * service name, then moves the name into the routing filters.
 */
#include "framework/auth/routes.h"

#include <utility>

#include "framework/app/records.h"
#include "framework/app/routes.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"

namespace plinth::auth {
namespace {

namespace log = kovobus::log;
using kovobus::Fail;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using kovobus::Wrap;
using LifecyclePtr = std::shared_ptr<const lifecycle::Lifecycle>;
using LockPtr = std::shared_ptr<MessageHandlerLocker>;

KovoMessagePtr StatusReport(const Message& request, const std::string& service,
                            const AuthenticationReport& report) {
  return kovobus::NewObjectMessage(kStatusReport, service, storage::RecordJson(report), {}, {},
                                   request.Payload.get());
}

RoutingPtr Route(std::string service, std::string command, MessageHandlerPtr handler) {
  return NewRouting(std::move(handler),
                    {ForService(std::move(service)), ForType(std::move(command))});
}

// An application's error for a log line: it may quote what it was given.
std::string Hidden(const kovobus::Error& err, std::initializer_list<std::string_view> secrets) {
  // General credential patterns are redacted first, then each given secret in turn; with an empty
  // list, as for logout, only the first step applies.
  std::string text = kovobus::RedactCredentials(err.Text());
  for (std::string_view secret : secrets) text = kovobus::RedactSecret(text, secret);
  return text;
}

}  // namespace

MessageHandlerPtr HandleCmdAuthLogin(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                                     std::shared_ptr<app::LogginableApp> application) {
  return app::NewLockedHandler(
      "cmd.auth.login",
      [service = std::move(service), lifecycle = std::move(lifecycle),
       application = std::move(application)](const Message& msg) -> Result<KovoMessagePtr> {
        auto credentials = app::DecodeMessageObject<LoginCredentials>(msg);
        // A decode failure returns before the application is called, so the router reports the
        // wrapped error and no status report is sent.
        if (!credentials) {
          return Fail(
              Wrap(credentials.error(), "provided login credentials have an invalid format: {}"));
        }
        AuthenticationReport report;
        auto login = application->Login(*credentials);
        if (!login) {
          // Only the request's password is hidden here; the username may still appear in the log
          // line.
          log::Errorf("Login err: {}", Hidden(login.error(), {credentials->Password}));
          report.ErrorText = "failed to login";
        }
        // Read after Login returns, so the status is whatever state the application left, whether
        // Login succeeded or not.
        report.Status = lifecycle->AuthState();
        // Set both when Login failed and when it succeeded without reaching the authenticated
        // state; e.g. a successful Login that leaves the state unauthenticated gives an empty
        // error_text but errors "failed to login".
        if (!login || report.Status != lifecycle::kAuthStateAuthenticated) {
          report.Errors = "failed to login";
        }
        return StatusReport(msg, service, report);
      },
      std::move(lock));
}

RoutingPtr RouteCmdAuthLogin(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                             std::shared_ptr<app::LogginableApp> application) {
  // The service name is copied here because the next line moves it into the routing filters.
  auto handler =
      HandleCmdAuthLogin(service, std::move(lifecycle), std::move(lock), std::move(application));
  return Route(std::move(service), "cmd.auth.login", std::move(handler));
}

MessageHandlerPtr HandleCmdAuthSetTokens(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                                         std::shared_ptr<app::AuthorizableApp> application) {
  return app::NewLockedHandler(
      "cmd.auth.set_tokens",
      [service = std::move(service), lifecycle = std::move(lifecycle),
       application = std::move(application)](const Message& msg) -> Result<KovoMessagePtr> {
        auto tokens = app::DecodeMessageObject<OAuth2TokenResponse>(msg);
        if (!tokens) {
          return Fail(Wrap(tokens.error(),
                           "provided authorization credentials have an invalid format: {}"));
        }
        AuthenticationReport report;
        // Unlike login, a successful Authorize is not checked against the authenticated state, so
        // errors stays empty in this reply.
        if (auto authorized = application->Authorize(*tokens); !authorized) {
          // Both tokens are hidden, since either may be quoted in the application's error text.
          log::Errorf("Authorize err: {}",
                      Hidden(authorized.error(), {tokens->AccessToken, tokens->RefreshToken}));
          report.ErrorText = "failed to authorize";
        }
        report.Status = lifecycle->AuthState();
        return StatusReport(msg, service, report);
      },
      std::move(lock));
}

RoutingPtr RouteCmdAuthSetTokens(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                                 std::shared_ptr<app::AuthorizableApp> application) {
  auto handler = HandleCmdAuthSetTokens(service, std::move(lifecycle), std::move(lock),
                                        std::move(application));
  return Route(std::move(service), "cmd.auth.set_tokens", std::move(handler));
}

MessageHandlerPtr HandleCmdAuthLogout(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                                      std::shared_ptr<app::LogoutableApp> application) {
  return app::NewLockedHandler(
      "cmd.auth.logout",
      [service = std::move(service), lifecycle = std::move(lifecycle),
       application = std::move(application)](const Message& msg) -> Result<KovoMessagePtr> {
        // The message body is never decoded, so any value, or none, is accepted.
        AuthenticationReport report;
        if (auto logout = application->Logout(); !logout) {
          log::Errorf("Logout err: {}", Hidden(logout.error(), {}));
          report.ErrorText = "failed to logout";
        }
        report.Status = lifecycle->AuthState();
        return StatusReport(msg, service, report);
      },
      std::move(lock));
}

RoutingPtr RouteCmdAuthLogout(std::string service, LifecyclePtr lifecycle, LockPtr lock,
                              std::shared_ptr<app::LogoutableApp> application) {
  auto handler =
      HandleCmdAuthLogout(service, std::move(lifecycle), std::move(lock), std::move(application));
  return Route(std::move(service), "cmd.auth.logout", std::move(handler));
}

}  // namespace plinth::auth
