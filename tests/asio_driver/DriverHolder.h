#pragma once
// What a host library keeps of the open driver in a static object: the driver it holds, stopped,
// disposed of and released in the object's destructor, wherever the host's code ends.
#include "asio_driver/Asio.h"

namespace HOSTTEST {

struct DriverHolder {
    IASIO* driver = nullptr;
    ~DriverHolder()
    {
        if (!driver) return;
        driver->stop();
        driver->disposeBuffers();
        driver->Release();
    }
};

} // namespace HOSTTEST
