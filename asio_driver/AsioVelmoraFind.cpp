/*
 * Implements the finder object that DllVelmorafind hands out, which searches the network for sinks
 * and names this driver's settings files and services. find builds a VELMORA::Find from the
 * object's FindID and folderName, opens it on one interface, gives it the addresses to ask, and
 * turns each sink it reports into a TargetInfo under the same endpoint. The other methods build
 * paths and names from the executable's folder, the application data folder, serviceNamespace,
 * ProductID and version. Every entry point runs its body through guardEntry together with a value
 * of its return type: false, an empty string or a null pointer.
 */
#include "asio_driver/AsioVelmoraFind.h"

#include "asio_driver/DriverModuleWindows.h"
#include "asio_driver/EntryGuard.h"
#include "asio_driver/ProductIdentity.h"
#include "asio_driver/SettingsFiles.h"
#include "tavro/src/Paths.h"

namespace {

// Copies the sink field by field. Only targetName changes: the output name is appended in
// parentheses, so a target "Amp" with output "Line" becomes "Amp(Line)", and an empty output name
// leaves the target name as it is.
VELMORA::TargetInfo targetInfoOf(const VELMORA::SinkInfo& sink)
{
    VELMORA::TargetInfo info;
    info.productId = sink.productId;
    info.reserved = sink.reserved;
    info.outputIndex = sink.outputIndex;
    info.version = sink.version;
    info.text = sink.text;
    info.target = sink.target;
    info.targetName = sink.targetName;
    if (!sink.outputName.empty()) info.targetName += "(" + sink.outputName + ")";
    return info;
}

} // namespace

// The two identifiers come from the globals ::FindID and ::ProductID, not from the arguments; the
// three strings are copied.
asio_velmora_find::asio_velmora_find(const std::string& folderName, const std::string& serviceNamespace,
                                     const std::string& version)
    : FindID(::FindID), ProductID(::ProductID), folderName(folderName), serviceNamespace(serviceNamespace),
      version(version)
{
}

bool asio_velmora_find::find(VELMORA::TargetInfoMap& out, const std::vector<TAVRO::Endpoint6>& addresses,
                             uint16_t interfaceIndex)
{
    return guardEntry("find", false, FailureText{}, [&] {
        // Cleared first, so a search that finds nothing or fails leaves no entries from an earlier
        // call.
        out.clear();
        VELMORA::FindConfig config;
        config.findId = FindID;
        config.protocolVersion = 1;
        config.ownName = folderName;
        config.preRequest = false;
        // The finder lives only for this call and is configured, opened, given its addresses and
        // asked, in that order.
        VELMORA::Find finder(config);
        finder.open(interfaceIndex);
        finder.setAddressList(addresses);
        VELMORA::SinkMap sinks;
        if (!finder.findSinks(sinks)) return false;
        // Each endpoint keeps its sink's key, so out has exactly as many entries as sinks.
        for (const auto& [endpoint, sink] : sinks) out.emplace(endpoint, targetInfoOf(sink));
        return true;
    });
}

std::string asio_velmora_find::getSettingPath()
{
    return guardEntry("getSettingPath", std::string(), FailureText{},
                      [] { return userSettingPathFor(applicationDataFolder()); });
}

std::string asio_velmora_find::getSettingOrgPath()
{
    return guardEntry("getSettingOrgPath", std::string(), FailureText{}, [] {
        std::string folder = TAVRO::executablePath();
        // When the file name cannot be stripped the folder is dropped, and the result is the bare
        // "setting_org.inf".
        if (!TAVRO::stripFileName(folder)) folder.clear();
        return folder + "setting_org.inf";
    });
}

std::string asio_velmora_find::getSyncName()
{
    return guardEntry("getSyncName", std::string(), FailureText{},
                      [&] { return syncServiceName(serviceNamespace, ProductID); });
}

std::string asio_velmora_find::getAsioName()
{
    return guardEntry("getAsioName", std::string(), FailureText{},
                      [&] { return asioServiceName(serviceNamespace, ProductID, version); });
}

extern "C" VELMORA::asio_velmora_find_call* DllVelmorafind() noexcept
{
    // Returns null when the guarded allocation does not complete.
    return guardEntry("DllVelmorafind", static_cast<VELMORA::asio_velmora_find_call*>(nullptr), FailureText{},
                      [] { return new asio_velmora_find(registrationName, serviceNamespace, driverVersionText); });
}
