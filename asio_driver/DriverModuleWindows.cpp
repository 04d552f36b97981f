/*
 * Windows-only helpers for the driver. They locate the driver module's folder and the user's
 * roaming application-data folder, both converted to UTF-8, and wrap the multimedia timer's
 * resolution and millisecond count.
 */
#include "asio_driver/DriverModuleWindows.h"

#include "tavro/src/Paths.h"

#include <windows.h>
#include <shlobj.h>
#include <timeapi.h>

namespace {

std::string utf8FromWide(const wchar_t* wide, int units)
{
    if (units <= 0) return std::string();
    // The first call only measures the output size. Passing an explicit unit count keeps the
    // terminating null out of the result.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, units, &out[0], bytes, nullptr, nullptr);
    return out;
}

HMODULE driverModule()
{
    wchar_t name[64];
    MultiByteToWideChar(CP_UTF8, 0, driverModuleName, -1, name, 64);
    if (HMODULE module = GetModuleHandleW(name)) return module;
    HMODULE own = nullptr;
    // The fallback finds whatever module contains this function. The unchanged-refcount flag means
    // no matching FreeLibrary is owed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&driverModule), &own);
    return own;
}

} // namespace

std::string driverModuleFolder()
{
    HMODULE module = driverModule();
    if (!module) return std::string();
    wchar_t path[TAVRO::maxPathUnits];
    const DWORD units = GetModuleFileNameW(module, path, TAVRO::maxPathUnits);
    // A count equal to the buffer size means the path was truncated.
    if (units == 0 || units >= TAVRO::maxPathUnits) return std::string();
    std::string folder = utf8FromWide(path, static_cast<int>(units));
    if (!TAVRO::stripFileName(folder)) return std::string();
    return folder;
}

std::string applicationDataFolder()
{
    wchar_t path[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_APPDATA, FALSE)) return std::string();
    return utf8FromWide(path, static_cast<int>(wcslen(path)));
}

void raiseTimerResolution()
{
    // This must be balanced by restoreTimerResolution with the same 1 ms value.
    timeBeginPeriod(1);
}

void restoreTimerResolution()
{
    timeEndPeriod(1);
}

uint32_t systemTimeMs()
{
    // The count wraps after 2^32 ms, so compare times by their difference.
    return timeGetTime();
}
