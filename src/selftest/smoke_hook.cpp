/*
 * Loads the self-test script once and hands it to the window on page load in self-test mode.
 */
#include "selftest/smoke_hook.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/resource.h"

extern "C" void tarnwick_selftest_scripts_register_resource(void);

namespace tarnwick::selftest {

std::string_view smoke_script() {
  // Initialised once, even with concurrent callers; being static, it keeps the returned view valid
  // after the call.
  static const std::string text = [] {
    tarnwick_selftest_scripts_register_resource();
    return host::resource_bytes("/org/tarnwick/selftest/smoke.js").value_or("");
  }();
  return text;
}

void inject_smoke_script(bool smoke_mode, host::Window& window, const host::PageLoadEvent&) {
  if (!smoke_mode) return;
  const std::string script(smoke_script());
  // An absent or empty resource becomes an error here, so it aborts below like a refused
  // evaluation.
  Result<void> evaluated = script.empty() ? Result<void>(fail("the self-test script is missing")) : window.eval(script);
  if (!evaluated) {
    std::fprintf(stderr, "start the LivePremier self-test: %s\n", evaluated.error().c_str());
    std::abort();
  }
}

}  // namespace tarnwick::selftest
