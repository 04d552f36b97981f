#pragma once
// Threads that may outlive the driver object that starts them: a thread left inside a call into
// the host when the host releases the driver. Such a thread holds a reference on the driver's
// module until it has left the module's code, so that the library stays loaded under it, and
// DllCanUnloadNow answers S_FALSE until then.
#include <functional>

// Runs `body` on a new thread of the kind above; throws std::system_error when it cannot start.
void launchModuleThread(std::function<void()> body);
// A thread of launchModuleThread has not yet left the module.
bool moduleThreadsRunning();
