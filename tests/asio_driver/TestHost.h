#pragma once
// A small ASIO host of the project's own, for the tests and the demo: it finds the registered
// driver under HKLM\SOFTWARE\ASIO, creates it through COM with its CLSID as interface and calls
// it only through the IASIO table, as real hosts do. Its buffer switch (either callback kind)
// writes a known signal into its output buffers and records what it was told.
#include "asio_driver/Asio.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace HOSTTEST {

// Writes one half: `units` samples (in DSD mode 4-byte words) of `unitBytes` bytes for each of
// `channels` channels, for the host's callback number `callback` (0 for the first).
using HalfWriter = std::function<void(uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes,
                                      uint64_t callback)>;

// Host byte b of unit j of channel k in callback n: byte ((n x units + j) x channels + k) x
// unitBytes + b of a position-dependent signal without silence bytes, so that the host's
// channel buffers interleaved in order read as that signal from its first byte.
HalfWriter signalWriter(uint8_t (*byteAt)(uint64_t));

struct StreamPlan {
    std::vector<long> channels = {0, 1}; // output channel numbers, in the order of the request
    long inputEntries = 0;               // input entries put in front of the outputs
    long bufferSize = 0;                 // 0: the driver's preferred size
    double rate = 48000;
    bool dsd = false;                    // DSD selected through future before the buffers
    bool timeInfo = false;               // answers that it supports bufferSwitchTimeInfo
    uint64_t signalCallbacks = 24;       // callbacks that write the signal; silence after them
    HalfWriter writer;                   // the signal; null: signalWriter of the test signal
    // Called once, from inside the buffer switch of callback number `insideSwitchAt` (0 for the
    // first), after the half is written, as players that stop at the end of a track do.
    std::function<void(IASIO*)> insideSwitch;
    uint64_t insideSwitchAt = 0;
    // Whether prepare may replace a driver that init described otherwise than the plan needs
    // (see prepare); false where the test ran init itself, or where a plan that does not fit
    // is the answer.
    bool renewDriver = true;
};

// How the host answers kAsioResetRequest, in the three ways hosts do.
enum class ResetAnswer {
    // It counts the request and goes on (a flag that nobody acts on).
    count,
    // It sets a flag; its main thread then stops, disposes, releases (resetByMain).
    flagForMain,
    // The answer itself stops, disposes and releases the driver.
    releaseInside,
    // The answer hands the reset to the main thread and waits, without a time limit of its own,
    // until that thread has stopped, disposed and released the driver (resetByMain), as a window
    // procedure reached through SendMessage does.
    waitForMain,
};

class TestHost {
public:
    TestHost();
    ~TestHost();

    // The driver registered under HKLM\SOFTWARE\ASIO\<name>; "" or what failed.
    std::string create(const std::string& name = "Torvanell Velmora");
    // init, getChannels, getBufferSize, canSampleRate, setSampleRate, the DSD selection,
    // getChannelInfo of every channel used, createBuffers; "" or what failed. Until the first
    // prepare of a driver has succeeded, it may release it and create another (see there): a
    // test that keeps the driver across its first prepare keeps a reference to `driver`.
    std::string prepare(const StreamPlan& plan);
    // init; "" or "init: " and the driver's error text.
    std::string initialise();
    // The plan's queries after init, up to getChannelInfo; "" or what failed.
    std::string planQueries();
    // Waits until the host was called `count` times; false after `ms` milliseconds.
    bool waitForCallbacks(uint64_t count, int ms) const;
    // disposeBuffers when buffers exist, then the last Release.
    void release();
    // disposeBuffers; from its return on, a call of any of the host's callbacks is a fault until
    // the next createBuffers.
    ASIOError dispose();
    // The driver was released elsewhere (from inside a callback): the host holds it no more, and
    // a call of any of its callbacks is a fault until the next createBuffers.
    void released();
    // The main thread's part of a reset (flagForMain, waitForMain): waits (at most `ms`) for the
    // request, then stops, disposes and releases the driver on a thread of its own; false when
    // no request came or a call did not return within `ms`. A waiting answer is let go after.
    // With releaseInside it waits for the answer to have done the same.
    bool resetByMain(int ms);
    // DllCanUnloadNow of the library `driverModule` (its file name), or E_FAIL.
    HRESULT canUnloadNow() const;
    std::string driverModule;
    // DllCanUnloadNow once the driver was released and the answer had not yet returned
    // (releaseInside, waitForMain).
    HRESULT unloadWhileAnswering = E_FAIL;
    // The longest of the driver's calls in the last reset, in milliseconds.
    double slowestResetCallMs = 0;
    ResetAnswer resetAnswer = ResetAnswer::count;
    // The host's stop, as many hosts make it: it waits (at most `waitMs`) for the next buffer
    // switch, so that its last output is taken, and then calls the driver's stop. `switched`:
    // that switch came; `stopMs`: how long the driver's stop took.
    ASIOError stopAfterNextSwitch(int waitMs, bool& switched, double& stopMs);
    // Runs `call` as one of the host's calls into the driver. A reset request on this thread
    // meanwhile (the driver calls the host from inside the call) is a fault; one on another
    // thread is counted in resetsBesideCall.
    template <class Call>
    auto driverCall(Call&& call) -> decltype(call())
    {
        struct Inside {
            TestHost& host;
            explicit Inside(TestHost& h) : host(h) { host.enterCall(); }
            ~Inside() { host.leaveCall(); }
        } inside{*this};
        return call();
    }

    // The host's channel buffers of every callback below `callbacks`, interleaved in the order
    // of the request: what the target must receive, before the wire conversion.
    std::vector<uint8_t> hostStream(uint64_t callbacks) const;
    // Bytes of one unit in the host's buffers, units per half, channels.
    uint32_t unitBytes() const { return unitBytes_; }
    uint32_t unitsPerHalf() const { return units_; }
    int channelCount() const { return int(plan_.channels.size()); }
    long sampleType() const { return sampleType_; }
    long bufferSize() const { return bufferSize_; }
    // The callbacks record that prepare hands to createBuffers; a test may take callbacks out.
    ASIOCallbacks& callbackRecord() { return callbacks_; }

    IASIO* driver = nullptr;
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> faults{0};              // wrong half index, time info or thread
    std::atomic<uint64_t> changeReports{0};       // time-info calls that carried a rate or clock change
    std::atomic<uint64_t> rateChangeCalls{0};     // sampleRateDidChange
    std::atomic<uint64_t> resetRequests{0};       // asioMessage(kAsioResetRequest)
    std::atomic<uint64_t> resetQueries{0};        // asked whether kAsioResetRequest is supported
    std::atomic<int> inDriverCall{0};            // driverCall, on any thread
    // Reset requests that came while a driverCall of another thread had not left yet. That call
    // was inside the driver, or had just come back from it: the driver's count of the host's
    // calls drops just before its call returns, this count only once the call is back here, and
    // the driver may tell the host in between. Only a try again tells the two apart: a driver
    // that tells the host from inside a call does it on every try.
    std::atomic<uint64_t> resetsBesideCall{0};
    double insideSwitchMs = 0;                    // how long the call inside the switch took
    std::vector<int64_t> callbackTimesUs;         // performance-counter time of each callback
    std::vector<int64_t> callbackWallNs;          // system time of each callback, ns since 1970
    std::vector<int64_t> timeInfoSystemNs;        // the time info's system time of each callback
    std::vector<double> timeInfoRates;            // the time info's sample rate of each callback
    std::string firstFault;

private:
    static void bufferSwitch(long index, ASIOBool direct);
    static void sampleRateDidChange(ASIOSampleRate rate);
    static long asioMessage(long selector, long value, void* message, double* opt);
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool direct);
    void onSwitch(long index, const ASIOTime* time);
    void fault(const std::string& what);
    // driverCall's count, on the calling thread and in all.
    void enterCall();
    void leaveCall();
    // A callback came: a fault after disposeBuffers returned.
    void called(const char* which);
    // stop, disposeBuffers, Release, each timed.
    void stopDisposeRelease();
    void answerReset();

    StreamPlan plan_;
    ASIOCallbacks callbacks_{};
    std::vector<ASIOBufferInfo> infos_;
    std::vector<uint8_t*> halves_[2];
    uint32_t unitBytes_ = 0;
    uint32_t units_ = 0;
    uint32_t framesPerHalf_ = 0;
    long sampleType_ = 0;
    long bufferSize_ = 0;
    bool buffersMade_ = false;
    // The registry name of the driver made by create, and whether no prepare has yet succeeded
    // with it.
    std::string name_;
    bool unprepared_ = false;
    bool insideSwitchDone_ = false;
    std::atomic<bool> disposed_{false};
    std::mutex resetMutex_;
    std::condition_variable resetWake_;
    bool resetAsked_ = false;
    bool resetDone_ = false;
    uint8_t silence_ = 0;
};

} // namespace HOSTTEST
