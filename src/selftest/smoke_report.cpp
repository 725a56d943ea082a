/*
 * Writes the self-test verdict to standard output and describes a window's state as JSON.
 * smoke_report refuses unless the mode is enabled, and asks for the exit after the line is
 * flushed; window_mode_state has no such condition and fails on the first property it cannot read.
 */
#include "selftest/smoke_report.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::selftest {

Result<void> smoke_report(bool ok, const std::string& report, const host::App& app, const SmokeMode& mode) {
  if (!mode.enabled) return fail(kSmokeDisabled);
  std::string line = ok ? "SMOKE_OK " : "SMOKE_FAIL ";
  line += report;  // unchanged, byte for byte (a NUL included)
  line += '\n';
  // The whole line is on standard output before the exit is even requested.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    // Aborting keeps a lost verdict from looking like a normal exit with code 0 or 1.
    std::fprintf(stderr, "print the self-test result: standard output cannot be written\n");
    std::abort();
  }
  app.request_exit(ok ? 0 : 1);
  return {};
}

Result<std::string> window_mode_state(const host::Window& window) {
  auto resizable = window.is_resizable();
  if (!resizable) return fail("Tarnwick could not inspect the native window: " + resizable.error());
  auto decorated = window.is_decorated();
  if (!decorated) return fail("Tarnwick could not inspect the native window: " + decorated.error());
  auto maximized = window.is_maximized();
  if (!maximized) return fail("Tarnwick could not inspect the native window: " + maximized.error());
  // The values can be just true or false, so the hand-built JSON needs no escaping.
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"resizable\":") + b(*resizable) + ",\"decorated\":" + b(*decorated) +
         ",\"maximized\":" + b(*maximized) + "}";
}

}  // namespace tarnwick::selftest
