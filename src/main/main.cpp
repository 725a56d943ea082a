/*
 * Hands run_app the context's factory uncalled, because it runs on another thread.
 */
#include "host/app_context.h"
#include "main/run_app.h"

tarnwick::host::AppContext tarnwick_assets_context();

int main(int argc, char** argv) { tarnwick::app::run_app(argc, argv, tarnwick_assets_context); }
