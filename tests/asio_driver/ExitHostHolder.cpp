// A host library, as hosts keep their ASIO client in a DLL: its driver list is a static object
// whose destructor releases the driver it holds. A DLL's static objects end at its
// DLL_PROCESS_DETACH, which, when the program exits, comes after Windows has ended every other
// thread of the process.
#include "tests/asio_driver/DriverHolder.h"

namespace {
HOSTTEST::DriverHolder holder;
}

extern "C" __declspec(dllexport) void holdDriver(IASIO* driver)
{
    holder.driver = driver;
}
