#pragma once
// The desktop webview host: builder, running application, windows on the embedded page, command
// calls and events between the page and native code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "host/app_context.h"
#include "host/command.h"
#include "host/state.h"
#include "host/window.h"

namespace tarnwick::host {

enum class PageLoadKind { Started, Finished };
struct PageLoadEvent {
  std::string url;
  PageLoadKind kind;
};
// Called on the main thread for every page-load event: when a navigation commits and when it ends.
using PageLoadHook = std::function<void(Window& window, const PageLoadEvent& event)>;

struct AppCore;

// Sends one event with a JSON payload to every page listening for it; callable from any thread and
// after the application has ended (then it does nothing). `taken`, when given, runs on the main
// thread once every listening page has run its listeners for the event (at once when none
// listens), or is dropped uncalled when the application has ended.
class EventEmitter {
 public:
  explicit EventEmitter(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  void operator()(std::string event, std::string payload_json, std::function<void()> taken = {}) const;

 private:
  std::weak_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  void emit(std::string event, std::string payload_json, std::function<void()> taken = {}) const;
  EventEmitter emitter() const;
  // Asks the event loop to end the process with `code`; callable from any thread.
  void request_exit(int code) const;
  Window* window(std::string_view label) const;
  const AppContext& context() const;

 private:
  const StateRegistry& states() const;
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    registry().manage<T>(std::move(state));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_page_load(PageLoadHook hook);
  // The application handle; its states are usable before run() (the event loop is not).
  App app() const { return App(core_); }
  // Runs once the windows exist, before their pages load.
  AppBuilder& on_ready(std::function<void(App&)> ready);
  // Keeps the pages' website data (local storage, cookies, caches) in memory for this run only:
  // nothing of it is read from or written to the user's data folders.
  AppBuilder& ephemeral_web_data(bool ephemeral);

  // Opens the configured window and runs the event loop until an exit is requested; answers the
  // requested exit code, or why the host could not start.
  Result<int> run(AppContext context);

 private:
  StateRegistry& registry();
  std::shared_ptr<AppCore> core_;
};

// The scheme and host under which the embedded assets are served.
inline constexpr std::string_view kAssetScheme = "tarnwick";
inline constexpr std::string_view kAssetOrigin = "tarnwick://localhost";

// Whether `uri` lies below tarnwick://localhost/, the embedded assets' own origin.
inline bool is_own_origin_uri(std::string_view uri) {
  return uri.size() > kAssetOrigin.size() && uri.starts_with(kAssetOrigin) && uri[kAssetOrigin.size()] == '/';
}

// Whether `uri` is the page itself, the one document a window may show: tarnwick://localhost/ or
// the start page below it (index.html), with any query or fragment.
bool is_page_uri(std::string_view uri, std::string_view start_page);

// Whether GDK, told to use X11 only, opens a display under this value of GDK_BACKEND (a list
// separated by commas; unset means any backend, empty none).
bool backends_admit_x11(const char* gdk_backend);

// How the webview paints: composited, with the tiles painted on the processor. prepare_painting() sets
// the engine's environment and must run before GTK and the web process start (a value already in the
// environment wins); configure_painting() sets a new view's policy.
void prepare_painting();
void configure_painting(WebKitWebView* view);

}  // namespace tarnwick::host
