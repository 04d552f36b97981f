// The host's double buffers: one block of two halves per output channel, the host's callbacks,
// and the per-block fill on the ring's producer thread that calls the host and interleaves.
#include "asio_driver/AsioVelmora.h"
#include "asio_driver/DriverFormat.h"
#include "asio_driver/DriverModuleWindows.h"
#include "tavro/src/Log.h"

#include <memory>

using TAVRO::LogMessage;

namespace {

constexpr unsigned long timeInfoValid = 15;      // system time, sample position, rate, speed
constexpr unsigned long timeCodeRunning = 0x102; // running, speed valid
constexpr unsigned long timeCodeValid = 0x1;
constexpr unsigned long changeFlags = 0x30;      // sample rate and clock source changed
constexpr long largestBufferSize = 1 << 24;

void split(int64_t value, ASIOSamples& out)
{
    const uint64_t v = uint64_t(value);
    out.hi = static_cast<unsigned long>(v >> 32);
    out.lo = static_cast<unsigned long>(v & 0xFFFFFFFFu);
}

} // namespace

bool AsioVelmora::hostTakesTimeInfo(ASIOCallbacks* hostCallbacks)
{
    // Without bufferSwitchTimeInfo the host is called through bufferSwitch.
    return hostCallbacks && hostCallbacks->asioMessage && hostCallbacks->bufferSwitchTimeInfo &&
           hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
}

ASIOError AsioVelmora::makeBuffers(ASIOBufferInfo* infos, long channels, long bufferSize, ASIOCallbacks* hostCallbacks,
                                   bool timeInfo)
{
    LogMessage(6) << "createBuffer : " << bufferSize << " ch:" << channels << " callback:"
                  << (hostCallbacks ? "true" : "false") << "  s:" << rate;
    // Buffers of an earlier request go first, after the stream that may still read them (also a
    // stream whose threads a stop from inside the buffer switch left to end by themselves).
    callbacks = nullptr;
    resetNotice.detach();
    stopIfActive();
    if (!allocateBuffers(infos, channels, bufferSize, hostCallbacks, timeInfo)) {
        releaseBuffers();
        return ASE_InvalidParameter;
    }
    LogMessage(6) << "createBuffer done " << bytesPerHalf << "byte x " << settings.SyncBufferCount;
    return ASE_OK;
}

bool AsioVelmora::allocateBuffers(ASIOBufferInfo* infos, long channels, long bufferSize, ASIOCallbacks* hostCallbacks,
                                  bool timeInfo)
{
    const std::unique_lock<std::mutex> lock = lockView();
    releaseChannelBuffers();
    channelBufferCount = 0;
    // A refused request leaves no buffers, and the questions see none, not a part of them.
    const auto refuse = [this] {
        releaseChannelBuffers();
        return false;
    };
    if (!acceptableRequest(infos, channels, bufferSize, hostCallbacks)) return refuse();
    // Larger sizes than any host asks for would overflow the byte counts.
    const bool usableSize = bufferSize > 0 && bufferSize <= largestBufferSize;
    bytesPerHalf = usableSize ? DRIVERFORMAT::bytesPerHalfFor(dsdMode, int32_t(bufferSize), bytesPerSample) : 0;
    for (long i = 0; i < channels; ++i) {
        ASIOBufferInfo& entry = infos[i];
        if (entry.isInput) continue;
        // Eight slots at most, each for a channel the Sink has, and a half of at least one byte.
        if (entry.channelNum < 0 || entry.channelNum >= outputChannels || channelBufferCount == 8 || bytesPerHalf <= 0)
            return refuse();
        std::unique_ptr<uint8_t[]> block;
        try {
            block.reset(new uint8_t[2 * size_t(bytesPerHalf)]);
        } catch (...) {
            refuse();
            throw;
        }
        entry.buffers[0] = block.get();
        entry.buffers[1] = block.get() + bytesPerHalf;
        channelBuffers[channelBufferCount++] = block.release();
    }
    callbacks = hostCallbacks;
    resetNotice.attach(hostCallbacks ? hostCallbacks->asioMessage : nullptr);
    bufferSizeMade = channelBufferCount != 0 ? int32_t(bufferSize) : 0;
    channelsMade = outputChannels;
    madeSampleType = channelBufferCount != 0 ? currentSampleType() : 0;
    settingsBufferSizes(sizesMade);
    timeInfoMode = timeInfo;
    if (timeInfo) {
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.systemTime = ASIOTimeStamp{0, 0};
        asioTime.timeInfo.samplePosition = ASIOSamples{0, 0};
        asioTime.timeInfo.sampleRate = rate;
        timeFlags = timeInfoValid;
        asioTime.timeInfo.flags = timeInfoValid;
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.timeCodeSamples = ASIOSamples{0, 0};
        asioTime.timeCode.flags = timeCodeRunning | (timeCodeRead ? timeCodeValid : 0);
    }
    return true;
}

bool AsioVelmora::acceptableRequest(const ASIOBufferInfo* infos, long channels, long bufferSize,
                                    const ASIOCallbacks* hostCallbacks) const
{
    // The fill calls bufferSwitch whenever it has no time-info callback.
    if (hostCallbacks && !hostCallbacks->bufferSwitch) {
        LogMessage(3) << "createBuffer error: no bufferSwitch";
        return false;
    }
    // A DSD half must be whole 4-byte words of every channel, or the data slides between blocks.
    if (dsdMode && bufferSize % 32 != 0) {
        LogMessage(3) << "createBuffer error: DSD size " << bufferSize;
        return false;
    }
    int32_t outputs = 0;
    for (long i = 0; i < channels; ++i) outputs += infos[i].isInput ? 0 : 1;
    if (bufferSize > 0 && !DRIVERFORMAT::ringBlockFits(dsdMode, sampleFormat, outputs, uint32_t(bufferSize))) {
        LogMessage(3) << "createBuffer error: size " << bufferSize << " x " << outputs << " channels";
        return false;
    }
    return true;
}

ASIOError AsioVelmora::releaseBuffers()
{
    LogMessage(6) << "disposeBuffers";
    // Nothing reaches the host's callbacks once this returns: the host may free them.
    callbacks = nullptr;
    resetNotice.detach();
    // Where the stream's threads cannot be joined, a reset request inside the host is waited for
    // instead (the host's library may be gone a moment later).
    if (joinsForbidden()) awaitNoticeInHost();
    stopStream();
    const std::unique_lock<std::mutex> lock = lockView();
    releaseChannelBuffers();
    return ASE_OK;
}

void AsioVelmora::fillBuffer(std::vector<uint8_t>& block)
{
    // Inside before the gate is read, and the gate closed before a stop reads this: either the
    // stop sees this fill, or this fill sees the gate closed (both sequentially consistent).
    fillInside = true;
    struct Leave {
        std::atomic<bool>& inside;
        ~Leave() { inside = false; }
    } leave{fillInside};
    if (!fillOpen.load()) {
        std::memset(block.data(), sync.hostFormat().silenceByte(), block.size());
        return;
    }
    ASIOCallbacks* host = callbacks.load();
    int32_t half = halfIndex.load();
    const uint32_t releasesBefore = buffersReleased;
    if (running && host) {
        // Set before the call and before the gate is read again by a stop: a stop that gives up
        // on this call has seen it inside the host.
        fillInHost = true;
        struct Back {
            std::atomic<bool>& inHost;
            ~Back() { inHost = false; }
        } back{fillInHost};
        // The gate again, once inside the host's part: a stop that closed it meanwhile either
        // sees this call in the host, or this call sees the gate closed and does not begin.
        if (fillOpen.load()) callHost(*host, half);
    }
    samplePosition += int64_t(halfFrames);
    half = 1 - half;
    halfIndex = half;
    // A stop that gave up waiting for this buffer switch may have closed the gate meanwhile and
    // let the buffers go.
    if (!fillOpen.load() || channelBufferCount == 0 || buffersReleased != releasesBefore) {
        // The host disposed of its buffers inside its buffer switch (and may have made new ones
        // there, which hold nothing of it yet): the block holds what the ring carried one round
        // earlier, which must not go out again.
        std::memset(block.data(), sync.hostFormat().silenceByte(), block.size());
        return;
    }
    const uint8_t* halves[8];
    const size_t offset = size_t(half) * size_t(bytesPerHalf);
    for (int32_t k = 0; k < channelBufferCount; ++k) halves[k] = channelBuffers[k] + offset;
    DRIVERFORMAT::interleaveHalves(wireElement, halves, channelBufferCount, uint32_t(bytesPerHalf), block.data(),
                                   block.size());
}

void AsioVelmora::callHost(ASIOCallbacks& host, int32_t half)
{
    if (!timeInfoMode) {
        host.bufferSwitch(half, ASIOTrue);
        return;
    }
    // The rate as setSampleRate left it, also while the driver's clock calls the host.
    asioTime.timeInfo.sampleRate = rate.load();
    samplePositionNow(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
    if (timeCodeRead) asioTime.timeCode.timeCodeSamples = asioTime.timeInfo.samplePosition;
    // Each change is reported with exactly one call: taken from the flags for this one (a change
    // made while it is inside the host goes with the next).
    asioTime.timeInfo.flags = timeFlags.fetch_and(~changeFlags);
    host.bufferSwitchTimeInfo(&asioTime, half, ASIOTrue);
}

ASIOError AsioVelmora::samplePositionNow(ASIOSamples* position, ASIOTimeStamp* stamp)
{
    if (position) split(samplePosition.load(), *position);
    if (stamp) split(int64_t(uint64_t(systemTimeMs()) * 1000000u), *stamp);
    return ASE_OK;
}

void AsioVelmora::raiseTimeFlags(unsigned long flags)
{
    // The fill hands them to the host with its next call.
    timeFlags.fetch_or(flags);
}
