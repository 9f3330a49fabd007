// The capabilities through which the framework manages a service as an app.
//
// An application object offers `App` and any of the optional capabilities
// below; the app routes and tasks find out which by dynamic_cast on the
// shared object and include only what it offers (see RouteApp, TaskApp).
//
// Thread safety: the operations are called from router workers and task
// threads, possibly at the same time. The state-changing commands (configure,
// uninstall, reset, login, set tokens, logout) never overlap each other: they
// share the operation lock of the app routes. Initialize, Check and
// GetManifest may run alongside them; the application guards its own data.
#pragma once

#include <string>
#include <vector>

#include "framework/app/manifest.h"
#include "framework/app/records.h"
#include "framework/auth/model.h"
#include "framework/storage/record_json.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/error.h"

namespace plinth::app {

class App {
 public:
  virtual ~App() = default;
  // Applies a configuration the hub sent, decoded into a record made by the
  // routes' configuration factory.
  virtual kovobus::Result<> Configure(const ConfigRecord& configuration) = 0;
  virtual kovobus::Result<Manifest> GetManifest() = 0;
  virtual kovobus::Result<> Uninstall() = 0;
};

class ResettableApp {
 public:
  virtual ~ResettableApp() = default;
  virtual kovobus::Result<> Reset() = 0;
};

// Virtual base of both sign-in capabilities, so that an application offering
// both has one Logout (and gets one logout route).
class LogoutableApp {
 public:
  virtual ~LogoutableApp() = default;
  virtual kovobus::Result<> Logout() = 0;
};

// Signed in with user name and password.
class LogginableApp : public virtual LogoutableApp {
 public:
  virtual kovobus::Result<> Login(const auth::LoginCredentials& credentials) = 0;
};

// Signed in with the tokens of an OAuth2 code-grant login.
class AuthorizableApp : public virtual LogoutableApp {
 public:
  virtual kovobus::Result<> Authorize(const auth::OAuth2TokenResponse& tokens) = 0;
};

class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual kovobus::Result<std::vector<std::string>> ErrorsReport() = 0;
};

class InitializableApp {
 public:
  virtual ~InitializableApp() = default;
  virtual kovobus::Result<> Initialize() = 0;
};

class CheckableApp {
 public:
  virtual ~CheckableApp() = default;
  virtual kovobus::Result<> Check() = 0;
  // The period of the check; zero or less means the default period.
  virtual kovobus::Nanos CheckInterval() = 0;
};

// The service's configuration storage as the app routes read it.
// Implementations take the owner's lock, so any thread may call them.
class ConfigStorage {
 public:
  virtual ~ConfigStorage() = default;
  // A snapshot of the whole stored record.
  virtual storage::RecordJson Model() const = 0;
};

// Offered by a configuration storage whose record holds more than the hub
// may see (credentials): what the hub is shown instead.
class PublicModeler {
 public:
  virtual ~PublicModeler() = default;
  virtual storage::RecordJson PublicModel() const = 0;
};

}  // namespace plinth::app
