/*
 * Creates a registered ASIO driver through COM and drives it through the IASIO table as a host
 * would: create, then prepare (init, queries, createBuffers), then start and the callbacks, then
 * stop, dispose and release. The static callbacks reach the single live TestHost through `current`
 * and feed onSwitch, which checks each call's half and sample position, times it, writes the
 * plan's signal or silence and runs the plan's one-off insideSwitch action. Reset requests coming
 * through asioMessage are answered in the way `resetAnswer` picks, and resetByMain does the main
 * thread's part of the same handshake. hostStream replays the writer to give the bytes the target
 * should receive.
 */
#include "tests/asio_driver/TestHost.h"
#include "tests/tavro/src/TryBudget.h"
#include "tests/tavro/src/WaitFor.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace HOSTTEST {

namespace {

// ASIO callbacks carry no context: one host at a time per process.
TestHost* current = nullptr;

// The calling thread's driverCalls that have not returned.
thread_local int callsOnThisThread = 0;

constexpr unsigned long rateOrClockChanged = 0x30;
// Each of the four timing vectors gets 1,048,576 entries in the constructor; onSwitch records only
// callbacks numbered below that.
constexpr size_t timedCallbacks = 1 << 20;

// The multiplication is done in double so that counter × 1,000,000 cannot overflow int64_t on a
// long-running counter.
int64_t nowUs()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return int64_t(counter.QuadPart * 1000000.0 / double(frequency.QuadPart));
}

int64_t wallNs()
{
    // The precise clock where the system has it (not declared for the oldest systems we build for).
    using PreciseTime = void(WINAPI*)(FILETIME*);
    // Looked up once per process; when the export is absent, the coarser GetSystemTimeAsFileTime
    // is used.
    static const PreciseTime precise = reinterpret_cast<PreciseTime>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME t;
    if (precise) {
        precise(&t);
    } else {
        GetSystemTimeAsFileTime(&t);
    }
    const int64_t units = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    // Subtracting the constant and multiplying the 100 ns units by 100 gives the nanoseconds since
    // 1970 that callbackWallNs is documented to hold.
    return (units - 116444736000000000ll) * 100;
}

// Types 16, 17 and 20 take 2, 3 and 8 bytes; every other type, the DSD ones included, is counted
// in 4-byte units.
uint32_t unitBytesOf(long type)
{
    switch (type) {
    case 16: return 2;
    case 17: return 3;
    case 20: return 8;
    default: return 4;
    }
}

// Returns "" when the key is missing, the value is not REG_SZ, or the value does not fit in 256
// bytes (the query then fails).
std::string registryString(const std::string& key, const char* name)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
    char data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG r = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || type != REG_SZ || size == 0) return "";
    // The size counts the terminating NUL, so it is dropped.
    return std::string(data, size - 1);
}

} // namespace

HalfWriter signalWriter(uint8_t (*byteAt)(uint64_t))
{
    return [byteAt](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes, uint64_t callback) {
        for (int k = 0; k < channels; ++k) {
            uint8_t* out = halves[k];
            for (uint32_t j = 0; j < units; ++j) {
                // Example: 2 channels, 256 units, 4 bytes, callback 1, unit 0, channel 1:
                // ((1×256+0)×2+1)×4 = 2052, so the channel buffers interleaved read as one
                // contiguous run of the signal.
                const uint64_t base = ((callback * units + j) * uint64_t(channels) + uint64_t(k)) * unitBytes;
                for (uint32_t b = 0; b < unitBytes; ++b) *out++ = byteAt(base + b);
            }
        }
    };
}

TestHost::TestHost()
{
    // Any host made earlier stops receiving callbacks from here on; the vectors are sized now so
    // that onSwitch never allocates inside the driver's callback.
    current = this;
    callbacks_.bufferSwitch = &TestHost::bufferSwitch;
    callbacks_.sampleRateDidChange = &TestHost::sampleRateDidChange;
    callbacks_.asioMessage = &TestHost::asioMessage;
    callbacks_.bufferSwitchTimeInfo = &TestHost::bufferSwitchTimeInfo;
    callbackTimesUs.resize(timedCallbacks);
    callbackWallNs.resize(timedCallbacks);
    timeInfoSystemNs.resize(timedCallbacks);
    timeInfoRates.resize(timedCallbacks);
}

TestHost::~TestHost()
{
    release();
    // A later host that has already taken `current` keeps it.
    if (current == this) current = nullptr;
}

std::string TestHost::create(const std::string& name)
{
    const std::string text = registryString("SOFTWARE\\ASIO\\" + name, "CLSID");
    if (text.empty()) return "no CLSID under SOFTWARE\\ASIO\\" + name;
    // Widened byte by byte, which is enough for the ASCII text of a CLSID.
    std::wstring wide(text.begin(), text.end());
    CLSID clsid{};
    if (CLSIDFromString(wide.c_str(), &clsid) != S_OK) return "bad CLSID " + text;
    {
        std::lock_guard<std::mutex> lock(resetMutex_);
        // Clears reset state left over from an earlier driver, under the lock that answerReset
        // uses.
        resetAsked_ = resetDone_ = false;
    }
    // The CLSID is passed as both class and interface id, as the header describes.
    const HRESULT r =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver));
    if (r != S_OK || !driver) return "CoCreateInstance failed " + std::to_string(long(r));
    name_ = name;
    unprepared_ = true;
    return "";
}

std::string TestHost::initialise()
{
    if (driver->init(nullptr) == ASIOTrue) return "";
    // Zeroed so that the text ends even if the driver writes nothing.
    char text[124] = {};
    driver->getErrorMessage(text);
    return std::string("init: ") + text;
}

std::string TestHost::planQueries()
{
    long inputs = -1, outputs = -1;
    // Only output-only drivers pass: any input channel fails the query.
    if (driver->getChannels(&inputs, &outputs) != ASE_OK || inputs != 0) return "getChannels";
    if (plan_.dsd) {
        ASIOIoFormat format{};
        format.formatType = kASIODSDFormat;
        if (driver->future(kAsioSetIoFormat, &format) != ASE_SUCCESS) return "DSD refused";
    }
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) return "getBufferSize";
    bufferSize_ = plan_.bufferSize ? plan_.bufferSize : preferred;
    if (driver->canSampleRate(plan_.rate) != ASE_OK) return "canSampleRate " + std::to_string(plan_.rate);
    if (driver->setSampleRate(plan_.rate) != ASE_OK) return "setSampleRate";
    for (long channel : plan_.channels) {
        ASIOChannelInfo info{};
        info.channel = channel;
        if (driver->getChannelInfo(&info) != ASE_OK) return "getChannelInfo " + std::to_string(channel);
        // With several channels, the last one's type is kept; with no channels, the earlier value
        // stays.
        sampleType_ = info.type;
    }
    return "";
}

std::string TestHost::prepare(const StreamPlan& plan)
{
    plan_ = plan;
    // Cleared so that each prepared stream runs its insideSwitch action once.
    insideSwitchDone_ = false;
    if (!plan_.writer) return "no signal writer";
    // init finds the target and negotiates with its Sink, waiting 30 ms for the finds and 10 ms
    // for each answer: on a busy test bed an answer can come too late, and init fails, or a
    // discovery pass that missed a target's answer chooses another Sink than the scenario's. init
    // has tests of its own; here the host only needs the Sink,
    // so it tries again until the plan fits or a budget of seconds runs out, each time afresh:
    // a failed init leaves the driver uninitialised; a driver that init has described wrongly
    // is released and another is created, before its first prepare has succeeded (once it has,
    // init asks the Sink nothing more, and the plan's queries answer the same every time).
    const TAVRO_TEST::TryBudget tries;
    std::string failed;
    for (;;) {
        failed = initialise();
        const bool initialised = failed.empty();
        if (initialised) failed = planQueries();
        // Stops on success; or when init worked but the driver was already prepared once or the
        // plan forbids renewal; or when the budget refuses another try. A failed init retries on
        // the same driver.
        if (failed.empty() || (initialised && (!unprepared_ || !plan_.renewDriver)) || !tries.another(failed)) break;
        if (initialised) {
            release();
            const std::string made = create(name_);
            // A failed create ends prepare at once, with driver left null by release.
            if (!made.empty()) return made;
        }
    }
    if (!failed.empty()) return failed;
    unprepared_ = false;
    unitBytes_ = unitBytesOf(sampleType_);
    const bool dsdType = sampleType_ == 32 || sampleType_ == 33;
    // Example: DSD with bufferSize 2048 gives 256 bytes, 64 four-byte units and 2048 frames per
    // half; PCM 256 at 4 bytes gives 1024 bytes and 256 units.
    const uint32_t halfBytes = dsdType ? uint32_t(bufferSize_ / 8) : uint32_t(bufferSize_) * unitBytes_;
    units_ = halfBytes / unitBytes_;
    framesPerHalf_ = dsdType ? uint32_t(bufferSize_) : units_;
    // DSD types 32 and 33 get their own silence byte; every other type is silenced with zero
    // bytes.
    silence_ = sampleType_ == 32 ? 0x69 : sampleType_ == 33 ? 0x96 : 0;

    // Input entries come first, so the output buffers start at index inputEntries; only those are
    // kept in halves_.
    infos_.assign(size_t(plan_.inputEntries) + plan_.channels.size(), ASIOBufferInfo{});
    for (long i = 0; i < plan_.inputEntries; ++i) {
        infos_[size_t(i)].isInput = ASIOTrue;
        infos_[size_t(i)].channelNum = i;
    }
    for (size_t i = 0; i < plan_.channels.size(); ++i) {
        infos_[size_t(plan_.inputEntries) + i].isInput = ASIOFalse;
        infos_[size_t(plan_.inputEntries) + i].channelNum = plan_.channels[i];
    }
    // Cleared before createBuffers so that callbacks of the new stream are not reported as faults.
    disposed_ = false;
    const ASIOError made = driver->createBuffers(infos_.data(), long(infos_.size()), bufferSize_, &callbacks_);
    if (made != ASE_OK) return "createBuffers " + std::to_string(made);
    buffersMade_ = true;
    for (int h = 0; h < 2; ++h) {
        halves_[h].clear();
        for (size_t i = 0; i < plan_.channels.size(); ++i)
            halves_[h].push_back(static_cast<uint8_t*>(infos_[size_t(plan_.inputEntries) + i].buffers[h]));
    }
    // Reset after createBuffers, so callback numbers, and the half and position checks, start at 0
    // for this stream.
    callbacks = 0;
    return "";
}

bool TestHost::waitForCallbacks(uint64_t count, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 2 ms.
    while (callbacks.load() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ASIOError TestHost::stopAfterNextSwitch(int waitMs, bool& switched, double& stopMs)
{
    const uint64_t seen = callbacks.load();
    switched = waitForCallbacks(seen + 1, waitMs);
    const int64_t begin = nowUs();
    // stop is called whether or not the switch came.
    const ASIOError r = driverCall([this] { return driver->stop(); });
    stopMs = double(nowUs() - begin) / 1000.0;
    return r;
}

void TestHost::release()
{
    // A second call does nothing, so the destructor may follow an explicit release.
    if (!driver) return;
    if (buffersMade_) dispose();
    driver->Release();
    driver = nullptr;
}

ASIOError TestHost::dispose()
{
    const ASIOError r = driver->disposeBuffers();
    // Set only after disposeBuffers returns, so a callback that arrives during it is not a fault.
    disposed_ = true;
    buffersMade_ = false;
    return r;
}

void TestHost::released()
{
    driver = nullptr;
    disposed_ = true;
    buffersMade_ = false;
}

void TestHost::stopDisposeRelease()
{
    double slowest = 0;
    // Only the slowest of the three calls is kept, in slowestResetCallMs.
    auto timed = [&slowest](const std::function<void()>& call) {
        const int64_t begin = nowUs();
        call();
        slowest = std::max(slowest, double(nowUs() - begin) / 1000.0);
    };
    timed([this] { driver->stop(); });
    timed([this] { dispose(); });
    timed([this] { driver->Release(); });
    driver = nullptr;
    slowestResetCallMs = slowest;
}

void TestHost::answerReset()
{
    std::unique_lock<std::mutex> lock(resetMutex_);
    switch (resetAnswer) {
    case ResetAnswer::count:
        return;
    case ResetAnswer::flagForMain:
        resetAsked_ = true;
        resetWake_.notify_all();
        return;
    case ResetAnswer::releaseInside:
        // A repeated request during the first one's handling returns at once; the lock is dropped
        // around the release so that such a request can take it.
        if (resetAsked_) return;
        resetAsked_ = true;
        lock.unlock();
        stopDisposeRelease();
        unloadWhileAnswering = canUnloadNow();
        lock.lock();
        resetDone_ = true;
        resetWake_.notify_all();
        return;
    case ResetAnswer::waitForMain:
        resetAsked_ = true;
        resetWake_.notify_all();
        // Blocks the driver's calling thread until resetByMain sets resetDone_, with no timeout.
        resetWake_.wait(lock, [this] { return resetDone_; });
        return;
    }
}

HRESULT TestHost::canUnloadNow() const
{
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    const HMODULE module = GetModuleHandleA(driverModule.c_str());
    const auto canUnload =
        module ? reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))
               : nullptr;
    return canUnload ? canUnload() : E_FAIL;
}

bool TestHost::resetByMain(int ms)
{
    std::unique_lock<std::mutex> lock(resetMutex_);
    if (!resetWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return resetAsked_; })) return false;
    // With releaseInside the answer does the work; this only waits up to ms more for it to finish.
    if (resetAnswer == ResetAnswer::releaseInside)
        return resetWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return resetDone_; });
    lock.unlock();
    std::atomic<bool> released{false};
    std::thread main([this, &released] {
        stopDisposeRelease();
        released = true;
    });
    const bool inTime = TAVRO_TEST::waitFor([&released] { return released.load(); }, ms);
    // Read while the waitForMain answer is still held, before it is let go below.
    if (resetAnswer == ResetAnswer::waitForMain) unloadWhileAnswering = canUnloadNow();
    // The answer goes once the main thread has done the reset, or has been given up on.
    lock.lock();
    resetDone_ = true;
    resetWake_.notify_all();
    lock.unlock();
    // Even when inTime is false the thread is joined, so this returns only once the release calls
    // have ended.
    main.join();
    return inTime;
}

std::vector<uint8_t> TestHost::hostStream(uint64_t count) const
{
    const int channels = channelCount();
    const size_t half = size_t(units_) * unitBytes_;
    std::vector<std::vector<uint8_t>> scratch(size_t(channels), std::vector<uint8_t>(half, 0));
    std::vector<uint8_t*> pointers;
    for (auto& s : scratch) pointers.push_back(s.data());
    std::vector<uint8_t> out;
    out.reserve(size_t(count) * half * size_t(channels));
    for (uint64_t n = 0; n < count; ++n) {
        // The writer is applied for every callback number, so the result does not model the
        // silence written after signalCallbacks.
        plan_.writer(pointers.data(), channels, units_, unitBytes_, n);
        for (uint32_t j = 0; j < units_; ++j)
            for (int k = 0; k < channels; ++k)
                out.insert(out.end(), scratch[size_t(k)].begin() + j * unitBytes_,
                           scratch[size_t(k)].begin() + (j + 1) * unitBytes_);
    }
    return out;
}

void TestHost::fault(const std::string& what)
{
    // Every fault is counted; only the first one's text is kept.
    if (faults++ == 0) firstFault = what;
}

void TestHost::enterCall()
{
    ++callsOnThisThread;
    ++inDriverCall;
}

void TestHost::leaveCall()
{
    --inDriverCall;
    --callsOnThisThread;
}

void TestHost::called(const char* which)
{
    if (disposed_.load()) fault(std::string(which) + " after disposeBuffers returned");
}

void TestHost::onSwitch(long index, const ASIOTime* time)
{
    called("buffer switch");
    // n is this callback's number: the count before it is raised below.
    const uint64_t n = callbacks.load();
    if (n < callbackTimesUs.size()) {
        callbackTimesUs[size_t(n)] = nowUs();
        callbackWallNs[size_t(n)] = wallNs();
        if (time) {
            const ASIOTimeStamp& t = time->timeInfo.systemTime;
            timeInfoSystemNs[size_t(n)] = int64_t((uint64_t(t.hi) << 32) | t.lo);
            timeInfoRates[size_t(n)] = time->timeInfo.sampleRate;
        }
    }
    // The halves alternate, the first call fills half 0.
    if (index != long(n % 2)) fault("callback " + std::to_string(n) + " got half " + std::to_string(index));
    if (time) {
        const uint64_t position = (uint64_t(time->timeInfo.samplePosition.hi) << 32) | time->timeInfo.samplePosition.lo;
        // Example: 256 frames per half, callback 3 must report position 768.
        if (position != n * framesPerHalf_)
            fault("callback " + std::to_string(n) + " at sample position " + std::to_string(position));
        if (time->timeInfo.flags & rateOrClockChanged) ++changeReports;
    }
    // Masked so that a wrong index, already reported as a fault, still picks one of the two
    // halves.
    uint8_t* const* halves = halves_[index & 1].data();
    if (n < plan_.signalCallbacks) {
        plan_.writer(halves, channelCount(), units_, unitBytes_, n);
    } else {
        for (int k = 0; k < channelCount(); ++k) memset(halves[k], silence_, size_t(units_) * unitBytes_);
    }
    // Raised before the insideSwitch action so that waiters see this callback even while that
    // action blocks.
    callbacks = n + 1;
    if (plan_.insideSwitch && n == plan_.insideSwitchAt && !insideSwitchDone_) {
        insideSwitchDone_ = true;
        const int64_t begin = nowUs();
        // Run as a driverCall, so a reset request the driver sends during the action on this
        // thread counts as a fault.
        driverCall([this] { plan_.insideSwitch(driver); });
        insideSwitchMs = double(nowUs() - begin) / 1000.0;
    }
}

void TestHost::bufferSwitch(long index, ASIOBool)
{
    if (current) current->onSwitch(index, nullptr);
}

ASIOTime* TestHost::bufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool)
{
    if (current) current->onSwitch(index, params);
    return params;
}

void TestHost::sampleRateDidChange(ASIOSampleRate)
{
    if (!current) return;
    current->called("sampleRateDidChange");
    ++current->rateChangeCalls;
}

long TestHost::asioMessage(long selector, long value, void*, double*)
{
    if (!current) return 0;
    current->called("asioMessage");
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return current->plan_.timeInfo ? 1 : 0;
    case kAsioSelectorSupported:
        // Only reset requests are claimed as supported; each such query is counted.
        if (value != kAsioResetRequest) return 0;
        ++current->resetQueries;
        return 1;
    case kAsioResetRequest:
        // A nonzero count means the driver called back into the host from inside a call this same
        // thread made.
        if (callsOnThisThread != 0) {
            current->fault("reset request inside a call into the driver");
        } else if (current->inDriverCall.load() != 0) {
            ++current->resetsBesideCall;
        }
        ++current->resetRequests;
        current->answerReset();
        return 1;
    default:
        return 0;
    }
}

} // namespace HOSTTEST
