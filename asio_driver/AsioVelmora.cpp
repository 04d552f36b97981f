#include "asio_driver/AsioVelmora.h"

#include "asio_driver/DriverClassId.h"
#include "asio_driver/DriverModuleWindows.h"
#include "asio_driver/ModuleThreadWindows.h"
#include "asio_driver/ProcessEndWindows.h"
#include "asio_driver/ProductIdentity.h"
#include "asio_driver/SettingsFiles.h"
#include "tavro/src/Log.h"
#include "tavro/src/Scheduling.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <mutex>
#include <new>

using TAVRO::LogMessage;

namespace {

// Driver objects made on several host threads at once create one log sink between them.
std::mutex logSinkMutex;

void ensureLogSink()
{
    std::lock_guard<std::mutex> lock(logSinkMutex);
    if (!TAVRO::logGetSink()) TAVRO::logCreate();
}

// Copies at most room - 1 characters and always terminates.
// Takes a view, so that copying the fixed error text allocates nothing (getErrorMessage must
// not be able to fail).
void copyText(char* to, std::string_view from, size_t room)
{
    const size_t n = std::min(from.size(), room - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

} // namespace

AsioVelmora::Sync::Sync(AsioVelmora* owner) : owner(owner)
{
    // The host's buffer switch keeps coming after a stream that ended before the host's stop.
    setClock(true);
}

AsioVelmora::Sync::~Sync()
{
    // Runs inside the host's last Release: a thread that cannot be joined must not escape.
    guardEntry("close", FailureText{}, [this] { close(); });
}

void AsioVelmora::Sync::fillBuffer(std::vector<uint8_t>& block, bool)
{
    owner->fillBuffer(block);
}

void AsioVelmora::Sync::joinProducer()
{
    HostCallGate::Lend lend(owner->gate, producerThread(), turnLimit());
    SyncBuffer::joinProducer();
}

void AsioVelmora::Sync::streamEnded()
{
    guardEntry("streamEnded", FailureText{}, [this] { owner->streamEndedByItself(); });
}

CUnknown* AsioVelmora::createInstance(IUnknown* outer, HRESULT*)
{
    return guardEntry("createInstance", static_cast<CUnknown*>(nullptr), FailureText{},
                      [&]() -> CUnknown* { return new AsioVelmora(outer); });
}

AsioVelmora::AsioVelmora(IUnknown* outer)
    : CUnknown(outer), sync(this), registrationName(::registrationName),
      resetNotice(gate.callsInside(), launchModuleThread)
{
    setupSettingsPaths(FindID, ProductID, driverModuleFolder());
    raiseTimerResolution();
}

AsioVelmora::~AsioVelmora()
{
    endOfLife();
    // Here the producer may be waited for as long as the host keeps it inside its buffer switch
    // (see destroy): the host's buffers and the time-info record stay until it has come back.
    guardEntry("close", FailureText{}, [this] { sync.close(); });
    for (uint8_t* buffer : retiredBuffers) delete[] buffer;
    retiredBuffers.clear();
    resetNotice.close();
    restoreTimerResolution();
}

void AsioVelmora::endOfLife() noexcept
{
    if (lifeEnded) return;
    lifeEnded = true;
    // A buffer switch that the host keeps is waited for once, within the bound of one call into
    // the host counted from the release's beginning (it may first wait for another host thread's
    // operation to leave its turn).
    const auto until = std::chrono::steady_clock::now() + hostCallBound;
    HostCallGate::Call call(gate, HostCallGate::Kind::turn, turnLimit());
    fillWaitUntil = until;
    guardEntry("release", FailureText{}, [this] { stopStream(); });
    guardEntry("release", FailureText{}, [this] { releaseBuffers(); });
    fillWaitUntil = {};
}

bool AsioVelmora::hostHoldsAThread() const
{
    const std::thread::id notice = resetNotice.threadInHost();
    return gate.othersAside() || sync.producerRunning() ||
           (notice != std::thread::id() && notice != std::this_thread::get_id());
}

std::unique_lock<std::mutex> AsioVelmora::lockView() const
{
    std::unique_lock<std::mutex> lock(viewMutex, std::defer_lock);
    if (processEnding()) {
        lock.try_lock();
    } else {
        lock.lock();
    }
    return lock;
}

void AsioVelmora::keepErrorText(const char* text)
{
    const std::unique_lock<std::mutex> lock = lockView();
    copyText(errorText, text, sizeof errorText);
}

AsioVelmora::SinkView AsioVelmora::sinkViewNow() const
{
    SinkView view;
    view.pcmMask = sync.pcmMask();
    view.dsdLsbMask = sync.dsdLsbMask();
    view.dsdMsbMask = sync.dsdMsbMask();
    sync.totalLatencyUs(view.latencyUs);
    return view;
}

void AsioVelmora::publishSinkView()
{
    const SinkView view = sinkViewNow();
    const std::unique_lock<std::mutex> lock = lockView();
    sinkView = view;
}

void AsioVelmora::setupSettingsPaths(uint64_t findId, uint64_t productId, const std::string& moduleFolder)
{
    ensureLogSink();
    sync.findId = findId;
    sync.productId = productId;
    const SettingsFiles files = resolveSettingsFiles(userSettingPathFor(applicationDataFolder()), moduleFolder);
    settingPath = files.settingPath;
    controlPanelPath = files.controlPanelPath;
    loadSettings();
    LogMessage(6) << "settingOrgPath : " << files.factoryPath;
    LogMessage(6) << "Velmora ASIO DLL : " << driverVersionText;
}

bool AsioVelmora::loadSettings()
{
    // Read without the view's lock, which the questions take: replaced under it at once.
    DriverSettings loaded;
    const bool done = loadDriverSettings(loaded, settingPath, TAVRO::physicalCoreCount);
    const std::unique_lock<std::mutex> lock = lockView();
    settings = loaded;
    return done;
}

HRESULT STDMETHODCALLTYPE AsioVelmora::QueryInterface(REFIID iid, void** out)
{
    return owner()->QueryInterface(iid, out);
}

ULONG STDMETHODCALLTYPE AsioVelmora::AddRef()
{
    return owner()->AddRef();
}

ULONG STDMETHODCALLTYPE AsioVelmora::Release()
{
    return owner()->Release();
}

void AsioVelmora::destroy()
{
    // The stream's threads were ended wherever they were: the ending process takes the object.
    if (processEnding()) return;
    released = true;
    // Release is the last one out: the host may free the library as soon as it has returned, so
    // the object ends here once every other host thread has left it. A thread that those calls
    // may be waiting for cannot wait for them: the producer inside the host's buffer switch (the
    // end joins this very thread), a caller under the loader's lock (no thread can end before it
    // has returned), a host that releases the driver from inside one of its own calls into it.
    // Nor is a host thread waited for that is inside one of the driver's calls into the host (the
    // buffer switch that the stream's end gave up on, a reset request, a new rate, the time-info
    // question): the host may hold it there as long as it likes, also waiting for this very
    // thread. Nor is an open control panel, which stays as long as the user likes. There the end
    // runs on a thread of the module's, which waits for them and keeps the library loaded until
    // it is done.
    const bool insideSwitch = sync.onProducerThread();
    const bool underLoaderLock = joinsForbidden();
    if (!insideSwitch && !underLoaderLock && !gate.insideOnThisThread()) {
        // The stream and the buffers end now, not when those threads have come back: each wait
        // for the host within its bound.
        endOfLife();
        if (controlPanelCalls.load() == 0 && !hostHoldsAThread()) {
            gate.awaitNoneInside();
            delete this;
            return;
        }
    }
    // The host is called no more from now on; under the loader's lock, a call into the host that
    // is inside it is waited for within the bound, since the host's library may be unloaded once
    // this returns.
    running = false;
    callbacks = nullptr;
    guardEntry("release", FailureText{}, [this, underLoaderLock] {
        resetNotice.detach();
        if (underLoaderLock) {
            HostCallGate::Call call(gate, HostCallGate::Kind::turn, turnLimit());
            awaitNoticeInHost();
            endStreamUnjoined();
        }
        try {
            launchModuleThread([this] {
                // A reset request inside the host comes back without calling it again (detached).
                while (!resetNotice.awaitHostCall(hostCallBound)) {
                }
                gate.awaitNoneInside();
                delete this;
                // The last host thread to leave has dropped its count, but may not yet have
                // returned out of the library's code, which may be unloaded once this thread
                // ends: a moment's grace first.
                std::this_thread::sleep_for(leaveGrace);
            });
        } catch (...) {
            // The object stays; its stream at least ends (it is only asked to: nothing here may
            // wait for a thread's end).
            sync.disconnectUnjoined();
            throw;
        }
    });
}

HostCallGate::Limit AsioVelmora::turnLimit()
{
    if (processEnding()) return HostCallGate::Limit::zero();
    return joinsForbidden() ? std::chrono::duration_cast<HostCallGate::Limit>(hostCallBound) : HostCallGate::forever;
}

void AsioVelmora::noteTurnMissed(const char* where) noexcept
{
    try {
        LogMessage(4) << where << ": another host call is still inside";
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

HRESULT STDMETHODCALLTYPE AsioVelmora::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualCLSID(iid, CLSID_AsioVelmora)) return getInterface(static_cast<IASIO*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

ASIOBool AsioVelmora::init(void* handle) noexcept
{
    return guarded("init", ASIOBool(ASIOFalse), [&] {
        sysHandle = handle;
        return initialise();
    });
}
void AsioVelmora::getDriverName(char* name) noexcept { answered("getDriverName", [&] { copyDriverName(name); }); }
long AsioVelmora::getDriverVersion() noexcept { return counted("getDriverVersion", 1L, [] { return 1L; }); }
void AsioVelmora::getErrorMessage(char* text) noexcept { answered("getErrorMessage", [&] { copyErrorText(text); }); }
ASIOError AsioVelmora::start() noexcept { return guarded("start", ASIOError(ASE_NotPresent), [&] { return startStream(); }); }
ASIOError AsioVelmora::stop() noexcept
{
    // While the process ends, the stream's threads are gone: there is nothing to wait for.
    if (processEnding()) return ASE_OK;
    return guarded("stop", ASIOError(ASE_OK), [&] { return stopStream(); });
}
ASIOError AsioVelmora::getChannels(long* inputs, long* outputs) noexcept
{
    return answered("getChannels", ASIOError(ASE_NotPresent), [&] { return channelCounts(inputs, outputs); });
}
ASIOError AsioVelmora::getLatencies(long* inputLatency, long* outputLatency) noexcept
{
    return answered("getLatencies", ASIOError(ASE_NotPresent), [&] { return latencies(inputLatency, outputLatency); });
}
ASIOError AsioVelmora::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) noexcept
{
    return answered("getBufferSize", ASIOError(ASE_NotPresent), [&] { return bufferSizes(minSize, maxSize, preferredSize, granularity); });
}
ASIOError AsioVelmora::canSampleRate(ASIOSampleRate value) noexcept
{
    return answered("canSampleRate", ASIOError(ASE_NoClock), [&] { return rateSupported(value); });
}
ASIOError AsioVelmora::getSampleRate(ASIOSampleRate* value) noexcept
{
    return answered("getSampleRate", ASIOError(ASE_NotPresent), [&] { return currentRate(value); });
}
ASIOError AsioVelmora::setSampleRate(ASIOSampleRate value) noexcept
{
    // The host hears of the new rate once the call has left its turn: it may answer by calling
    // the driver, also from another of its threads.
    HostCallGate::Call call(gate, HostCallGate::Kind::aside, turnLimit());
    void (*tell)(ASIOSampleRate) = nullptr;
    const ASIOError result = guarded("setSampleRate", ASIOError(ASE_NotPresent), [&] { return changeRate(value, tell); });
    if (tell) guardEntry("sampleRateDidChange", FailureText{}, [&] { tell(ASIOSampleRate(uint32_t(value))); });
    return result;
}
ASIOError AsioVelmora::getClockSources(ASIOClockSource* clocks, long* count) noexcept
{
    return answered("getClockSources", ASIOError(ASE_NotPresent), [&] { return clockSources(clocks, count); });
}
ASIOError AsioVelmora::setClockSource(long index) noexcept
{
    return guarded("setClockSource", ASIOError(ASE_NotPresent), [&] { return selectClock(index); });
}
ASIOError AsioVelmora::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) noexcept
{
    // Counted only: the host calls it from inside its buffer switch, which other calls may be
    // waiting for, and it reads single words.
    return counted("getSamplePosition", ASIOError(ASE_NotPresent), [&] { return samplePositionNow(position, stamp); });
}
ASIOError AsioVelmora::getChannelInfo(ASIOChannelInfo* info) noexcept
{
    return answered("getChannelInfo", ASIOError(ASE_NotPresent), [&] { return channelInfo(info); });
}
ASIOError AsioVelmora::createBuffers(ASIOBufferInfo* infos, long channels, long bufferSize,
                                     ASIOCallbacks* hostCallbacks) noexcept
{
    // The host is asked before the turn: it may answer by calling the driver, also from another
    // of its threads.
    HostCallGate::Call call(gate, HostCallGate::Kind::aside, turnLimit());
    const bool timeInfo = guardEntry("createBuffers", false, FailureText{}, [&] { return hostTakesTimeInfo(hostCallbacks); });
    return guarded("createBuffers", ASIOError(ASE_NoMemory),
                   [&] { return makeBuffers(infos, channels, bufferSize, hostCallbacks, timeInfo); });
}
ASIOError AsioVelmora::disposeBuffers() noexcept
{
    if (processEnding()) return ASE_OK;
    return guarded("disposeBuffers", ASIOError(ASE_OK), [&] { return releaseBuffers(); });
}
ASIOError AsioVelmora::controlPanel() noexcept
{
    // Known to the end from before the call is counted until before it is not (see destroy).
    ++controlPanelCalls;
    return counted("controlPanel", ASIOError(ASE_NotPresent), [&] {
        struct Closed {
            std::atomic<int>& calls;
            ~Closed() { --calls; }
        } closed{controlPanelCalls};
        return runControlPanel();
    });
}
ASIOError AsioVelmora::future(long selector, void* opt) noexcept
{
    // The selectors that only ask are questions; the others change the driver.
    switch (selector) {
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
    case kAsioGetIoFormat:
    case kAsioCanDoIoFormat:
        return answered("future", ASIOError(ASE_NotPresent), [&] { return futureSelector(selector, opt); });
    default:
        return guarded("future", ASIOError(ASE_NotPresent), [&] {
            const std::unique_lock<std::mutex> lock = lockView();
            return futureSelector(selector, opt);
        });
    }
}
ASIOError AsioVelmora::outputReady() noexcept
{
    return counted("outputReady", ASIOError(ASE_NotPresent), [] { return ASIOError(ASE_NotPresent); });
}

void AsioVelmora::copyDriverName(char* name)
{
    LogMessage(6) << "getDriverName " << sync.driverName;
    copyText(name, sync.driverName, 32);
}

void AsioVelmora::copyErrorText(char* text) const
{
    copyText(text, errorText, 24);
}

ASIOError AsioVelmora::bufferSizes(long* minSize, long* maxSize, long* preferredSize, long* granularity)
{
    LogMessage(6, "getBufferSize");
    // While buffers exist the answer describes them, whatever new settings say since.
    long sizes[4];
    if (channelBufferCount != 0) {
        std::copy(std::begin(sizesMade), std::end(sizesMade), sizes);
    } else {
        settingsBufferSizes(sizes);
    }
    *minSize = sizes[0];
    *maxSize = sizes[1];
    *preferredSize = sizes[2];
    *granularity = sizes[3];
    return ASE_OK;
}

void AsioVelmora::settingsBufferSizes(long (&sizes)[4]) const
{
    if (settings.ASIOBufferSize != 0) {
        sizes[0] = sizes[1] = settings.ASIOBufferSize;
        sizes[3] = 0;
    } else {
        sizes[0] = settings.ASIOBufferSizeMin;
        sizes[1] = settings.ASIOBufferSizeMax;
        sizes[3] = -1;
    }
    if (dsdMode) {
        sizes[0] *= 32;
        sizes[1] *= 32;
    }
    sizes[2] = long(preferredBufferSize());
}

int64_t AsioVelmora::preferredBufferSize() const
{
    const int64_t size = settings.ASIOBufferSize != 0 ? settings.ASIOBufferSize : settings.ASIOBufferSizePre;
    // In DSD mode one half of a channel is then a whole number of 4-byte words.
    return dsdMode ? size * 32 : size;
}

void AsioVelmora::releaseChannelBuffers()
{
    // A producer that could not be joined may still be inside a fill that reads them, unless its
    // gate is closed with no fill inside: then they go when it has been joined.
    const bool fillMayRead = !sync.onProducerThread() && sync.producerRunning() && (fillOpen || fillInside);
    for (int32_t i = 0; i < channelBufferCount; ++i) {
        if (fillMayRead) {
            retiredBuffers.push_back(channelBuffers[i]);
        } else {
            delete[] channelBuffers[i];
        }
        channelBuffers[i] = nullptr;
    }
    if (!sync.producerRunning()) {
        for (uint8_t* buffer : retiredBuffers) delete[] buffer;
        retiredBuffers.clear();
    }
    channelBufferCount = 0;
    bufferSizeMade = 0;
    ++buffersReleased;
    // A re-initialisation's PCM mode comes with the buffers' end.
    if (pcmAfterBuffers) dsdMode = false;
    pcmAfterBuffers = false;
}
