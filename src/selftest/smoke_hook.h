#pragma once
// The page-load hook of self-test mode and the self-test script it injects.
#include <string_view>

#include "host/app.h"

namespace tarnwick::selftest {

// The self-test script, a text resource of the native side.
std::string_view smoke_script();

// Called for every page-load event (commit and finish). In self-test mode evaluates the self-test
// script in the reporting webview; the script starts only once per document. A refused evaluation
// stops the process.
void inject_smoke_script(bool smoke_mode, host::Window& window, const host::PageLoadEvent& event);

}  // namespace tarnwick::selftest
