#pragma once
// Where the driver DLL of this build lies, as a Windows path, and small Windows helpers for the
// tests that load it like a host: registry reads, regsvr32, the user's application-data folder.
#include <windows.h>
#include <shlobj.h>

#include <string>

namespace DRIVER_TEST {

// The build's DLL (DRIVER_DLL is its path on the build machine, reached through drive Z:).
inline std::string builtDriverPath()
{
    std::string path = "Z:" DRIVER_DLL;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

inline std::wstring wide(const std::string& text)
{
    std::wstring out(text.size() * 2 + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

inline std::string applicationData()
{
    char path[MAX_PATH];
    return SHGetSpecialFolderPathA(nullptr, path, CSIDL_APPDATA, FALSE) ? std::string(path) : std::string();
}

// regsvr32 /s with the given arguments; its exit code, or -1 when it could not run.
inline int regsvr32(const std::string& arguments)
{
    std::wstring command = L"regsvr32.exe /s " + wide(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// view: 0 for the process's own view, else KEY_WOW64_32KEY or KEY_WOW64_64KEY.
inline bool keyExists(HKEY root, const std::string& key, REGSAM view = 0)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// A REG_SZ value with its terminator counted; "<missing>" when there is none.
inline std::string stringValue(HKEY root, const std::string& key, const char* name, REGSAM view = 0)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return "<missing>";
    char data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG r = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || type != REG_SZ || size == 0 || data[size - 1] != '\0') return "<missing>";
    return std::string(data, size - 1);
}

inline std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace DRIVER_TEST
