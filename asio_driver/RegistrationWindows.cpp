/*
 * Writes and removes the driver's registry entries. identify reads this module's lower-case file
 * path and the class identifier as ANSI text. writeClassEntry puts the COM class entry in place,
 * and registerDriver then recreates the entry under SOFTWARE\ASIO that names the class.
 * DllRegisterServer and DllUnregisterServer run these through guardEntry, and resultOf turns every
 * result but registrationDone into SELFREG_E_CLASS.
 */
#include "asio_driver/RegistrationWindows.h"

#include "asio_driver/DriverClassId.h"
#include "asio_driver/DriverModuleWindows.h"
#include "asio_driver/EntryGuard.h"
#include "asio_driver/ProductIdentity.h"
#include "asio_driver/RegistryWindows.h"

#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <string>

namespace {

constexpr DWORD pathRoom = 360;
constexpr const char* asioKey = "SOFTWARE\\ASIO";

struct DriverIdentity {
    std::string modulePath;  // lower case
    std::string classIdText;
};

void toLower(std::string& text)
{
    if (!text.empty()) CharLowerBuffA(&text[0], static_cast<DWORD>(text.size()));
}

int identify(REFCLSID clsid, DriverIdentity& identity)
{
    HMODULE module = GetModuleHandleA(driverModuleName);
    if (!module) return moduleNotLoaded;
    char path[pathRoom];
    const DWORD length = GetModuleFileNameA(module, path, pathRoom);
    // A length equal to pathRoom means the path was cut short, so it fails like a length of zero.
    if (length == 0 || length >= pathRoom) return modulePathEmpty;
    identity.modulePath.assign(path, length);
    toLower(identity.modulePath);

    LPOLESTR wide = nullptr;
    if (FAILED(StringFromCLSID(clsid, &wide))) return classIdTextFailed;
    char text[100];
    // A length of -1 converts the terminator too, so text always ends in one; the COM string is
    // freed whether or not the conversion worked.
    const int converted = WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    CoTaskMemFree(wide);
    if (converted <= 0) return classIdAnsiFailed;
    identity.classIdText = text;
    return registrationDone;
}

// Keeps the class entry when it already names this module file; otherwise writes it anew.
void writeClassEntry(const DriverIdentity& identity)
{
    const std::string classKey = "CLSID\\" + identity.classIdText;
    const std::string serverKey = classKey + "\\InprocServer32";
    // Both paths are lower-cased, so an entry that differs only in case is kept. An unreadable or
    // different path deletes the whole class tree before it is written anew.
    if (registryKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1) {
        char stored[pathRoom + 1];
        std::string storedPath;
        if (readRegistryDefault(serverKey.c_str(), stored, sizeof stored) == 0) storedPath = stored;
        toLower(storedPath);
        if (!storedPath.empty() && storedPath == identity.modulePath) return;
        deleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", identity.classIdText.c_str());
    }
    createRegistryKey(HKEY_CLASSES_ROOT, "CLSID", identity.classIdText.c_str());
    setRegistryString(HKEY_CLASSES_ROOT, classKey.c_str(), nullptr, registrationName);
    createRegistryKey(HKEY_CLASSES_ROOT, classKey.c_str(), "InprocServer32");
    setRegistryString(HKEY_CLASSES_ROOT, serverKey.c_str(), nullptr, identity.modulePath.c_str());
    setRegistryString(HKEY_CLASSES_ROOT, serverKey.c_str(), "ThreadingModel", "Apartment");
}

void removeDriverEntry()
{
    const std::string driverKey = std::string(asioKey) + "\\" + registrationName;
    if (registryKeyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
        deleteKeyTree(HKEY_LOCAL_MACHINE, asioKey, registrationName);
}

HRESULT resultOf(int code)
{
    // Every negative code from identify maps to the same SELFREG_E_CLASS.
    return code == registrationDone ? S_OK : SELFREG_E_CLASS;
}

} // namespace

int registerDriver(REFCLSID clsid)
{
    DriverIdentity identity;
    const int identified = identify(clsid, identity);
    if (identified != registrationDone) return identified;
    writeClassEntry(identity);

    // When the ASIO key already exists, the old driver entry is deleted first, so that no values
    // from an earlier registration remain under the new one.
    if (registryKeyExists(HKEY_LOCAL_MACHINE, asioKey) != 1) {
        createRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    } else {
        removeDriverEntry();
    }
    const std::string driverKey = std::string(asioKey) + "\\" + registrationName;
    createRegistryKey(HKEY_LOCAL_MACHINE, asioKey, registrationName);
    setRegistryString(HKEY_LOCAL_MACHINE, driverKey.c_str(), "CLSID", identity.classIdText.c_str());
    setRegistryString(HKEY_LOCAL_MACHINE, driverKey.c_str(), "Description", registrationName);
    return registrationDone;
}

int unregisterDriver(REFCLSID clsid)
{
    DriverIdentity identity;
    // Unregistration needs the same identity, so it fails with the same codes when the module is
    // not loaded.
    const int identified = identify(clsid, identity);
    if (identified != registrationDone) return identified;
    if (registryKeyExists(HKEY_CLASSES_ROOT, ("CLSID\\" + identity.classIdText).c_str()) == 1)
        deleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", identity.classIdText.c_str());
    // Without an ASIO key there is no driver entry to remove, and the class entry is already gone.
    if (registryKeyExists(HKEY_LOCAL_MACHINE, asioKey) != 1) return registrationDone;
    removeDriverEntry();
    return registrationDone;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return guardEntry("DllRegisterServer", HRESULT(SELFREG_E_CLASS), FailureText{},
                      [] { return resultOf(registerDriver(CLSID_AsioVelmora)); });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return guardEntry("DllUnregisterServer", HRESULT(SELFREG_E_CLASS), FailureText{},
                      [] { return resultOf(unregisterDriver(CLSID_AsioVelmora)); });
}
