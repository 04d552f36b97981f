#pragma once
// The finder that the driver library exports as DllVelmorafind, for another program such as
// the control panel: lists the Sink outputs on the network with the driver's own discovery and
// tells the driver's settings paths, identifiers and service names. The caller owns the object
// it gets and deletes it through the virtual destructor.
#include "tavro/src/Network/Endpoint6.h"
#include "velmora/find/Find.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VELMORA {

using TargetInfoMap = std::map<TAVRO::Endpoint6, TargetInfo, TAVRO::EndpointLess>;

class asio_velmora_find_call {
public:
    virtual ~asio_velmora_find_call() = default;
    // One discovery pass on interfaceIndex (0: every interface), with addresses receiving the
    // find request directly. out is cleared first; false when the pass was cut short.
    virtual bool find(TargetInfoMap& out, const std::vector<TAVRO::Endpoint6>& addresses, uint16_t interfaceIndex) = 0;
    virtual std::string getSettingPath() = 0;
    virtual std::string getSettingOrgPath() = 0;
    virtual uint64_t getFindID() = 0;
    virtual uint64_t getProductID() = 0;
    virtual std::string getSyncName() = 0;
    virtual std::string getAsioName() = 0;
};

} // namespace VELMORA

// The export's name and form.
using DllVelmorafindFunction = VELMORA::asio_velmora_find_call* (*)();
