#pragma once
// The driver object: the one COM object an ASIO host creates and drives through IASIO. IASIO is
// its first base, because hosts cast the created object straight to IASIO* and call through the
// first table. Each IASIO operation is one line through the entry guard.
#include "asio_driver/Asio.h"
#include "asio_driver/BlockInterleave.h"
#include "asio_driver/ComObjectWindows.h"
#include "asio_driver/DriverSettings.h"
#include "asio_driver/EntryGuard.h"
#include "asio_driver/HostCallGate.h"
#include "asio_driver/ResetNotice.h"
#include "tavro/src/TimeUs.h"
#include "velmora/sync/SyncBuffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TAVRO {
class InfFile;
}

class AsioVelmora : public IASIO, public CUnknown {
public:
    // The stream to the target, filled from the host's buffers.
    class Sync : public VELMORA::SyncBuffer {
    public:
        explicit Sync(AsioVelmora* owner);
        // Ends the stream's threads before anything they use goes away.
        ~Sync();

        void fillBuffer(std::vector<uint8_t>& block, bool first) override;
        void streamEnded() override;
        // The producer runs the host's buffer switch: the host's calls from inside it go in while
        // the producer is waited for.
        void joinProducer() override;

        AsioVelmora* owner;
        uint64_t productId = 0;
        uint64_t findId = 0;
        std::string driverName;  // reported by getDriverName; set by init
    };

    // The class factory's create function: a new object, or null when none could be made.
    static CUnknown* createInstance(IUnknown* outer, HRESULT* result);

    explicit AsioVelmora(IUnknown* outer);
    ~AsioVelmora() override;

    // IUnknown, answered by the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Hands out IASIO for the driver's CLSID, which hosts ask for as interface.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    ASIOBool init(void* sysHandle) noexcept override;
    void getDriverName(char* name) noexcept override;
    long getDriverVersion() noexcept override;
    void getErrorMessage(char* text) noexcept override;
    ASIOError start() noexcept override;
    ASIOError stop() noexcept override;
    ASIOError getChannels(long* inputs, long* outputs) noexcept override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) noexcept override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) noexcept override;
    ASIOError canSampleRate(ASIOSampleRate rate) noexcept override;
    ASIOError getSampleRate(ASIOSampleRate* rate) noexcept override;
    ASIOError setSampleRate(ASIOSampleRate rate) noexcept override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* count) noexcept override;
    ASIOError setClockSource(long index) noexcept override;
    ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) noexcept override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) noexcept override;
    ASIOError createBuffers(ASIOBufferInfo* infos, long channels, long bufferSize,
                            ASIOCallbacks* callbacks) noexcept override;
    ASIOError disposeBuffers() noexcept override;
    ASIOError controlPanel() noexcept override;
    ASIOError future(long selector, void* opt) noexcept override;
    ASIOError outputReady() noexcept override;

    // The settings part of construction: log sink, identifiers, settings file, settings.
    void setupSettingsPaths(uint64_t findId, uint64_t productId, const std::string& moduleFolder);
    // Every setting from settingPath; false when it does not load.
    bool loadSettings();
    // The per-block work of the ring's producer thread: the host's callback for one half, then
    // the other half of every channel into the block.
    void fillBuffer(std::vector<uint8_t>& block);
    // The fill's call of the host's buffer switch for one half, with the time info it takes.
    void callHost(ASIOCallbacks& host, int32_t half);
    // Body of the start thread: play once the connection is up and the start delay has passed.
    void startThread();
    // The connection ended without the host's stop (on the ring's producer thread).
    void streamEndedByItself();

    // The host's calls that change the driver, one at a time. Declared before the stream, whose
    // end lends the turn to the producer.
    HostCallGate gate;
    // What the host's questions read (what it sees of the driver: channels, formats, rates,
    // sizes, latency, names, the error text) changes only under this lock, which is never held
    // across a wait (for the network, the host or a thread): the questions take no turn, and
    // answer at once from any host thread, also while an operation waits.
    mutable std::mutex viewMutex;
    Sync sync;
    DriverSettings settings;
    std::string settingPath;
    std::string controlPanelPath;
    std::atomic<bool> dsdMode{false};
    // A re-initialisation while buffers exist chose PCM: the buffers keep their format until
    // they go.
    bool pcmAfterBuffers = false;
    int32_t outputChannels = 0;
    uint64_t sampleFormat = 0;
    int32_t bytesPerSample = 0;
    void* sysHandle = nullptr;
    std::atomic<int64_t> samplePosition{0};
    std::atomic<uint32_t> rate{44100};  // read by the fill for the host's time info
    std::atomic<ASIOCallbacks*> callbacks{nullptr};
    ASIOTime asioTime{};
    std::atomic<unsigned long> timeFlags{0};  // flags of asioTime.timeInfo, changed by two threads
    uint8_t* channelBuffers[8] = {};
    int32_t bytesPerHalf = 1024;
    int32_t channelBufferCount = 0;
    uint32_t buffersReleased = 0;  // counts every end of the host's buffers
    int32_t madeSampleType = 0;  // the sample type the buffers were made for; 0 without
    int32_t bufferSizeMade = 0;  // the buffer size of the buffers created (frames); 0 without
    int32_t channelsMade = 0;    // the Sink's output channels when the buffers were made
    long sizesMade[4] = {};      // getBufferSize's answer when the buffers were made
    std::atomic<int32_t> halfIndex{0};
    // The fill's gate, for a stop that cannot join the producer (see closeFill): while closed,
    // the fill calls no host and reads no buffer. `fillInside` is set for the whole of each fill.
    std::atomic<bool> fillOpen{true};
    std::atomic<bool> fillInside{false};
    // Set while the host call inside the fill runs (the rest of the fill is the driver's own).
    std::atomic<bool> fillInHost{false};
    // The latest moment up to which closeFill waits for a buffer switch inside the host, for an
    // operation that waits once for all of its steps (the release); zero: each closeFill waits
    // its own bound.
    std::chrono::steady_clock::time_point fillWaitUntil{};
    // Channel buffers that a fill may still have been reading when the host disposed of them:
    // freed once the producer has been joined.
    std::vector<uint8_t*> retiredBuffers;
    bool initialised = false;
    std::atomic<int> controlPanelCalls{0};  // controlPanel calls inside, the program open or not
    std::atomic<bool> running{false};
    bool timeInfoMode = false;
    std::atomic<bool> timeCodeRead{false};
    char errorText[128] = {};
    // The Sink's capability words and latency as the last negotiation left them: the questions
    // read these, not the stream object that a negotiation is writing.
    struct SinkView {
        uint64_t pcmMask = 0;
        uint64_t dsdLsbMask = 0;
        uint64_t dsdMsbMask = 0;
        uint32_t latencyUs = 0;
    } sinkView;
    // The host has released the driver: nothing more happens (a control panel that closes later,
    // a host thread that was still on its way in).
    std::atomic<bool> released{false};
    bool lifeEnded = false;  // endOfLife has run
    const char* registrationName;
    std::thread startThreadHandle;
    std::mutex startMutex;              // with startWake: the start delay, ended by a stop
    std::condition_variable startWake;
    bool startCancelled = false;
    TAVRO::TimeUs startTime;
    // Fixed at each start for the fill: the wire element and the frames of one half.
    DRIVERFORMAT::WireElement wireElement = DRIVERFORMAT::WireElement::same4;
    uint32_t halfFrames = 0;
    // Declared last: it counts the host's calls, and its thread reads nothing of the driver.
    ResetNotice resetNotice;

protected:
    // The last Release: not on the thread that the end joins, and not at all while the process
    // ends.
    void destroy() override;

private:
    // A host call that changes the driver: it takes its turn (see HostCallGate) for the body. A
    // released driver runs none. The text of a failure is kept for getErrorMessage.
    template <class Result, class Body>
    Result guarded(const char* where, Result failure, Body&& body) noexcept
    {
        HostCallGate::Call call(gate, HostCallGate::Kind::turn, turnLimit());
        if (call.turnMissed()) noteTurnMissed(where);
        if (released.load()) return failure;
        char text[sizeof errorText] = {};
        const Result result = guardEntry(where, failure, FailureText{text, sizeof text}, std::forward<Body>(body));
        if (text[0] != '\0') keepErrorText(text);
        return result;
    }
    // A question: counted, without a turn; the body reads under the view's lock, which no wait
    // holds.
    template <class Result, class Body>
    Result answered(const char* where, Result failure, Body&& body) noexcept
    {
        HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
        return guardEntry(where, failure, FailureText{}, [this, &body] {
            const std::unique_lock<std::mutex> lock = lockView();
            return body();
        });
    }
    template <class Body>
    void answered(const char* where, Body&& body) noexcept
    {
        HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
        guardEntry(where, FailureText{}, [this, &body] {
            const std::unique_lock<std::mutex> lock = lockView();
            body();
        });
    }
    // A host call that is counted only, without a turn of its own: its body reads single words,
    // or takes the turn itself around its steps.
    template <class Result, class Body>
    Result counted(const char* where, Result failure, Body&& body) noexcept
    {
        HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
        return guardEntry(where, failure, FailureText{}, std::forward<Body>(body));
    }
    // How long a host call waits for its turn, or for the calls of a thread it lends the turn
    // to: while the process ends not at all (the thread that has it may have been ended inside
    // the driver), under the loader's lock within the bound of one call into the host (the
    // thread that has it may be waiting for a thread's end, which the lock holds back).
    static HostCallGate::Limit turnLimit();
    static void noteTurnMissed(const char* where) noexcept;
    // The view's lock; while the process ends taken only when free (its holder may have been
    // ended with it).
    std::unique_lock<std::mutex> lockView() const;
    // errorText, under the view's lock.
    void keepErrorText(const char* text);
    // sinkView from the stream object, after a negotiation: as it is now, and stored.
    SinkView sinkViewNow() const;
    void publishSinkView();
    // The end of the stream and of the host's buffers at the driver's end, once; each wait for
    // the host within its bound.
    void endOfLife() noexcept;
    // Another thread is inside one of the driver's calls into the host: the buffer switch (a
    // producer that has not been joined), the reset request, or a call that asks the host
    // without the turn.
    bool hostHoldsAThread() const;

    void copyDriverName(char* name);
    void copyErrorText(char* text) const;
    ASIOError bufferSizes(long* minSize, long* maxSize, long* preferredSize, long* granularity);
    // getBufferSize's answer from the settings and the mode (no buffers considered).
    void settingsBufferSizes(long (&sizes)[4]) const;
    void releaseChannelBuffers();
    // The sample type getChannelInfo reports for the current choices (no buffers considered).
    int32_t currentSampleType() const;

    // The operations' bodies (DriverInit.cpp, DriverStart.cpp, DriverBuffers.cpp,
    // DriverOperations.cpp).
    ASIOBool initialise();
    // What the host sees of the driver's choices: sample type, channels, DSD or PCM, the Sink's
    // rates, buffer sizes, latency. New settings that change it are told to the host.
    struct HostView {
        int32_t sampleType;
        int32_t channels;
        bool dsd;
        uint64_t pcmRates, lsbRates, msbRates;
        long sizes[4];
        int64_t latency;
        bool operator==(const HostView& other) const;
    };
    HostView hostView() const;
    bool failInit(const char* logLine, const char* text);
    ASIOError startStream();
    bool configureTransfer(VELMORA::FormatId format, uint32_t m);
    ASIOError stopStream();
    // True while a start has left anything running that stop ends.
    bool streamActive() const;
    void stopIfActive();
    // Ends the start thread's delay and joins it.
    void joinStartThread();
    // Ends the start thread's delay; joins nothing.
    void cancelStartThread();
    // The caller holds the loader's lock (a host library unloaded while it holds the driver):
    // no thread's end may be waited for.
    static bool joinsForbidden();
    // How long a return that cannot join the stream's threads waits for a call of the driver
    // into the host (a buffer switch, a reset request) that is inside the host.
    static constexpr std::chrono::milliseconds hostCallBound{2000};
    // How long a thread of the module waits, once the host's threads have left the driver,
    // before it may let the library go (see destroy).
    static constexpr std::chrono::milliseconds leaveGrace{100};
    // Closes the fill's gate and waits, at most the bound of one call into the host, for a fill
    // that is inside (the host's buffer switch) to return: from then on, the fill reaches
    // nothing of the host's. A gate closed before is waited for again while a fill is inside.
    // On the producer's own thread it only closes the gate. True when no fill is inside (on the
    // producer's own thread: false).
    bool closeFill();
    // After the notice was detached, under the loader's lock: waits within the bound of one call
    // into the host for the notice's call that is inside the host; the host's calls from inside
    // it go in meanwhile.
    void awaitNoticeInHost();
    // The stream's end for a caller that may not wait for a thread's end: the fill's gate
    // closes, and the stream and the start thread are told to end; the next start, stop or
    // disposeBuffers, or the object's end, joins them.
    void endStreamUnjoined();
    // A stop that the driver makes by itself (a new rate, new settings): the connection ends,
    // while the host's buffer switch keeps coming until the host's stop; the host is asked once
    // for a reset, with `cause` in the log (null: not asked, the host made the change itself).
    void endStreamForChange(const char* cause);
    // Whether the host takes bufferSwitchTimeInfo: asked before createBuffers takes its turn.
    static bool hostTakesTimeInfo(ASIOCallbacks* hostCallbacks);
    ASIOError makeBuffers(ASIOBufferInfo* infos, long channels, long bufferSize, ASIOCallbacks* hostCallbacks,
                          bool timeInfo);
    // The buffers of the request and what is recorded of them, under the view's lock; false, with
    // no buffers, for a request that cannot be served.
    bool allocateBuffers(ASIOBufferInfo* infos, long channels, long bufferSize, ASIOCallbacks* hostCallbacks,
                         bool timeInfo);
    // createBuffers' checks of the whole request before anything is allocated.
    bool acceptableRequest(const ASIOBufferInfo* infos, long channels, long bufferSize,
                           const ASIOCallbacks* hostCallbacks) const;
    ASIOError releaseBuffers();
    ASIOError samplePositionNow(ASIOSamples* position, ASIOTimeStamp* stamp);
    ASIOError channelCounts(long* inputs, long* outputs);
    // The output channels the host sees: those of the buffers as made, else the Sink's.
    int32_t hostChannels() const;
    ASIOError latencies(long* inputLatency, long* outputLatency);
    // Frames (1-bit samples in DSD mode) from the host's buffer switch to the Sink's output.
    int64_t outputLatencyFrames() const;
    // getBufferSize's preferred size.
    int64_t preferredBufferSize() const;
    ASIOError rateSupported(ASIOSampleRate value);
    // canSampleRate's answer, without its log line.
    ASIOError rateCarried(ASIOSampleRate value) const;
    ASIOError currentRate(ASIOSampleRate* value);
    // A new rate; `tell` gets the host's callback that must hear of it, called by the caller once
    // it has left its turn.
    ASIOError changeRate(ASIOSampleRate value, void (*&tell)(ASIOSampleRate));
    ASIOError clockSources(ASIOClockSource* clocks, long* count);
    ASIOError selectClock(long index);
    ASIOError channelInfo(ASIOChannelInfo* info);
    // The control panel: started with the turn, waited for without it (the host's other calls
    // go on meanwhile; the driver is not changed while it waits), and what it saved taken with
    // the turn again.
    ASIOError runControlPanel();
    ASIOError takeControlPanelSettings(const TAVRO::InfFile& before);
    // Under the view's lock.
    ASIOError futureSelector(long selector, void* opt);
    void raiseTimeFlags(unsigned long flags);
};
