#pragma once
// A Sync with its inner state in reach of the tests, and the process's log lines.
#include "velmora/sync/Sync.h"

#include "tavro/src/Log.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace SYNCTEST {

class TestSync : public VELMORA::Sync {
public:
    using Sync::ControlEndpoint;
    using Sync::hwLatency;
    using Sync::latency;
    using Sync::maxPacketCount;
    using Sync::maxPacketSize;
    using Sync::sinkEndpoint;
    using Sync::transfer;

    void setMasks(uint64_t pcm, uint64_t lsb, uint64_t msb)
    {
        pcmMask_ = pcm;
        dsdLsbMask_ = lsb;
        dsdMsbMask_ = msb;
    }
    void setState(VELMORA::ConnectState s) { state = s; }
    void setSecondProfile(const VELMORA::TransferProfile& p)
    {
        profiles[1] = p;
        profileCount = 2;
    }
    // As the stream worker answers a connect request: the write under the mutex, then a wake-up.
    void answerConnect(VELMORA::ConnectState s)
    {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state = s;
        }
        stateChanged.notify_all();
    }
    bool isPlaying() const { return playing; }
    VELMORA::SampleConverter currentConverter() const { return converter; }

    // A worker stand-in: records the state that connect leaves for the worker.
    bool startWorker() override
    {
        if (!fakeWorker) return Sync::startWorker();
        ++starts;
        stateAtStart = state;
        playingAtStart = playing;
        return true;
    }
    bool fakeWorker = false;
    int starts = 0;
    VELMORA::ConnectState stateAtStart = -1;
    bool playingAtStart = true;
};

class LogCapture {
public:
    static void install()
    {
        if (!TAVRO::logGetSink()) TAVRO::logCreate(16, collect);
        TAVRO::logLevel.store(7);
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        times().clear();
    }
    static bool has(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return std::find(lines().begin(), lines().end(), line) != lines().end();
    }
    static size_t countStartingWith(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return static_cast<size_t>(std::count_if(lines().begin(), lines().end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    static std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // When the first line that starts with `prefix` was written (the writer's thread hands it
    // over as it writes it); false when there is none.
    static bool timeOf(const std::string& prefix, std::chrono::steady_clock::time_point& at)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < lines().size(); ++i) {
            if (lines()[i].compare(0, prefix.size(), prefix) != 0) continue;
            at = times()[i];
            return true;
        }
        return false;
    }

private:
    static void collect(const char* line)
    {
        const auto now = std::chrono::steady_clock::now();
        std::string text = line;
        const size_t at = text.find("localhost ");
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(at == std::string::npos ? text : text.substr(at + 10));
        times().push_back(now);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static std::vector<std::chrono::steady_clock::time_point>& times()
    {
        static std::vector<std::chrono::steady_clock::time_point> t;
        return t;
    }
};

} // namespace SYNCTEST
