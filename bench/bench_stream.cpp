// Real streams against the test target daemon, measured from the target's kernel receive times:
//  - pacing: how far the first packet of each burst lies behind its ideal cycle (1 ms cycle),
//    for every mode of the stream worker, spinning and sleeping;
//  - the worker thread's CPU time per second of audio;
//  - the heaviest streams the format identifier allows (8 channels of 32-bit PCM at the highest
//    PCM rate, stereo DSD at the highest DSD rate): sequence gaps, resends, underruns;
//  - allocations (global operator new) while streaming, after the start and before the end;
//  - beside them, the cost of one datagram send from this process, measured in the same run.
//
// Runs inside the test bed with the target daemon started; tools/bench-stream does all of it:
//   tools/bench-stream [--heavy-seconds N] [--mode-seconds N] [--cpus A,B,T]
#include "tavro/src/Log.h"
#include "tavro/src/Scheduling.h"
#include "tavro/src/TimeUs.h"
#include "tests/target/TargetHarness.h"
#include "velmora/packet/FormatId.h"
#include "velmora/sync/SyncBuffer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <pthread.h>

#include <algorithm>
#include "bench/AllocationCounter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using TESTTARGET::TargetHarness;

namespace {

constexpr const char* sinkAddress = "fe80::52";
constexpr uint16_t sinkPort = 50120;
constexpr uint16_t burstEnd = 0x40;

// Lines of severity 4 and below while streaming; an empty ring is one "mute data" line per block.
std::atomic<unsigned long long> muteBlocks{0};
std::atomic<unsigned long long> otherWarnings{0};
char firstWarning[160];
std::atomic<bool> haveFirstWarning{false};

void onLogLine(const char* line)
{
    if (std::strstr(line, "SyncBuffer not enough mute data return")) {
        muteBlocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    otherWarnings.fetch_add(1, std::memory_order_relaxed);
    bool expected = false;
    if (haveFirstWarning.compare_exchange_strong(expected, true)) {
        std::strncpy(firstWarning, line, sizeof firstWarning - 1);
    }
}

double nowSeconds()
{
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return double(c.QuadPart) / double(f.QuadPart);
}

double fileTimeSeconds(const FILETIME& t)
{
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
}

double threadCpuSeconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    return fileTimeSeconds(kernel) + fileTimeSeconds(user);
}

double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    return fileTimeSeconds(kernel) + fileTimeSeconds(user);
}

// The ring's producer copies one prepared block per block, as a host's buffer copy would.
class BenchProducer : public SyncBuffer {
public:
    using Sync::maxPacketCount;
    using Sync::maxPacketSize;

    ~BenchProducer() { close(); }

    void preparePattern()
    {
        pattern.resize(size_t(blockSize()));
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(0x10 + (i * 37u) % 80u);
    }
    void fillBuffer(std::vector<uint8_t>& block, bool) override
    {
        const size_t n = std::min(block.size(), pattern.size());
        if (n != 0) std::memcpy(block.data(), pattern.data(), n);
        filledBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    void setProfileTable(const TransferProfile& p)
    {
        profiles[0] = p;
        profileCount = 1;
    }
    // The stream worker's Win32 thread handle (owned by the thread library).
    HANDLE workerHandle()
    {
        if (!worker.joinable()) return nullptr;
        return static_cast<HANDLE>(pthread_gethandle(worker.native_handle()));
    }
    uint64_t filled() const { return filledBlocks.load(); }
    HANDLE producerHandle()
    {
        if (!bufferWorker.joinable()) return nullptr;
        return static_cast<HANDLE>(pthread_gethandle(bufferWorker.native_handle()));
    }

private:
    std::vector<uint8_t> pattern;
    std::atomic<uint64_t> filledBlocks{0};
};

// One AUDIO_DATA as the target recorded it.
struct Arrival {
    uint32_t seq32 = 0;
    int64_t timeNs = 0;
    uint16_t flags = 0;
    uint32_t size = 0; // the datagram's size from its length field
};

// Only what the figures need: a long stream of large packets would not fit in memory whole.
std::vector<Arrival> readRecording(TargetHarness& harness, std::string& error)
{
    std::vector<Arrival> out;
    harness.readStreamDump(
        "S",
        [&](uint32_t seq32, int64_t timeNs, const uint8_t* datagram, size_t) {
            Arrival a;
            a.seq32 = seq32;
            a.timeNs = timeNs;
            uint16_t length;
            std::memcpy(&length, datagram + 2, 2);
            std::memcpy(&a.flags, datagram + 6, 2);
            a.size = length & 0xFFF8u;
            out.push_back(a);
        },
        error);
    return out;
}

struct Percentiles {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v)
{
    Percentiles p;
    p.count = v.size();
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        size_t i = size_t(std::ceil(q * double(v.size())));
        i = i == 0 ? 0 : i - 1;
        return v[std::min(i, v.size() - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = v.back();
    return p;
}

// How far each burst's first packet arrived behind its ideal cycle, in us. The ideal follows the
// worker's own rule: one cycle after the previous ideal, and after a burst late by a whole cycle
// or more (which the worker answers by re-basing its deadline), one cycle after that burst. Each
// stretch between re-bases is anchored on its earliest burst, which takes out the constant delay
// of the send and the link, so every deviation is 0 or more.
std::vector<double> burstDeviations(const std::vector<int64_t>& starts, int64_t cycleNs, uint32_t& rebased)
{
    std::vector<double> dev;
    rebased = 0;
    if (starts.empty()) return dev;
    size_t first = 0;
    int64_t base = starts.front();
    auto flush = [&](size_t end) {
        for (size_t j = first; j < end; ++j)
            dev.push_back(double(starts[j] - base - int64_t(j - first) * cycleNs) / 1000.0);
    };
    for (size_t i = 0; i < starts.size(); ++i) {
        int64_t d = starts[i] - base - int64_t(i - first) * cycleNs;
        if (d < 0) {
            base += d;
            d = 0;
        }
        if (d >= cycleNs) {
            flush(i + 1);
            ++rebased;
            first = i + 1;
            base = starts[i] + cycleNs;
        }
    }
    flush(starts.size());
    return dev;
}

struct StreamPlan {
    std::string name;
    uint32_t mode = CRITICAL;
    uint64_t host = 0;
    uint64_t pcmOffer = 0;
    uint64_t lsbOffer = 0;
    bool autoProfile = false;   // the library's own choice for a 1 ms cycle
    TransferProfile profile;    // else this one
    uint32_t frames = 0;        // per ring block
    int32_t blocks = 8;
    double seconds = 10;
    uint32_t mtu = 1500;        // the Sink's data-size answer
    int workerCpu = -1;         // >= 0 with restCpu: the worker thread's processor
    int restCpu = -1;           // the processor of the producer and the main thread
};

struct StreamResult {
    bool ok = false;
    std::string error;
    TransferProfile profile;
    uint16_t maxPacketSize = 0;
    double window = 0;
    double workerCpu = -1;
    double processCpu = -1;
    unsigned long long allocations = 0;
    unsigned long long startAllocations = 0; // from the negotiation to the first second of play
    unsigned long long muteBlocks = 0;
    unsigned long long warnings = 0;
    size_t packets = 0;
    uint32_t gaps = 0;
    uint32_t repeats = 0;        // arrivals of a sequence number seen before (resends)
    int64_t resendRequests = 0;  // the target's own count
    uint64_t bytes = 0;
    Percentiles deviation;
    uint32_t rebased = 0;
    uint32_t datagramMax = 0;
};

std::string num(uint64_t v) { return std::to_string(v); }

std::string scenario(const StreamPlan& s)
{
    const uint64_t summary = FormatId::Pcm16 | FormatId::Pcm24 | FormatId::Pcm32 | FormatId::Dsd1 |
                             (s.lsbOffer ? FormatId::DsdLsbFirst : 0);
    return std::string("[{\"name\":\"S\",\"address\":\"") + sinkAddress +
           "\",\"links\":[\"tvt0\"],\"outputs\":[{\"port\":" + num(sinkPort) +
           ",\"name\":\"Out\",\"caps\":{\"summary\":" + num(summary) + ",\"pcm\":" + num(s.pcmOffer) +
           ",\"lsb\":" + num(s.lsbOffer) + ",\"msb\":0},\"datasize\":{\"mtu\":" + num(s.mtu) +
           ",\"max\":65535},\"stream\":{\"recordPayload\":false}}]}]";
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
}

StreamResult runStream(TargetHarness& harness, const StreamPlan& plan)
{
    StreamResult r;
    if (!harness.configure(scenario(plan))) {
        r.error = "the target took no scenario";
        return r;
    }
    const unsigned long long allocStart = BENCH::allocations.load();
    BenchProducer p;
    const TAVRO::Endpoint6 sink = harness.endpoint(sinkAddress, "tvt0", sinkPort);
    if (!p.open(plan.mode, 100000, harness.scopeOf("tvt0"), "Bench") || !p.connectSink(sink, 0, false)) {
        r.error = "negotiation failed";
        return r;
    }
    if (!p.setFormat(FormatId(plan.host))) {
        r.error = "the Sink refused the format";
        return r;
    }
    if (plan.autoProfile) {
        if (!p.configTransferFixAuto(1000, false)) {
            r.error = "no profile for a 1 ms cycle";
            return r;
        }
    } else {
        p.setProfileTable(plan.profile);
    }
    r.profile = p.profile(0);
    r.maxPacketSize = p.maxPacketSize;
    p.setHostPhase(false);
    p.setupBuffers(plan.frames, plan.blocks);
    p.preparePattern();
    if (!p.connectPrepare() || !p.connect() || !p.connectWait() || p.connectState() != ConnectStates::streaming) {
        r.error = "the stream did not start";
        return r;
    }
    if (plan.workerCpu >= 0 && plan.restCpu >= 0) {
        // The worker on its processor, the producer and this thread on theirs.
        const DWORD_PTR workerMask = DWORD_PTR(1) << plan.workerCpu;
        const DWORD_PTR restMask = DWORD_PTR(1) << plan.restCpu;
        if (!SetThreadAffinityMask(p.workerHandle(), workerMask) || !SetThreadAffinityMask(p.producerHandle(), restMask) ||
            !SetThreadAffinityMask(GetCurrentThread(), restMask)) {
            p.disconnect();
            r.error = "cannot place the threads on processors " + std::to_string(plan.workerCpu) + " and " +
                      std::to_string(plan.restCpu);
            return r;
        }
    }
    const unsigned long long muteBefore = muteBlocks.load();
    const unsigned long long warnBefore = otherWarnings.load();
    p.play();

    // The steady part: from a second after the start to just before the end.
    sleepFor(1.0);
    HANDLE worker = p.workerHandle();
    const unsigned long long allocBefore = BENCH::allocations.load();
    r.startAllocations = allocBefore - allocStart;
    const double cpuBefore = threadCpuSeconds(worker);
    const double processBefore = processCpuSeconds();
    const double t0 = nowSeconds();
    sleepFor(plan.seconds);
    const double t1 = nowSeconds();
    const double cpuAfter = threadCpuSeconds(worker);
    const double processAfter = processCpuSeconds();
    r.allocations = BENCH::allocations.load() - allocBefore;
    r.muteBlocks = muteBlocks.load() - muteBefore;
    r.warnings = otherWarnings.load() - warnBefore;
    const bool stillStreaming = p.connectState() == ConnectStates::streaming;
    r.window = t1 - t0;
    if (cpuBefore >= 0 && cpuAfter >= 0) r.workerCpu = cpuAfter - cpuBefore;
    r.processCpu = processAfter - processBefore;
    p.disconnect();
    if (!stillStreaming) {
        r.error = "the stream ended by itself";
        return r;
    }

    const std::vector<Arrival> all = readRecording(harness, r.error);
    if (all.empty()) {
        if (r.error.empty()) r.error = "nothing recorded";
        return r;
    }
    const TESTTARGET::Json summary = harness.command("{\"cmd\":\"stream\",\"target\":\"S\"");
    r.resendRequests = summary["resendRequests"].asInt();
    r.packets = all.size();

    // Gaps and repeats over the sequence numbers, in arrival order.
    std::vector<uint32_t> seqs;
    seqs.reserve(all.size());
    for (const Arrival& a : all) {
        seqs.push_back(a.seq32);
        r.bytes += a.size;
        r.datagramMax = std::max(r.datagramMax, a.size);
    }
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] == seqs[i - 1]) ++r.repeats;
        else r.gaps += seqs[i] - seqs[i - 1] - 1;
    }

    // The first packet of every burst, without the first second and the last half second.
    std::vector<int64_t> starts;
    const int64_t from = all.front().timeNs + 1000000000LL;
    const int64_t to = all.back().timeNs - 500000000LL;
    bool previousEnded = true;
    for (const Arrival& a : all) {
        if (previousEnded && a.timeNs >= from && a.timeNs <= to) starts.push_back(a.timeNs);
        previousEnded = (a.flags & burstEnd) != 0;
    }
    const std::vector<double> dev = burstDeviations(starts, int64_t(r.profile.cycleUs) * 1000, r.rebased);
    r.deviation = percentiles(dev);
    r.ok = true;
    return r;
}

// The cost of one datagram send from this process to a socket of its own on [::1].
struct SendCost {
    bool ok = false;
    double meanUs = 0, p50Us = 0, p99Us = 0;
};

SendCost measureSend(size_t bytes, int count)
{
    SendCost c;
    SOCKET rx = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET tx = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (rx == INVALID_SOCKET || tx == INVALID_SOCKET) return c;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    int len = sizeof a;
    if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(rx);
        closesocket(tx);
        return c;
    }
    u_long nonBlocking = 1;
    ioctlsocket(rx, FIONBIO, &nonBlocking);
    std::vector<char> payload(bytes, 0x5A), sink(65536);
    std::vector<double> each;
    each.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const double t = nowSeconds();
        if (sendto(tx, payload.data(), int(bytes), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != int(bytes)) break;
        each.push_back((nowSeconds() - t) * 1e6);
        // Keep the receiver's buffer from filling, outside the timed call.
        if (i % 64 == 63)
            while (recv(rx, sink.data(), int(sink.size()), 0) > 0) {
            }
    }
    closesocket(rx);
    closesocket(tx);
    if (each.size() != size_t(count)) return c;
    const Percentiles p = percentiles(each);
    c.ok = true;
    c.p50Us = p.p50;
    c.p99Us = p.p99;
    double sum = 0;
    for (double v : each) sum += v;
    c.meanUs = sum / double(each.size());
    return c;
}

// How long a wait for a socket that stays quiet takes with a short time-out: the sleeping modes
// wait so between bursts.
Percentiles measureQuietWait(uint32_t timeoutUs, int count)
{
    std::vector<double> each;
    SOCKET s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (int i = 0; i < count; ++i) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s, &set);
            timeval tv{0, long(timeoutUs)};
            const double t = nowSeconds();
            select(0, &set, nullptr, nullptr, &tv);
            each.push_back((nowSeconds() - t) * 1e6);
        }
    }
    if (s != INVALID_SOCKET) closesocket(s);
    return percentiles(each);
}

void printSendCosts(const char* label)
{
    for (uint32_t us : {200u, 500u}) {
        const Percentiles w = measureQuietWait(us, 400);
        std::printf("%s select on a quiet socket, time-out %u us: p50 %7.1f us, p99 %7.1f us\n", label, us, w.p50,
                    w.p99);
    }
    for (size_t bytes : {size_t(1400), size_t(49200)}) {
        const SendCost c = measureSend(bytes, 3000);
        if (!c.ok) {
            std::printf("%s send of %zu bytes: failed\n", label, bytes);
            continue;
        }
        std::printf("%s one sendto of %5zu bytes to [::1]: mean %7.1f us, p50 %7.1f us, p99 %7.1f us\n", label,
                    bytes, c.meanUs, c.p50Us, c.p99Us);
    }
}

const char* modeName(uint32_t mode)
{
    switch (mode) {
    case CRITICAL | NOSLEEP4CORE: return "spin NOSLEEP4CORE";
    case CRITICAL | NOSLEEPFORCE: return "spin NOSLEEPFORCE";
    case CRITICAL: return "socket wait";
    case CRITICAL | NOSHORTSLEEP: return "NOSHORTSLEEP";
    case CRITICAL | SLEEP0ONCE: return "SLEEP0ONCE";
    case CRITICAL | SLEEP0ALWAYS: return "SLEEP0ALWAYS";
    default: return "?";
    }
}

bool spins(uint32_t mode) { return (mode & (NOSLEEP4CORE | NOSLEEPFORCE)) != 0; }

void printProfile(const StreamResult& r)
{
    std::printf("    profile: cycle %u us, %u packet(s) per cycle, payload %u bytes%s (largest payload allowed %u)\n",
                r.profile.cycleUs, r.profile.packetsPerCycle,
                r.profile.fixedBytes ? r.profile.fixedBytes : r.profile.maxBytes,
                r.profile.fixedBytes ? "" : " at most", r.maxPacketSize);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_stream [--mode-seconds S] [--heavy-seconds S] [--only modes|heavy|send]\n"
                 "                    [--placement TEXT] [--worker-cpu N --other-cpu M]\n"
                 "  the stream worker on processor N, the ring's producer and the main thread on M\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    double modeSeconds = 10, heavySeconds = 60;
    int workerCpu = -1, otherCpu = -1;
    std::string only, placement = "(not given)";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--mode-seconds") modeSeconds = std::atof(argv[++i]);
        else if (a == "--heavy-seconds") heavySeconds = std::atof(argv[++i]);
        else if (a == "--only") only = argv[++i];
        else if (a == "--placement") placement = argv[++i];
        else if (a == "--worker-cpu") workerCpu = std::atoi(argv[++i]);
        else if (a == "--other-cpu") otherCpu = std::atoi(argv[++i]);
        else return usage();
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);

    DWORD_PTR processMask = 0, systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    std::printf("placement: %s\n", placement.c_str());
    std::printf("this process: affinity mask 0x%llx of 0x%llx; %d physical cores (NOSLEEP4CORE spins only with "
                "more than 2)\n",
                (unsigned long long)processMask, (unsigned long long)systemMask, int(TAVRO::physicalCoreCount()));

    // Baseline: the test bed's own cost of one send and of one short wait, from the worker's
    // processor (the wineserver's) and from the other one.
    auto baseline = [&](const char* when) {
        if (workerCpu >= 0 && otherCpu >= 0) {
            for (int cpu : {workerCpu, otherCpu}) {
                SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << cpu);
                std::printf("%s on processor %d%s:\n", when, cpu, cpu == workerCpu ? " (the worker's)" : "");
                printSendCosts("   ");
            }
        } else {
            std::printf("%s:\n", when);
            printSendCosts("   ");
        }
    };
    baseline("baseline");
    if (only == "send") return 0;

    // Severity 4 and below go to the callback; the callback allocates nothing.
    TAVRO::logCreate(16, onLogLine);
    TAVRO::logLevel.store(4);

    TargetHarness harness;
    if (!harness.connect()) {
        std::printf("the target daemon does not answer on tvt0 and tvt1\n");
        return 1;
    }

    int failures = 0;
    constexpr uint64_t stereo = 0x2, eight = 0x10;
    constexpr uint64_t rate48k = 0xCull << 32;
    constexpr uint64_t ratePcmTop = 0x0104ull << 32;  // 1536000 Hz, the highest PCM rate
    constexpr uint64_t rateDsdTop = 0x8004ull << 32;  // 196608000 Hz (48000 x 4096)
    constexpr uint64_t dsdLsbLittle = FormatId::Dsd1 | FormatId::SubTypeDsdWords | FormatId::DsdLsbFirst |
                                      FormatId::DsdLittleEndian;

    if (only.empty() || only == "modes") {
        std::printf("\n== pacing at a 1 ms cycle, %.0f s per mode: stereo 32-bit PCM at 48000 Hz, 2 packets of "
                    "192 bytes per cycle\n",
                    modeSeconds);
        std::printf("   deviation = arrival of each burst's first packet behind its ideal cycle (target's kernel "
                    "receive time)\n");
        std::printf("   %-18s %8s %8s %8s %8s %6s %10s %10s %7s %6s %5s %6s\n", "mode", "bursts", "p50 us", "p99 us",
                    "max us", "late", "worker ms", "process ms", "allocs", "mute", "gaps", "aim");
        const uint32_t modes[] = {CRITICAL | NOSLEEP4CORE, CRITICAL | NOSLEEPFORCE, CRITICAL,
                                  CRITICAL | NOSHORTSLEEP, CRITICAL | SLEEP0ONCE, CRITICAL | SLEEP0ALWAYS};
        for (uint32_t mode : modes) {
            StreamPlan s;
            s.name = modeName(mode);
            s.mode = mode;
            s.host = stereo | FormatId::Pcm32 | rate48k;
            s.pcmOffer = stereo | FormatId::Pcm32 | rate48k;
            s.profile = TransferProfile{1000, 192, 192, int32_t(24 << 14), 2, 0};
            s.frames = 480;
            s.blocks = 8;
            s.seconds = modeSeconds;
            s.workerCpu = workerCpu;
            s.restCpu = otherCpu;
            const StreamResult r = runStream(harness, s);
            if (!r.ok) {
                std::printf("   %-18s failed: %s\n", s.name.c_str(), r.error.c_str());
                ++failures;
                continue;
            }
            const double aim = spins(mode) ? 20 : 300;
            std::printf("   %-18s %8zu %8.1f %8.1f %8.1f %6u %10.1f %10.1f %7llu %6llu %5u %4s %.0f\n", s.name.c_str(),
                        r.deviation.count, r.deviation.p50, r.deviation.p99, r.deviation.max, r.rebased,
                        r.workerCpu >= 0 ? 1000.0 * r.workerCpu / r.window : -1.0,
                        1000.0 * r.processCpu / r.window, r.allocations, r.muteBlocks, r.gaps,
                        r.deviation.p99 <= aim ? "ok" : "MISS", aim);
            if (r.warnings) std::printf("      %llu other warnings, first: %s\n", r.warnings, firstWarning);
        }
        std::printf("   late: bursts a whole cycle or more behind (the worker re-bases its deadline); worker ms / "
                    "process ms: CPU time per second of audio; allocs: operator new calls while streaming; mute: "
                    "blocks of silence handed out on an empty ring\n");
    }

    if (only.empty() || only == "heavy") {
        std::printf("\n== heaviest streams, %.0f s each, socket wait (CRITICAL), the library's profile for a 1 ms cycle\n",
                    heavySeconds);
        StreamPlan pcm;
        pcm.name = "PCM 8 ch 32-bit 1536000 Hz";
        pcm.host = eight | FormatId::Pcm32 | ratePcmTop;
        pcm.pcmOffer = eight | FormatId::Pcm32 | ratePcmTop;
        pcm.autoProfile = true;
        pcm.frames = 16384;
        pcm.blocks = 8;
        pcm.mtu = 65000;
        StreamPlan dsd;
        dsd.name = "DSD stereo 196608000 Hz";
        dsd.host = stereo | dsdLsbLittle | rateDsdTop;
        dsd.lsbOffer = stereo | dsdLsbLittle | rateDsdTop;
        dsd.autoProfile = true;
        dsd.frames = 2097152;
        dsd.blocks = 8;
        dsd.mtu = 65000;
        for (StreamPlan* s : {&pcm, &dsd}) {
            s->seconds = heavySeconds;
            s->mode = CRITICAL;
            s->workerCpu = workerCpu;
            s->restCpu = otherCpu;
            const StreamResult r = runStream(harness, *s);
            std::printf("   %s (%.1f MB/s of audio):\n", s->name.c_str(), FormatId(s->host).bytesPerSecond() / 1e6);
            if (!r.ok) {
                std::printf("    failed: %s\n", r.error.c_str());
                ++failures;
                continue;
            }
            printProfile(r);
            std::printf("    %zu packets, largest datagram %u bytes, %.1f MB on the wire\n", r.packets, r.datagramMax,
                        double(r.bytes) / 1e6);
            std::printf("    sequence gaps %u, resends %u (resend requests of the Sink %lld), underruns (mute blocks) "
                        "%llu %s\n",
                        r.gaps, r.repeats, (long long)r.resendRequests, r.muteBlocks,
                        (r.gaps == 0 && r.muteBlocks == 0) ? "ok" : "MISS");
            std::printf("    burst deviation p50 %.1f us, p99 %.1f us, max %.1f us, %u bursts late by a cycle or more\n",
                        r.deviation.p50, r.deviation.p99, r.deviation.max, r.rebased);
            std::printf("    CPU per second of audio: worker %.1f ms, process %.1f ms\n",
                        r.workerCpu >= 0 ? 1000.0 * r.workerCpu / r.window : -1.0, 1000.0 * r.processCpu / r.window);
            std::printf("    allocations while streaming %llu over %.1f s (the start before it made %llu)\n",
                        r.allocations, r.window, r.startAllocations);
            if (r.warnings) std::printf("    %llu other warnings, first: %s\n", r.warnings, firstWarning);
        }
    }

    // The baseline once more at the end, in case the machine changed in between.
    std::printf("\n");
    baseline("baseline again");
    harness.configure("[]");
    TAVRO::logLevel.store(-1);
    return failures == 0 ? 0 : 1;
}
