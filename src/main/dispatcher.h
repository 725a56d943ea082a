#pragma once
// The program's command handler: the eight commands of the page, their arguments and bodies.
#include "host/command.h"

namespace tarnwick::app {

// Takes the call when its name is one of the eight and answers it (now, or later from its task);
// answers false, without touching the call, for any other name.
bool handle_invoke(host::CommandCall& call);

}  // namespace tarnwick::app
