#pragma once
// What the host programs ask of their own process: the time in milliseconds, and whether a
// block is still in use in one of the process's heaps and the heaps are intact. Nothing here
// allocates: a buffer switch that comes back late asks while its buffers may already be free
// blocks.
#include <windows.h>

#include <algorithm>

namespace HOSTTEST {

inline double nowMs()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// The heaps of the process.
struct ProcessHeaps {
    HANDLE all[64] = {};
    DWORD count = std::min<DWORD>(GetProcessHeaps(64, all), 64);
    const HANDLE* begin() const { return all; }
    const HANDLE* end() const { return all + count; }
};

// Whether `block` is a block in use of one of the process's heaps (the host's channel buffers
// are each one block, their first half at its start).
inline bool inUse(const void* block)
{
    const ProcessHeaps heaps;
    return std::any_of(heaps.begin(), heaps.end(), [block](HANDLE h) { return HeapValidate(h, 0, block); });
}

inline bool heapsIntact()
{
    const ProcessHeaps heaps;
    return std::all_of(heaps.begin(), heaps.end(), [](HANDLE h) { return HeapValidate(h, 0, nullptr); });
}

} // namespace HOSTTEST
