#pragma once
// Process start: the self-test switch, the HTTP client, the shared states, the command handler and
// the page-load hook, the application context, and the host's event loop.
#include "common/result.h"
#include "host/app_context.h"

namespace tarnwick::app {

// Builds the application context; run on the start-up thread.
using ContextFactory = host::AppContext (*)();

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// A write to a closed pipe then fails with an error instead of ending the process by signal, so a
// self-test result that cannot be printed is reported as such. The first step of run_app.
void ignore_broken_pipes();

// Opens /dev/null, read only, on each of the descriptors 0 to 2 that the process was started
// without, before anything else opens a file: otherwise the first file opened (the trust roots'
// memory file) would take such a number, and what is printed to it would land in that file.
// Reading gives nothing and a write still fails, as on the closed descriptor. The first step of
// run_app.
void occupy_closed_standard_descriptors();

// Never returns: the process ends from inside the host's event loop, or by a fatal stop.
[[noreturn]] void run_app(int argc, const char* const* argv, ContextFactory make_context);

// Runs `make_context` on a new thread with a stack of CONTEXT_THREAD_STACK_SIZE and waits for it.
// Answers why no such thread could be made, or the context (or the failure of building it).
Result<host::AppContext> build_context_on_thread(ContextFactory make_context);

}  // namespace tarnwick::app
