/*
 * Lists the system's threads into the debug log, and starts a program through the shell. The
 * process handle is kept so that it can be waited for, and it is closed with the object.
 */
#include "asio_driver/ProgramsWindows.h"

#include "tavro/src/Log.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

void logSystemThreads()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        TAVRO::LogMessage(7) << "ThreadID = " << static_cast<uint32_t>(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
}

StartedProgram::~StartedProgram()
{
    if (process) CloseHandle(static_cast<HANDLE>(process));
}

bool StartedProgram::start(const std::string& path)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    // A hInstApp of 32 or below is the shell's failure code. Any handle is closed, so that a
    // failed start owns nothing.
    if (!ShellExecuteExA(&info) || reinterpret_cast<INT_PTR>(info.hInstApp) <= 32) {
        if (info.hProcess) CloseHandle(info.hProcess);
        return false;
    }
    process = info.hProcess;
    return true;
}

void StartedProgram::wait()
{
    if (process) WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
}
