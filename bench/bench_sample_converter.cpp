// Throughput of the sample conversion kernels next to memcpy on the same buffers, measured in
// one run: the conversion applied to every packet payload should cost about what a copy costs.
//
//   bench_sample_converter [bytes]     default 1 MiB; the packet size 1428 is always measured too

#include "velmora/sync/SampleConverter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace VELMORA;

namespace {

using Clock = std::chrono::steady_clock;

void copyWithMemcpy(uint8_t* dst, const uint8_t* src, size_t bytes) { std::memcpy(dst, src, bytes); }

// A volatile pointer, so that the calls are not folded into the loop.
using Kernel = void (*)(uint8_t*, const uint8_t*, size_t);

// Seconds per call, as the best of several timed batches of about 20 ms each.
double secondsPerCall(Kernel volatile fn, uint8_t* dst, const uint8_t* src, size_t bytes)
{
    size_t calls = 1;
    for (;;) { // find a batch size that takes at least 20 ms
        const auto t0 = Clock::now();
        for (size_t i = 0; i < calls; ++i) fn(dst, src, bytes);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s >= 0.02) break;
        calls *= 2;
    }
    double best = 1e30;
    for (int batch = 0; batch < 7; ++batch) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < calls; ++i) fn(dst, src, bytes);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count() / double(calls);
        if (s < best) best = s;
    }
    return best;
}

void measure(size_t bytes)
{
    std::vector<uint8_t> src(bytes), dst(bytes);
    uint32_t x = 12345;
    for (uint8_t& b : src) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    struct Entry { const char* name; Kernel fn; };
    const Entry entries[] = {
        {"convertCopy", convertCopy},
        {"convertInvert", convertInvert},
        {"convertSwap32", convertSwap32},
        {"convertSwap32Invert", convertSwap32Invert},
        {"convertBitrev32", convertBitrev32},
        {"convertBitrev32Invert", convertBitrev32Invert},
        {"convertBitrevBytes", convertBitrevBytes},
        {"convertBitrevBytesInvert", convertBitrevBytesInvert},
    };
    const double copy = secondsPerCall(copyWithMemcpy, dst.data(), src.data(), bytes);
    std::printf("buffer %zu bytes: memcpy %.3f us per call, %.0f MB/s\n", bytes, copy * 1e6,
                double(bytes) / copy / 1e6);
    std::printf("  %-26s %12s %12s %14s\n", "kernel", "us/call", "MB/s", "time/memcpy");
    unsigned checksum = 0;
    for (const Entry& e : entries) {
        const double s = secondsPerCall(e.fn, dst.data(), src.data(), bytes);
        checksum += dst[bytes / 2];
        std::printf("  %-26s %12.3f %12.0f %14.2f\n", e.name, s * 1e6, double(bytes) / s / 1e6, s / copy);
    }
    std::printf("  (checksum %u)\n", checksum);
}

} // namespace

int main(int argc, char** argv)
{
    size_t bytes = 1u << 20;
    if (argc > 1) bytes = std::strtoul(argv[1], nullptr, 10);
    if (bytes < 4) bytes = 4;
    measure(bytes);
    measure(1428);
    return 0;
}
