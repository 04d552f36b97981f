// init: the driver bound to one Sink: found by a direct query or a discovery pass, negotiated
// with, and the host's sample format and channels chosen from its PCM capability word.
#include "asio_driver/AsioVelmora.h"
#include "asio_driver/DriverFormat.h"
#include "tavro/src/Log.h"
#include "velmora/find/Find.h"

#include <cstdio>
#include <string>

using TAVRO::LogMessage;

namespace {

// True when the Sink's PCM word gives the host an output: channels, a rate and a sample format
// of the row that the settings ask for.
bool hostOutputUsable(uint64_t pcmMask, const DriverSettings& settings)
{
    uint64_t format = 0;
    int32_t bytes = 0;
    return !DRIVERFORMAT::pcmOutputMissing(pcmMask) &&
           DRIVERFORMAT::chooseHostSampleFormat(pcmMask, settings.PCMRequest, settings.CovertS32, format, bytes);
}

} // namespace

bool AsioVelmora::failInit(const char* logLine, const char* text)
{
    LogMessage(3) << logLine;
    keepErrorText(text);
    return false;
}

ASIOBool AsioVelmora::initialise()
{
    if (initialised) return ASIOTrue;
    // A stream started before a failed re-initialisation must not run under the sockets and
    // the formats that are replaced now. The host's buffer switch itself goes on until its stop.
    endStreamForChange(nullptr);
    // The stream's socket is opened again below: the stream's worker must be done with it, also
    // when this runs inside the host's buffer switch, where the end above only asked for it.
    sync.endStreamJoined();
    LogMessage(6) << "init ProductID=" << sync.productId;
    LogMessage(6) << "init FindID=" << sync.findId;

    VELMORA::FindConfig config;
    config.findId = sync.findId;
    config.protocolVersion = 1;
    config.ownName = registrationName;
    config.preRequest = settings.NopBreak;
    VELMORA::Find find(config);
    if (!find.open(settings.Interface)) return failInit("Velmora Find open err", "Velmora Find open err!");
    find.setAddressList(settings.FindIP);

    TAVRO::Endpoint6 sink;
    VELMORA::SinkInfo info;
    if (!settings.TargetAddress.isEmpty()) {
        if (!find.querySink(settings.TargetAddress, settings.TargetPO, sink, info))
            return failInit("Velmora get Target err", "Velmora get Target err!");
        if (sink.isEmpty()) return failInit("Velmora can not find", "Velmora can not ReFind");
        LogMessage(6) << "Velmora get Target OK";
    } else {
        VELMORA::SinkMap sinks;
        if (!find.findSinks(sinks)) return failInit("Velmora Find err", "Velmora Find err!");
        if (sinks.empty()) return failInit("Velmora can not Find", "Velmora can not Find");
        sink = sinks.begin()->first;
        info = sinks.begin()->second;
        LogMessage(6) << "Velmora Find OK";
    }

    const uint32_t infoUs = uint32_t(settings.InfoCycle);
    if (!sync.open(settings.ThredMode, infoUs, sink.scope(), registrationName))
        return failInit("Velmora Sync open err", "Velmora Sync open err!");
    // An output that the host cannot use may rest on an answer meant for another question (one
    // that came late): the Sink is asked once more before init gives up.
    for (int asked = 1;; ++asked) {
        if (!sync.connectSink(sink, settings.LatencyBuffer, settings.NopBreak)) {
            // What the host's questions read of the Sink, also after a negotiation that failed
            // half-way.
            publishSinkView();
            return failInit("Velmora get info err", "Velmora get info err!");
        }
        LogMessage(6) << "Velmora connect Sink " << sync.pcmMask() << " " << sync.dsdLsbMask() << " "
                      << sync.dsdMsbMask();
        if (asked == 2 || hostOutputUsable(sync.pcmMask(), settings)) break;
        LogMessage(4) << "Velmora Sink offers no usable output: asking again";
    }

    // What the host sees changes from here on: at once, under the view's lock.
    uint64_t format = sampleFormat;
    int32_t width = bytesPerSample;
    const bool chosen =
        DRIVERFORMAT::chooseHostSampleFormat(sync.pcmMask(), settings.PCMRequest, settings.CovertS32, format, width);
    const char* missing = chosen ? DRIVERFORMAT::pcmOutputMissing(sync.pcmMask()) : nullptr;
    std::string missingLine;
    if (missing) {
        missingLine = std::string("Velmora no output: ") + missing + " (pcm " + std::to_string(sync.pcmMask()) +
                      " lsb " + std::to_string(sync.dsdLsbMask()) + " msb " + std::to_string(sync.dsdMsbMask()) + ")";
    }
    // (failInit takes the same lock: the failures below write their text themselves.)
    const std::unique_lock<std::mutex> lock = lockView();
    sinkView = sinkViewNow();
    if (!chosen) {
        // The choice left the format as it was, and the width too but in the row of 32-bit hosts.
        sampleFormat = format;
        bytesPerSample = width;
        LogMessage(3) << (settings.CovertS32 && settings.PCMRequest >= 32 && settings.PCMRequest < 64
                              ? "format miss err pcm32Fix"
                              : "format miss err ")
                      << settings.PCMRequest;
        std::snprintf(errorText, sizeof errorText, "%s", "format miss err!");
        return ASIOFalse;
    }
    if (missing) {
        // Like every other failure, this one leaves the host's format and width as they were.
        LogMessage(3) << missingLine;
        std::snprintf(errorText, sizeof errorText, "%s", missing);
        return ASIOFalse;
    }
    sampleFormat = format;
    bytesPerSample = width;
    outputChannels = DRIVERFORMAT::outputChannelsOffered(sync.pcmMask());
    sync.driverName = info.targetName;
    if (!info.outputName.empty()) sync.driverName += "(" + info.outputName + ")";
    initialised = true;
    // PCM after init; buffers made for DSD keep DSD until they go.
    if (channelBufferCount != 0 && dsdMode) {
        pcmAfterBuffers = true;
    } else {
        dsdMode = false;
        pcmAfterBuffers = false;
    }
    LogMessage(6) << "init compleat mode:" << sampleFormat << " wid:" << bytesPerSample << " ch:" << outputChannels;
    return ASIOTrue;
}
