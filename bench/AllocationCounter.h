#pragma once
// Every allocation of a benchmark program, counted by the replaced global operator new of
// AllocationCounter.cpp (link that file into the program to count).
#include <atomic>

namespace BENCH {

extern std::atomic<unsigned long long> allocations;

} // namespace BENCH
