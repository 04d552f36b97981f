// The driver's queries and settings: channels, rates, clock sources, channel information, the
// control panel and the optional future selectors.
#include "asio_driver/AsioVelmora.h"
#include "asio_driver/DriverFormat.h"
#include "asio_driver/ProgramsWindows.h"
#include "tavro/src/InfFile.h"
#include "tavro/src/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using TAVRO::LogMessage;
using VELMORA::FormatId;

namespace {

constexpr unsigned long sampleRateChanged = 0x10;
constexpr unsigned long clockSourceChanged = 0x20;

std::string decimal6(double value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

} // namespace

ASIOError AsioVelmora::channelCounts(long* inputs, long* outputs)
{
    const int32_t channels = hostChannels();
    LogMessage(6) << "getCh " << channels;
    if (inputs) *inputs = 0;
    if (outputs) *outputs = channels;
    return ASE_OK;
}

int32_t AsioVelmora::hostChannels() const
{
    // While buffers exist the host holds them for the channels it was told of, whatever Sink a
    // re-initialisation has chosen since.
    return channelBufferCount != 0 ? channelsMade : outputChannels;
}

ASIOError AsioVelmora::latencies(long* inputLatency, long* outputLatency)
{
    if (inputLatency) *inputLatency = 0;
    if (outputLatency) *outputLatency = long(outputLatencyFrames());
    return ASE_OK;
}

int64_t AsioVelmora::outputLatencyFrames() const
{
    // The host's half leaves one buffer switch later (the fill sends the half of the call
    // before), behind the count - 1 blocks that the full ring holds: count halves in all.
    const int64_t frames = bufferSizeMade != 0 ? bufferSizeMade : preferredBufferSize();
    const uint32_t m = DRIVERFORMAT::bufferMultiplier(settings.ASIOBufferMulti, rate, dsdMode);
    const int64_t count = std::max<int64_t>(2, int64_t(settings.SyncBufferCount) * m);
    const uint32_t sinkUs = sinkView.latencyUs;
    const int64_t sinkFrames = int64_t((uint64_t(sinkUs) * rate + 500000u) / 1000000u);
    return std::min<int64_t>(count * frames + sinkFrames, 0x7FFFFFFF);
}

ASIOError AsioVelmora::rateSupported(ASIOSampleRate value)
{
    LogMessage(6) << "canSa " << decimal6(value);
    return rateCarried(value);
}

ASIOError AsioVelmora::rateCarried(ASIOSampleRate value) const
{
    const bool dsd = value > DRIVERFORMAT::highestPcmRate || dsdMode;
    FormatId candidate(dsd ? FormatId::Dsd1 : sampleFormat);
    // Rates outside what an unsigned 32-bit number holds are no rate of the table.
    if (!(value >= 0 && value < 4294967296.0) || !candidate.setRateBits(uint32_t(value))) return ASE_NoClock;
    const uint64_t c = candidate.value();
    if (c & FormatId::PcmCodeMask) return (c & sinkView.pcmMask) == c ? ASE_OK : ASE_NoClock;
    if (c & FormatId::DsdCodeMask) {
        const uint64_t dsdMask = sinkView.dsdLsbMask | sinkView.dsdMsbMask;
        return (c & dsdMask) == c ? ASE_OK : ASE_NoClock;
    }
    return ASE_NoClock;
}

ASIOError AsioVelmora::currentRate(ASIOSampleRate* value)
{
    *value = rate;
    LogMessage(6) << "getSa " << decimal6(*value);
    return ASE_OK;
}

ASIOError AsioVelmora::changeRate(ASIOSampleRate value, void (*&tell)(ASIOSampleRate))
{
    LogMessage(6) << "SetSa " << decimal6(value);
    // Hosts take ASE_OK for "the device now runs at this rate", and the host's clock would
    // follow it: a rate that no stream of the Sink can carry is refused, and nothing changes.
    if (rateCarried(value) != ASE_OK) return ASE_NoClock;
    if (value == ASIOSampleRate(rate)) return ASE_OK;
    // The running stream was built for the old rate: it ends, and the host is asked to start
    // again.
    endStreamForChange("sample rate changed");
    {
        const std::unique_lock<std::mutex> lock = lockView();
        rate = uint32_t(value);
    }
    // The host's clock, which goes on until its stop, keeps the new rate's pace.
    sync.setClockRate(rate);
    raiseTimeFlags(sampleRateChanged);
    ASIOCallbacks* host = callbacks.load();
    if (host) tell = host->sampleRateDidChange;
    return ASE_OK;
}

ASIOError AsioVelmora::clockSources(ASIOClockSource* clocks, long* count)
{
    LogMessage(6) << "getCS";
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s", "Internal");
    *count = 1;
    return ASE_OK;
}

ASIOError AsioVelmora::selectClock(long index)
{
    LogMessage(6) << "setCS";
    if (index != 0) return ASE_NotPresent;
    raiseTimeFlags(clockSourceChanged);
    return ASE_OK;
}

int32_t AsioVelmora::currentSampleType() const
{
    return DRIVERFORMAT::hostSampleType(DRIVERFORMAT::isDsdStream(rate, dsdMode), settings.DSDMSB, settings.CovertS32,
                                        sampleFormat, 0);
}

ASIOError AsioVelmora::channelInfo(ASIOChannelInfo* info)
{
    if (info->channel < 0 || info->channel >= hostChannels()) return ASE_InvalidParameter;
    info->isActive = ASIOFalse;
    if (info->isInput) return ASE_InvalidParameter;
    info->channelGroup = 0;
    const size_t n = std::min<size_t>(sync.driverName.size(), 30);
    std::memcpy(info->name, sync.driverName.data(), n);
    info->name[n] = '\0';
    const bool dsd = DRIVERFORMAT::isDsdStream(rate, dsdMode);
    // While buffers exist the host writes what they were made for, whatever a re-initialisation
    // has chosen since.
    info->type = channelBufferCount != 0 && madeSampleType != 0
                     ? madeSampleType
                     : DRIVERFORMAT::hostSampleType(dsd, settings.DSDMSB, settings.CovertS32, sampleFormat, info->type);
    if (info->channel < channelBufferCount) info->isActive = ASIOTrue;
    LogMessage(6) << "getChannelInfo : " << info->channel << " : " << info->type << " "
                  << (info->isActive ? "true" : "false");
    return ASE_OK;
}

ASIOError AsioVelmora::runControlPanel()
{
    TAVRO::InfFile before;
    StartedProgram program;
    const bool started = guarded("controlPanel", false, [&] {
        before.load(settingPath);
        if (!program.start(controlPanelPath)) {
            LogMessage(3) << controlPanelPath << " ERROR";
            return false;
        }
        LogMessage(6) << controlPanelPath;
        return true;
    });
    if (!started) return ASE_NotPresent;
    program.wait();
    // Released meanwhile: the program has written its settings, and that is all.
    if (released) {
        LogMessage(6) << "controlPanel: closed after the release";
        return ASE_OK;
    }
    return guarded("controlPanel", ASIOError(ASE_NotPresent), [&] { return takeControlPanelSettings(before); });
}

ASIOError AsioVelmora::takeControlPanelSettings(const TAVRO::InfFile& before)
{
    TAVRO::InfFile after;
    after.load(settingPath);
    if (before == after) return ASE_OK;
    const HostView seen = hostView();
    // No thread of a running stream may read the settings or the stream object while they are
    // replaced; the host's buffer switch goes on until it stops, and it is asked to start again.
    endStreamForChange("settings changed");
    const bool loaded = loadSettings();
    ASIOBool done = ASIOFalse;
    if (loaded) {
        initialised = false;
        done = initialise();
    }
    // Stopped or not, a host that has buffers hears of every change of what it sees (while
    // streaming it has heard of it with the stream's end).
    if (done != ASIOTrue || !(hostView() == seen)) resetNotice.post("settings changed");
    return loaded ? ASIOError(done) : ASIOError(ASE_NotPresent);
}

bool AsioVelmora::HostView::operator==(const HostView& o) const
{
    return sampleType == o.sampleType && channels == o.channels && dsd == o.dsd && pcmRates == o.pcmRates &&
           lsbRates == o.lsbRates && msbRates == o.msbRates && std::equal(sizes, sizes + 4, o.sizes) &&
           latency == o.latency;
}

AsioVelmora::HostView AsioVelmora::hostView() const
{
    HostView view{};
    view.sampleType = currentSampleType();
    view.channels = outputChannels;
    view.dsd = dsdMode && !pcmAfterBuffers;
    view.pcmRates = sinkView.pcmMask;
    view.lsbRates = sinkView.dsdLsbMask;
    view.msbRates = sinkView.dsdMsbMask;
    settingsBufferSizes(view.sizes);
    view.latency = outputLatencyFrames();
    return view;
}

ASIOError AsioVelmora::futureSelector(long selector, void* opt)
{
    LogMessage(6) << "future " << selector;
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = true;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = false;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        const bool dsd = static_cast<ASIOIoFormat*>(opt)->formatType == kASIODSDFormat;
        // Buffers are sized for the format they were made in: the other sample type would make
        // the host write past them (a stream needs buffers, so none runs without them).
        if (dsd != dsdMode && channelBufferCount != 0) {
            LogMessage(4) << "format switch to " << (dsd ? "DSD" : "PCM") << " refused: buffers exist";
            return ASE_InvalidMode;
        }
        dsdMode = dsd;
        pcmAfterBuffers = false;
        LogMessage(6) << "kAsioSetIoFormat " << (dsd ? "DSD" : "PCM");
        return ASE_SUCCESS;
    }
    case kAsioGetIoFormat:
        if (!opt) return ASE_InvalidParameter;
        static_cast<ASIOIoFormat*>(opt)->formatType = dsdMode ? kASIODSDFormat : kASIOPCMFormat;
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        const long type = static_cast<ASIOIoFormat*>(opt)->formatType;
        if (type == kASIODSDFormat)
            return sinkView.dsdLsbMask != 0 || sinkView.dsdMsbMask != 0 ? ASE_SUCCESS : ASE_NotPresent;
        if (type == kASIOPCMFormat) return sinkView.pcmMask != 0 ? ASE_SUCCESS : ASE_NotPresent;
        return ASE_SUCCESS;
    }
    default:
        return ASE_NotPresent;
    }
}
