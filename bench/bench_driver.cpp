// The whole driver as a host sees it, against the test target in the test bed: the latency
// that getLatencies reports next to the one measured from the host's buffer switch to the
// target's kernel receive time of the first packet that carries the half the host wrote, the
// process's CPU per second of audio (the driver's threads and the host's callback), and the
// timing jitter of the buffer switch. Beside them, measured in the same run, the test bed's own
// cost of one UDP send, which bounds what any sender can do here.
//
//   tools/bench-driver [--seconds S] [--channels N] [--rate HZ] [--buffer FRAMES]
//
// Runs inside the test bed with the target daemon and the driver registered (tools/bench-driver).
#include "tests/asio_driver/TestHost.h"
#include "tests/velmora/sync/StreamSupport.h"

#include <objbase.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const uint64_t driverProductId = 0x4d4c564c4e565254ull;

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Median microseconds of one 1400-byte sendto to [::1] from this process.
double udpSendUs()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr = in6addr_loopback;
    char payload[1400] = {};
    std::vector<double> us;
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    for (int i = 0; i < 2000; ++i) {
        QueryPerformanceCounter(&a);
        sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        QueryPerformanceCounter(&b);
        us.push_back(double(b.QuadPart - a.QuadPart) * 1e6 / double(f.QuadPart));
    }
    closesocket(s);
    WSACleanup();
    return percentile(us, 0.5);
}

double fileTimeMs(const FILETIME& t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; }

double processCpuMs(double& user, double& kernel)
{
    FILETIME created, exited, k, u;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &k, &u);
    user = fileTimeMs(u);
    kernel = fileTimeMs(k);
    return user + kernel;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5, rate = 48000;
    int channels = 2;
    long buffer = 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--channels") channels = std::atoi(argv[i + 1]);
        else if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--buffer") buffer = std::atol(argv[i + 1]);
    }
    TESTTARGET::TargetHarness harness;
    if (!harness.connect()) {
        std::fprintf(stderr, "the test target does not answer\n");
        return 1;
    }
    const uint64_t pcm = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x800 | ((0xAull | 0xCull | 0x14ull | 0x24ull) << 32);
    const std::string target = "[{\"name\":\"S\",\"address\":\"fe80::71\",\"links\":[\"tvt0\"],\"productId\":" +
                               std::to_string(driverProductId) +
                               ",\"outputs\":[{\"port\":50210,\"name\":\"Main\",\"version\":1,\"caps\":{\"summary\":2048,"
                               "\"pcm\":" + std::to_string(pcm) + "}}]}]";
    if (!harness.configure(target)) return 1;
    const double sendUs = udpSendUs();

    CoInitialize(nullptr);
    int status = 1;
    {
        HOSTTEST::TestHost host;
        HOSTTEST::StreamPlan plan;
        plan.channels.clear();
        for (int k = 0; k < channels; ++k) plan.channels.push_back(k);
        plan.rate = rate;
        plan.bufferSize = buffer;
        plan.signalCallbacks = ~0ull;
        plan.writer = HOSTTEST::signalWriter(SYNCTEST::signalByte);
        std::string failed = host.create();
        if (failed.empty()) failed = host.prepare(plan);
        long inLatency = -1, outLatency = -1;
        host.driver->getLatencies(&inLatency, &outLatency);
        double user0, kernel0, user1, kernel1;
        if (!failed.empty() || host.driver->start() != ASE_OK) {
            std::fprintf(stderr, "host: %s\n", failed.empty() ? "start failed" : failed.c_str());
        } else {
            const double cpu0 = processCpuMs(user0, kernel0);
            Sleep(DWORD(seconds * 1000));
            const double cpu1 = processCpuMs(user1, kernel1);
            host.driver->stop();
            const uint64_t calls = std::min<uint64_t>(host.callbacks.load(), host.callbackTimesUs.size());
            const double periodMs = double(buffer) / rate * 1000.0;

            // Jitter: the intervals after the ring's first fill, which calls the host back to back.
            std::vector<double> deviations;
            double sum = 0;
            const uint64_t skip = 12;
            for (uint64_t n = skip + 1; n < calls; ++n) {
                const double interval = double(host.callbackTimesUs[n] - host.callbackTimesUs[n - 1]) / 1000.0;
                sum += interval;
                deviations.push_back(std::fabs(interval - periodMs));
            }
            const double mean = deviations.empty() ? 0 : sum / double(deviations.size());

            // Latency: the half written in callback n leaves in the block after it; its first byte
            // lies at leading silence + n blocks on the wire.
            uint32_t gaps = 0;
            const std::vector<SYNCTEST::Recorded> ordered = SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps);
            const uint64_t block = uint64_t(channels) * host.unitsPerHalf() * host.unitBytes();
            std::vector<uint64_t> ends;
            uint64_t total = 0, lead = ~0ull;
            for (const SYNCTEST::Recorded& r : ordered) {
                const std::vector<uint8_t> p = r.payload();
                for (size_t i = 0; i < p.size() && lead == ~0ull; ++i)
                    if (p[i] != 0) lead = total + i;
                total += p.size();
                ends.push_back(total);
            }
            std::vector<double> latencyMs;
            for (uint64_t n = skip; n < calls && lead != ~0ull; ++n) {
                const uint64_t at = lead + n * block;
                const auto it = std::upper_bound(ends.begin(), ends.end(), at);
                if (it == ends.end()) break;
                const SYNCTEST::Recorded& r = ordered[size_t(it - ends.begin())];
                latencyMs.push_back(double(r.timeNs - host.callbackWallNs[n]) / 1e6);
            }
            const double audioSeconds = double(calls) * double(buffer) / rate;
            std::printf("driver benchmark: PCM 32-bit, %d channels, %.0f Hz, buffer %ld frames (%.3f ms), %.1f s, %llu buffer switches\n",
                        channels, rate, buffer, periodMs, seconds, static_cast<unsigned long long>(calls));
            std::printf("test bed baseline, same run: UDP sendto of 1400 bytes to [::1]: %.1f us (median of 2000)\n", sendUs);
            std::printf("latency reported by getLatencies: output %ld frames (%.2f ms), input %ld\n", outLatency,
                        double(outLatency) / rate * 1000.0, inLatency);
            std::printf("latency measured, buffer switch -> target kernel receive of that half: median %.2f ms, p95 %.2f ms, min %.2f ms (%zu halves)\n",
                        percentile(latencyMs, 0.5), percentile(latencyMs, 0.95),
                        latencyMs.empty() ? 0.0 : *std::min_element(latencyMs.begin(), latencyMs.end()), latencyMs.size());
            std::printf("buffer switch interval: nominal %.3f ms, mean %.3f ms, |deviation| median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                        periodMs, mean, percentile(deviations, 0.5), percentile(deviations, 0.99),
                        deviations.empty() ? 0.0 : *std::max_element(deviations.begin(), deviations.end()));
            std::printf("process CPU per second of audio (driver threads and the host's callback): %.1f ms (user %.1f, kernel %.1f)\n",
                        (cpu1 - cpu0) / audioSeconds, (user1 - user0) / audioSeconds, (kernel1 - kernel0) / audioSeconds);
            std::printf("stream: %zu packets, %u gaps\n", ordered.size(), gaps);
            status = 0;
        }
    }
    CoUninitialize();
    return status;
}
