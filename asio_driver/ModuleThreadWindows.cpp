/*
 * Starts detached threads that each hold their own reference on this module. launchModuleThread
 * takes that reference and raises the count before the thread exists. threadMain runs the body,
 * lowers the count, and gives the reference back as the thread exits. moduleThreadsRunning reports
 * whether the count is above zero.
 */
#include "asio_driver/ModuleThreadWindows.h"

#include "asio_driver/EntryGuard.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

namespace {

std::atomic<int32_t> runningThreads{0};

struct ThreadStart {
    std::function<void()> body;
    HMODULE module;
};

DWORD WINAPI threadMain(void* parameter)
{
    HMODULE module;
    {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
        module = start->module;
        guardEntry("moduleThread", FailureText{}, [&start] { start->body(); });
    }
    --runningThreads;
    // Leaves without returning into the module, which the reference may have been the last to
    // keep loaded.
    FreeLibraryAndExitThread(module, 0);
}

[[noreturn]] void throwLastError(const char* what)
{
    throw std::system_error(int(GetLastError()), std::system_category(), what);
}

} // namespace

void launchModuleThread(std::function<void()> body)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&threadMain), &module))
        throwLastError("module reference");
    std::unique_ptr<ThreadStart> start(new ThreadStart{std::move(body), module});
    // Counted before the thread can start, so that no started thread goes uncounted; undone
    // together with the module reference when the start fails.
    ++runningThreads;
    const HANDLE thread = CreateThread(nullptr, 0, threadMain, start.get(), 0, nullptr);
    if (!thread) {
        --runningThreads;
        FreeLibrary(module);
        throwLastError("thread start");
    }
    // From here the thread owns the ThreadStart and frees it itself; the handle is not needed,
    // since nothing joins the thread.
    start.release();
    CloseHandle(thread);
}

bool moduleThreadsRunning()
{
    return runningThreads.load() != 0;
}
