// Cost of a log message: one below the threshold (must allocate nothing) and one line that is
// built, stamped and sent as a datagram to [::1]:19640. Every allocation of the process is
// counted by the replaced global operator new. Run the Windows build inside the test bed:
//   tools/testbed run -- /usr/lib/wine/wine64 build/x64/bench/bench_log.exe
#include "tavro/src/Log.h"
#include "tavro/src/LogSink.h"

#include "bench/AllocationCounter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

using namespace TAVRO;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
    double nsPerMessage;
    double allocationsPerMessage;
};

template <class Body>
Figure measure(long count, Body body)
{
    const unsigned long long before = BENCH::allocations.load();
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) body(i);
    const auto end = Clock::now();
    const unsigned long long after = BENCH::allocations.load();
    return {std::chrono::duration<double, std::nano>(end - start).count() / count,
            double(after - before) / count};
}

} // namespace

int main()
{
    if (!logCreate()) std::printf("warning: the log socket did not open; lines are built but not sent\n");
    const bool sending = logGetSink()->isOpen();

    logSetLevel(6);
    const long quietCount = 20000000;
    const Figure quiet = measure(quietCount, [](long i) {
        LogMessage(7) << "stream " << static_cast<int>(i) << " block " << 12345u << " late by " << 0.5;
    });
    std::printf("message below the threshold: %8.2f ns, %.6f allocations per message (%ld messages)\n",
                quiet.nsPerMessage, quiet.allocationsPerMessage, quietCount);

    const long sentCount = 100000;
    const Figure sent = measure(sentCount, [](long i) {
        LogMessage(6) << "stream " << static_cast<int>(i) << " block " << 12345u << " late by " << 0.5;
    });
    std::printf("%-28s %8.2f ns, %.6f allocations per line (%ld lines)\n",
                sending ? "line built and sent:" : "line built (socket closed):", sent.nsPerMessage, sent.allocationsPerMessage, sentCount);

    // The same line with the socket left closed (a foreign callback): building and stamping.
    logDestroy();
    logCreate(16, [](const char*) {});
    logLevel = 6;
    const Figure stamped = measure(sentCount, [](long i) {
        LogMessage(6) << "stream " << static_cast<int>(i) << " block " << 12345u << " late by " << 0.5;
    });
    std::printf("line built, callback only:   %8.2f ns, %.6f allocations per line (%ld lines)\n",
                stamped.nsPerMessage, stamped.allocationsPerMessage, sentCount);

    logDestroy();
    return quiet.allocationsPerMessage == 0 ? 0 : 1;
}
