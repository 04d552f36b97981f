#pragma once
// Where the driver library lies and what the system tells it about the user: the module's
// folder, the user's application-data folder, the timer resolution while a driver object lives.
#include <cstdint>
#include <string>

// The file name each build is loaded under.
#ifdef _WIN64
constexpr const char* driverModuleName = "asio_torvanell_x64.dll";
#else
constexpr const char* driverModuleName = "asio_torvanell_w32.dll";
#endif

// The folder of the driver's module file as UTF-8, ending with '\'. The module is looked up by
// its file name, else (renamed) as the module that holds this code; "" when neither works.
std::string driverModuleFolder();
// The user's roaming application-data folder as UTF-8, without a final '\'; "" when the system
// cannot tell.
std::string applicationDataFolder();

void raiseTimerResolution();
void restoreTimerResolution();
// The multimedia timer's millisecond count.
uint32_t systemTimeMs();
