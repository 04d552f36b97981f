// start and stop: the stream's format and transfer configuration, the ring, the connection
// with its stream worker, the ring's producer thread and the start thread that switches play
// on; stop ends all of them.
#include "asio_driver/AsioVelmora.h"
#include "asio_driver/DriverFormat.h"
#include "asio_driver/LoaderLockWindows.h"
#include "asio_driver/ProcessEndWindows.h"
#include "asio_driver/ProgramsWindows.h"
#include "tavro/src/Log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using TAVRO::LogMessage;
using VELMORA::FormatId;

namespace {

const char* decimal6(char (&text)[48], double value)
{
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

} // namespace

bool AsioVelmora::configureTransfer(FormatId format, uint32_t m)
{
    const uint32_t cycle = uint32_t(settings.CycleTime);
    const uint32_t fragment = settings.Fragment;
    if (settings.TargetProfileLimitTime != 0) {
        LogMessage(6) << "configTransfer profile";
        sync.configTransferAuto(uint32_t(settings.TargetProfileLimitTime), 0, cycle);
        if (sync.profile(0).cycleUs >= 1000)
            sync.setMode(settings.ThredMode & ~(VELMORA::NOSLEEP4CORE | VELMORA::NOSLEEPFORCE));
        return true;
    }
    if (settings.fixAsio) {
        VELMORA::TransferConfig transfer = sync.transferConfig();
        const uint32_t bytes = DRIVERFORMAT::bufferTransferBytes(format, uint32_t(bytesPerHalf), bytesPerSample, m);
        transfer.computeFromPacketSize(bytes);
        sync.setProfile(transfer.result);
        LogMessage(6) << "configTransfer VarASIO " << transfer.result.fixedBytes << "x" << transfer.result.packetsPerCycle;
        return true;
    }
    struct Way {
        const char* line;
        const char* failure;
    };
    bool done;
    Way way;
    if (settings.Optimize && settings.FlexCycle) {
        way = {"configTransfer VarAuto", "error configTransfer VarAuto"};
        LogMessage(6) << way.line;
        done = sync.configTransferVarAuto(cycle);
    } else if (settings.Optimize) {
        way = {"configTransfer FixAuto", "error configTransfer FixAuto"};
        LogMessage(6) << way.line;
        done = sync.configTransferFixAuto(cycle, settings.fixfix);
    } else if (settings.FlexCycle) {
        way = {"configTransfer Var", "error configTransfer Var"};
        LogMessage(6) << way.line;
        done = sync.configTransferVar(cycle, fragment);
    } else {
        way = {"configTransfer Fix", "error configTransfer Fix"};
        LogMessage(6) << way.line;
        done = sync.configTransferFix(cycle, fragment, settings.fixfix);
    }
    if (!done) LogMessage(3) << way.failure;
    return done;
}

ASIOError AsioVelmora::startStream()
{
    LogMessage(6) << "start";
    // One stream at a time: the threads of a running start are joined only by stop. Inside the
    // host's buffer switch nothing can start: the producer is this very thread.
    if (running || sync.onProducerThread()) {
        LogMessage(3) << "start while started";
        return ASE_NotPresent;
    }
    // A buffer switch of the stream before that the host keeps (a stop gave up waiting for it)
    // has not come back: nothing can start until it has, and the start is refused at once.
    if (sync.producerRunning() && !fillOpen && fillInHost) {
        LogMessage(3) << "start: the buffer switch of the stream before has not returned";
        return ASE_NotPresent;
    }
    // A stop made inside the host's buffer switch left the stream's threads to end by
    // themselves: they are joined now.
    if (streamActive()) stopStream();
    // A buffer switch that the host still keeps keeps its thread and the ring: nothing can start
    // until it has come back.
    if (sync.producerRunning()) {
        LogMessage(3) << "start: the buffer switch of the stream before has not returned";
        return ASE_NotPresent;
    }
    logSystemThreads();

    FormatId format;
    if (!format.setRateBits(rate)) {
        LogMessage(3) << "speed error " << rate;
        return ASE_NotPresent;
    }
    LogMessage(6) << "start SPEED=" << format.sampleRate();
    uint64_t channelCode = 0;
    if (!DRIVERFORMAT::channelCodeForBuffers(channelBufferCount, channelCode)) {
        LogMessage(3) << "ch error " << channelBufferCount;
        return ASE_NotPresent;
    }
    // Buffers made for another sample type (a re-initialisation since) would be read wrongly.
    if (madeSampleType != 0 && madeSampleType != currentSampleType()) {
        LogMessage(3) << "fmt error buffers " << madeSampleType;
        return ASE_NotPresent;
    }
    const bool dsd = DRIVERFORMAT::isDsdStream(rate, dsdMode);
    // Buffers made for PCM samples cannot feed a DSD stream of the same size, nor the reverse.
    if (dsd != dsdMode.load()) {
        LogMessage(3) << "speed error DSD rate in PCM mode " << rate;
        return ASE_NotPresent;
    }
    // No stream to a Sink that offers the host no output (init refused it; buffers of an earlier
    // init may still be there), not even a DSD one.
    if (const char* missing = DRIVERFORMAT::pcmOutputMissing(sync.pcmMask())) {
        LogMessage(3) << "start: no output, " << missing;
        return ASE_NotPresent;
    }
    format |= FormatId(channelCode | DRIVERFORMAT::streamFormatBits(dsd, settings.DSDMSB, sampleFormat));
    if (!sync.setFormat(format)) {
        LogMessage(3) << (!dsd ? "fmt error PCM" : settings.DSDMSB ? "fmt error DSDMSB" : "fmt error DSDLSB");
        return ASE_NotPresent;
    }
    const uint8_t silence = format.silenceByte();
    for (int32_t k = 0; k < channelBufferCount; ++k)
        std::memset(channelBuffers[k], silence, 2 * size_t(bytesPerHalf));

    const uint32_t m = DRIVERFORMAT::bufferMultiplier(settings.ASIOBufferMulti, rate, dsdMode);
    if (!configureTransfer(format, m)) return ASE_NotPresent;
    const VELMORA::TransferProfile& profile = sync.profile(0);
    char hz[48];
    LogMessage(6) << "start cycle=" << profile.cycleUs << "usec "
                  << decimal6(hz, profile.cycleUs ? 1000000.0 / profile.cycleUs : 0.0) << "Hz size="
                  << sync.profileBytesPerCycle();
    if (!callbacks.load()) {
        LogMessage(3) << "error callbacks";
        return ASE_NotPresent;
    }

    samplePosition = 0;
    halfIndex = 0;
    halfFrames = DRIVERFORMAT::framesPerHalf(dsdMode, bytesPerHalf, bytesPerSample);
    wireElement = DRIVERFORMAT::wireElementFor(dsdMode, bytesPerSample, settings.CovertS32, sampleFormat);
    // A reset request of the stream before must not reach this one.
    resetNotice.startBegins();
    fillOpen = true;
    running = true;
    // From here on a start that fails, also by an exception, leaves no thread of the stream:
    // it is stopped as a host's stop would, so that the next start finds nothing running.
    struct StopOnFailure {
        AsioVelmora* driver;
        bool started = false;
        ~StopOnFailure()
        {
            if (started) return;
            try {
                driver->stopStream();
            } catch (...) {
                LogMessage(3) << "start: stop after a failed start failed";
            }
        }
    } stopOnFailure{this};
    sync.setupBuffers(halfFrames, int32_t(uint32_t(settings.SyncBufferCount) * m));
    sync.setHostPhase(settings.Phase);
    if (!sync.connectPrepare()) {
        LogMessage(3) << "connectPrepare error";
        return ASE_NotPresent;
    }
    // The connection, then the ring's producer; a producer that cannot start closes both.
    if (!sync.connect()) {
        LogMessage(3) << "connect error";
        return ASE_NotPresent;
    }
    startTime = TAVRO::TimeUs::now();
    {
        std::lock_guard<std::mutex> lock(startMutex);
        startCancelled = false;
    }
    startThreadHandle = std::thread([this] { guardEntry("startThread", FailureText{}, [this] { startThread(); }); });
    stopOnFailure.started = true;
    LogMessage(6) << "start done";
    return ASE_OK;
}

void AsioVelmora::startThread()
{
    if (!sync.connectWait()) {
        LogMessage(6) << "connectWait error";
        return;
    }
    if (!sync.isConnected()) {
        LogMessage(6) << "is_connect error";
        return;
    }
    TAVRO::TimeUs elapsed;
    TAVRO::TimeUs::difference(TAVRO::TimeUs::now(), startTime, elapsed);
    const uint32_t elapsedMs = elapsed.value() / 1000u;
    const uint32_t wantedMs = settings.StartDelay / 1000u + 10u;
    if (elapsedMs < wantedMs) {
        LogMessage(6) << "start delay " << elapsedMs << "ms sleep " << wantedMs - elapsedMs << "ms";
        // A stop ends the delay at once: the stream is ending, and play would change nothing.
        std::unique_lock<std::mutex> lock(startMutex);
        if (startWake.wait_for(lock, std::chrono::milliseconds(wantedMs - elapsedMs), [this] { return startCancelled; }))
            return;
    } else {
        LogMessage(6) << "start delay " << elapsedMs << "ms";
    }
    sync.play();
}

ASIOError AsioVelmora::stopStream()
{
    running = false;
    // The host's own stop: a reset request of the stream that ends here is not due any more.
    resetNotice.startEnds();
    LogMessage(6) << "stop";
    if (sync.onProducerThread()) {
        // Inside the host's buffer switch: the stream is told to end, and its threads end once the
        // host's call has returned; the next start, stop or disposeBuffers joins them.
        sync.disconnect();
        return ASE_OK;
    }
    if (joinsForbidden()) {
        endStreamUnjoined();
        return ASE_OK;
    }
    // The end first: a start thread that still waits for the connection wakes up with it (a
    // play that it switches on after the end changes nothing), and a connection that is still
    // being asked for is given up at once. The producer is told to end with it.
    sync.disconnectWorkerJoined();
    joinStartThread();
    // The producer may be inside the host's buffer switch, where the host may keep it as long as
    // it likes (waiting for a lock that the host holds around this very stop, say): it is waited
    // for within the bound of one call into the host, and joined once it has come back. Past the
    // bound it is left to end by itself when the host lets it go; no buffer switch begins any
    // more, and the next start, stop or disposeBuffers, or the driver's end, joins it.
    if (closeFill()) sync.joinProducer();
    return ASE_OK;
}

void AsioVelmora::joinStartThread()
{
    cancelStartThread();
    if (startThreadHandle.joinable()) startThreadHandle.join();
}

void AsioVelmora::cancelStartThread()
{
    {
        std::lock_guard<std::mutex> lock(startMutex);
        startCancelled = true;
    }
    startWake.notify_all();
}

bool AsioVelmora::joinsForbidden()
{
    return loaderLockHeld();
}

bool AsioVelmora::closeFill()
{
    // Also when closed before: a close that gave up waiting left the buffer switch inside the
    // host, and each caller waits for it again within its own bound, since the host's library
    // may be gone once that caller has returned.
    fillOpen = false;
    // On the producer (the host released the driver from inside its buffer switch) the fill is
    // this very call, which returns once this has.
    if (sync.onProducerThread()) return false;
    // While the process ends the producer may have been ended anywhere, also inside the fill.
    if (processEnding()) return !fillInside.load();
    // The host's calls from inside its buffer switch go in meanwhile.
    HostCallGate::Lend lend(gate, sync.producerThread(), turnLimit());
    auto deadline = std::chrono::steady_clock::now() + hostCallBound;
    if (fillWaitUntil != std::chrono::steady_clock::time_point{} && fillWaitUntil < deadline) deadline = fillWaitUntil;
    // Only the host's own part of a fill is waited for within the bound; the driver's part of it
    // (up to the host's call, and after it) is short, and reads what the caller is about to
    // change: it is waited for to its end.
    while (fillInside.load()) {
        if (fillInHost.load() && std::chrono::steady_clock::now() >= deadline) {
            LogMessage(3) << "stop: the buffer switch did not return";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void AsioVelmora::awaitNoticeInHost()
{
    HostCallGate::Lend lend(gate, resetNotice.threadInHost(), turnLimit());
    resetNotice.awaitHostCall(hostCallBound);
}

void AsioVelmora::endStreamUnjoined()
{
    // Inside a library's entry point (a host library unloaded while it holds the driver): no
    // thread can end before the caller has returned, so none is waited for here.
    closeFill();
    sync.disconnectUnjoined();
    cancelStartThread();
}

bool AsioVelmora::streamActive() const
{
    return running || startThreadHandle.joinable() || sync.isConnected() || sync.producerRunning();
}

void AsioVelmora::stopIfActive()
{
    if (streamActive()) stopStream();
}

void AsioVelmora::endStreamForChange(const char* cause)
{
    if (!running) {
        stopIfActive();
        return;
    }
    sync.endStream();
    // A start thread still waiting for the connection has woken up with its end; inside the
    // host's buffer switch it is left to end by itself (a play after the end changes nothing).
    if (!sync.onProducerThread()) joinStartThread();
    if (cause) resetNotice.postForStart(cause);
}

void AsioVelmora::streamEndedByItself()
{
    const char* cause = sync.streamEndCause();
    resetNotice.postForStart(cause && *cause ? cause : "stream ended");
}
