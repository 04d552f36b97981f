// The driver end to end under wine, driven by the project's test host (TestHost) through COM
// and the IASIO table, against the test target daemon's Sink in the test bed's private network:
// what the target records equals what the host wrote into its buffers, sample for sample after
// the wire conversion; init failures, operations out of order, the transfer configurations, the
// control panel, and start/stop without leaks.
#include "asio_driver/DriverClassId.h"
#include "tests/asio_driver/DriverFiles.h"
#include "tests/asio_driver/ExitHostStream.h"
#include "tests/asio_driver/LogReceiver.h"
#include "tests/asio_driver/SettingsTestSupport.h"
#include "tests/asio_driver/TestHost.h"
#include "tests/tavro/src/TryBudget.h"
#include "tests/tavro/src/WaitFor.h"
#include "tests/velmora/sync/StreamSupport.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace DRIVER_TEST;
using HOSTTEST::StreamPlan;
using HOSTTEST::TestHost;
using TAVRO_TEST::waitFor;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN64
const char* const dllName = "asio_torvanell_x64.dll";
#else
const char* const dllName = "asio_torvanell_w32.dll";
#endif
const uint64_t driverProductId = 0x4d4c564c4e565254ull;
constexpr const char* address = "fe80::61";
constexpr uint16_t sinkPort = 50130;

// Capability words in format-identifier bits.
constexpr uint64_t ch1 = 0x1, ch2 = 0x2, ch6 = 0x8, ch8 = 0x10;
constexpr uint64_t pcm16 = 0x200, pcm24 = 0x400, pcm32 = 0x800, pcm64 = 0x1000, float32 = 0x2000, float64 = 0x4000;
constexpr uint64_t r44k = 0xAull << 32, r48k = 0xCull << 32, r96k = 0x14ull << 32, r192k = 0x24ull << 32;
constexpr uint64_t dsd64 = 0x202ull << 32, dsd128 = 0x402ull << 32;
constexpr uint64_t dsdWords = 0x10000 | 0x2000000;

// How long a test waits for an event that comes at once on an idle machine: only a fault uses
// it up.
constexpr int eventBudgetMs = 30000;
constexpr uint64_t msbBig = dsdWords | 0x200000 | 0x800000;
constexpr uint64_t lsbLittle = dsdWords | 0x100000 | 0x400000;
constexpr uint64_t msbLittle = dsdWords | 0x200000 | 0x400000;
constexpr uint64_t basicPcm = ch1 | ch2 | pcm32 | r44k | r48k;

std::string num(uint64_t v) { return std::to_string(v); }

// Target "S" with one output "Main" offering the given capability words; `answers` are the
// target's answer switches, `stream` the output's stream settings.
std::string scenario(uint64_t pcm, uint64_t lsb = 0, uint64_t msb = 0, const std::string& answers = "{}",
                     const std::string& stream = "{}")
{
    const uint64_t summary = (pcm & 0xFF00) | (lsb | msb ? 0x10000 : 0) | (lsb ? 0x100000 : 0) | (msb ? 0x200000 : 0);
    return std::string("[{\"name\":\"S\",\"address\":\"") + address + "\",\"links\":[\"tvt0\"],\"productId\":" +
           num(driverProductId) + ",\"answers\":" + answers + ",\"outputs\":[{\"port\":" + num(sinkPort) +
           ",\"name\":\"Main\",\"version\":1,\"caps\":{\"summary\":" + num(summary) + ",\"pcm\":" + num(pcm) +
           ",\"lsb\":" + num(lsb) + ",\"msb\":" + num(msb) + "},\"stream\":" + stream + "}]}]";
}

// What one host unit becomes on the wire.
enum class Wire { copy, upper16, widen64 };

std::vector<uint8_t> toWire(const std::vector<uint8_t>& host, Wire wire)
{
    if (wire == Wire::copy) return host;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 4 <= host.size(); i += 4) {
        if (wire == Wire::upper16) {
            out.insert(out.end(), host.begin() + i + 2, host.begin() + i + 4);
        } else {
            out.insert(out.end(), 4, 0);
            out.insert(out.end(), host.begin() + i, host.begin() + i + 4);
        }
    }
    return out;
}

uint32_t wireUnit(uint32_t hostUnit, Wire wire)
{
    return wire == Wire::upper16 ? 2 : wire == Wire::widen64 ? 8 : hostUnit;
}

// Runs `call` on a thread of its own and waits for it. A call that has not returned within a
// minute waits for what waits for it, and nothing can end the driver of this process any more:
// the test ends there, saying `what`.
template <class Call>
auto onAnotherThread(Call call, const char* what) -> decltype(call())
{
    std::atomic<bool> done{false};
    decltype(call()) result{};
    std::thread other([&] {
        result = call();
        done = true;
    });
    if (!waitFor([&] { return done.load(); }, 60000)) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    other.join();
    return result;
}

size_t threadsOfThisProcess()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return n;
}

DWORD handlesOfThisProcess()
{
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

size_t privateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters.PrivateUsage;
}

class DriverStreamTest : public TAVRO_TEST::TempFolder {
protected:
    DriverStreamTest() : TempFolder("asio-stream-") {}

    void SetUp() override
    {
        TempFolder::SetUp();
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        userFolder = applicationData() + "\\Torvanell Velmora\\";
        fs::remove_all(fs::u8path(userFolder));
        fs::create_directories(fs::u8path(userFolder));
        driverPath = folder_ + dllName;
        fs::copy_file(fs::u8path(builtDriverPath()), fs::u8path(driverPath));
        std::string standIn = builtDriverPath();
        standIn.erase(standIn.find_last_of('\\'));
        standIn.erase(standIn.find_last_of('\\') + 1);
        fs::copy_file(fs::u8path(standIn + "tests\\asio_driver\\ControlPanelStandIn.exe"),
                      fs::u8path(folder_ + "ControlPanelStandIn.exe"));
        writeText(folder_ + "setting_org.inf", "Version=7\r\nASIOControlPanel=ControlPanelStandIn.exe\r\n");
        settings("");
        writeText(userFolder + "debug.inf", "Debug=enable\r\n");
        ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    }
    void TearDown() override
    {
        regsvr32("/u \"" + driverPath + "\"");
        CoUninitialize();
        fs::remove_all(fs::u8path(userFolder));
        harness.configure("[]");
        std::error_code ignored;
        fs::remove_all(root_, ignored);  // the DLL stays loaded in this process
    }

    // The user's settings file: the factory's version and these lines.
    void settings(const std::string& lines) { writeText(userFolder + "setting.inf", "Version=7\r\n" + lines); }
    // What the stand-in control panel will save.
    void controlPanelSaves(const std::string& lines)
    {
        writeText(folder_ + "control_panel_edit.inf", "Version=7\r\n" + lines);
    }

    // Starts, lets the host write its signal, stops; the host's callbacks stop with stop.
    void play(TestHost& host)
    {
        const uint64_t enough = 24 + 6 + 6;
        ASSERT_EQ(host.driver->start(), ASE_OK);
        EXPECT_TRUE(host.waitForCallbacks(enough, 30000)) << host.callbacks.load() << " callbacks";
        EXPECT_EQ(host.driver->stop(), ASE_OK);
        const uint64_t after = host.callbacks.load();
        Sleep(30);
        EXPECT_EQ(host.callbacks.load(), after) << "the host is called after stop";
        EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
    }

    // The target's recording holds the host's first 24 halves, converted as `wire` and then by
    // the stream's DSD conversion.
    void expectRecorded(const TestHost& host, Wire wire, const std::string& conversion = "copy")
    {
        const std::vector<SYNCTEST::Recorded> all = SYNCTEST::readRecording(harness);
        ASSERT_FALSE(all.empty());
        uint32_t gaps = 0;
        const std::vector<SYNCTEST::Recorded> ordered = SYNCTEST::inSequence(all, gaps);
        EXPECT_EQ(gaps, 0u);
        std::vector<uint8_t> expected = SYNCTEST::convertAsWire(toWire(host.hostStream(24), wire), conversion, false);
        uint64_t blockBytes = uint64_t(host.channelCount()) * host.unitsPerHalf() * wireUnit(host.unitBytes(), wire);
        std::vector<uint8_t> received = SYNCTEST::wireBytes(ordered);
        if (wire == Wire::widen64) {
            // Silence and the zero lower halves look alike: every lower half must be zero, and
            // the upper halves are compared.
            std::vector<uint8_t> upper;
            for (size_t i = 0; i + 8 <= received.size(); i += 8) {
                ASSERT_TRUE(std::all_of(received.begin() + i, received.begin() + i + 4, [](uint8_t b) { return b == 0; }))
                    << "element " << i / 8;
                upper.insert(upper.end(), received.begin() + i + 4, received.begin() + i + 8);
            }
            received = upper;
            expected = host.hostStream(24);
            blockBytes /= 2;
        }
        const bool dsd = host.sampleType() == 32 || host.sampleType() == 33;
        const uint8_t hostSilence = host.sampleType() == 32 ? 0x69 : 0x96;
        const uint8_t silence =
            dsd ? SYNCTEST::convertAsWire(std::vector<uint8_t>(4, hostSilence), conversion, false)[0] : 0;
        uint32_t underruns = 0;
        EXPECT_EQ(SYNCTEST::checkWire(received, expected, blockBytes, silence, underruns), "");
    }

    // The host's buffer switch comes at the pace of its buffer at `rate`: over its next 48 calls
    // the mean step from one call to the next is one buffer's time, within `tolerance`, and the
    // time info it is handed tells that rate. The tenth of the steps at either end is left out: a
    // busy machine delays some calls, and the driver's clock goes on from a late call instead of
    // catching up, so a count of calls in a given time would rest on the machine's speed; and
    // under wine the waits end on a coarse grid, so that the steps take a few values around the
    // buffer's time (8 and 12 ms for 10.7 ms), with their mean on it. A wrong pace moves them all.
    void expectPace(const TestHost& host, double rate, long bufferSize, double tolerance = 0.1)
    {
        const uint64_t first = host.callbacks.load();
        const uint64_t last = first + 48;
        ASSERT_TRUE(host.waitForCallbacks(last + 1, 60000)) << host.callbacks.load() - first << " calls";
        std::vector<int64_t> steps;
        for (uint64_t i = first + 1; i <= last; ++i)
            steps.push_back(host.callbackTimesUs[size_t(i)] - host.callbackTimesUs[size_t(i - 1)]);
        std::sort(steps.begin(), steps.end());
        const size_t cut = steps.size() / 10;
        double sum = 0;
        for (size_t i = cut; i < steps.size() - cut; ++i) sum += double(steps[i]);
        const double meanUs = sum / double(steps.size() - 2 * cut);
        const double stepUs = double(bufferSize) / rate * 1e6;
        EXPECT_NEAR(meanUs, stepUs, stepUs * tolerance);
        EXPECT_EQ(host.timeInfoRates[size_t(last)], rate);
    }

    std::vector<std::string> logLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }

    TESTTARGET::TargetHarness harness;
    LogReceiver log;
    std::string userFolder;
    std::string driverPath;
};

StreamPlan planOf(std::vector<long> channels, double rate, long bufferSize = 0, bool timeInfo = false, bool dsd = false)
{
    StreamPlan plan;
    plan.channels = std::move(channels);
    plan.rate = rate;
    plan.bufferSize = bufferSize;
    plan.timeInfo = timeInfo;
    plan.dsd = dsd;
    plan.writer = HOSTTEST::signalWriter(SYNCTEST::signalByte);
    return plan;
}

TEST_F(DriverStreamTest, WhatTheHostWritesArrivesBitExact)
{
    struct Case {
        const char* name;
        uint64_t pcm, lsb, msb;
        const char* settings;
        StreamPlan plan;
        long sampleType;
        Wire wire;
        const char* conversion;
        const char* answers = "{}"; // the target's answer switches
    };
    const Case cases[] = {
        {"pcm16 stereo 44100", ch2 | pcm16 | pcm32 | r44k, 0, 0, "PCMRequest=16\r\n", planOf({0, 1}, 44100, 256), 16,
         Wire::copy, "copy"},
        {"pcm24 mono 48000 time info", ch1 | pcm24 | r48k, 0, 0, "PCMRequest=24\r\n", planOf({0}, 48000, 0, true), 17,
         Wire::copy, "copy"},
        {"pcm32 6 channels 96000", ch6 | pcm32 | r96k, 0, 0, "", planOf({0, 1, 2, 3, 4, 5}, 96000, 256), 18,
         Wire::copy, "copy"},
        {"float32 8 channels 48000", ch8 | float32 | r48k, 0, 0, "", planOf({0, 1, 2, 3, 4, 5, 6, 7}, 48000, 128, true),
         19, Wire::copy, "copy"},
        {"pcm24 stereo at the Sink's highest rate", ch2 | pcm24 | r44k | r48k | r96k | r192k, 0, 0, "PCMRequest=24\r\n",
         planOf({1, 0}, 192000, 1024), 17, Wire::copy, "copy"},
        {"float64 stereo", ch2 | float64 | pcm32 | r48k, 0, 0, "PCMRequest=64\r\n", planOf({0, 1}, 48000), 20,
         Wire::copy, "copy"},
        {"32-bit host to 16-bit wire", ch2 | pcm16 | r48k, 0, 0, "PCMRequest=CovertS32\r\n", planOf({0, 1}, 48000), 18,
         Wire::upper16, "copy"},
        {"32-bit host to 64-bit wire", ch2 | pcm64 | float32 | r44k, 0, 0, "PCMRequest=CovertS32\r\n",
         planOf({0, 1}, 44100, 0, true), 18, Wire::widen64, "copy"},
        {"dsd64 MSB first stereo", basicPcm, 0, msbBig | ch2 | dsd64, "DSDMSB=enable\r\n",
         planOf({0, 1}, 2822400, 0, false, true), 33, Wire::copy, "copy"},
        {"dsd128 LSB first mono", basicPcm, lsbLittle | ch1 | dsd128, 0, "",
         planOf({0}, 5644800, 0, true, true), 32, Wire::copy, "copy"},
        {"dsd64 LSB host to an MSB-only Sink", basicPcm, 0, msbLittle | ch2 | dsd64, "",
         planOf({0, 1}, 2822400, 0, false, true), 32, Wire::copy, "bitrev"},
        // The answer to the first summary question arrives just before the answer to the PCM
        // class question: the driver is listed with the Sink's channels and streams to it.
        {"pcm32 stereo 48000 with a late summary answer", ch2 | pcm32 | r48k, 0, 0, "", planOf({0, 1}, 48000, 256), 18,
         Wire::copy, "copy", "{\"4:0\":{\"hold\":2}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(scenario(c.pcm, c.lsb, c.msb, c.answers)));
        settings(c.settings);
        TestHost host;
        ASSERT_EQ(host.create(), "");
        StreamPlan plan = c.plan;
        if (std::string(c.answers) != "{}") {
            // This driver's own init meets the fault, and the host plays with what it listed.
            ASSERT_EQ(host.driver->init(nullptr), ASIOTrue);
            long in = -1, out = -1;
            EXPECT_EQ(host.driver->getChannels(&in, &out), ASE_OK);
            EXPECT_EQ(out, 2);
            plan.renewDriver = false;
        }
        const std::string prepared = host.prepare(plan);
        if (!prepared.empty())
            for (const std::string& l : log.lines(100)) std::printf("%s\n", l.c_str());
        ASSERT_EQ(prepared, "");
        EXPECT_EQ(host.sampleType(), c.sampleType);
        play(host);
        expectRecorded(host, c.wire, c.conversion);
        char name[32];
        host.driver->getDriverName(name);
        EXPECT_STREQ(name, "S(Main)");
    }
}

TEST_F(DriverStreamTest, InputEntriesAreSkippedAndSlotsFollowTheRequest)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    StreamPlan plan = planOf({1, 0}, 48000, 64);
    plan.inputEntries = 2;
    ASSERT_EQ(host.prepare(plan), "");
    play(host);
    // The stream's first channel carries what the host wrote for channel 1, the first output.
    expectRecorded(host, Wire::copy);
}

TEST_F(DriverStreamTest, InitFailuresLeaveTheirTextAndTheNextInitStartsOver)
{
    struct Case {
        const char* name;
        std::string scenario;
        const char* settings;
        const char* text;
        std::string logLine;
        size_t negotiations; // "Velmora connect Sink" lines
    };
    const Case cases[] = {
        {"no target", "[]", "", "Velmora can not Find", "Velmora can not Find", 0},
        {"a refused Sink", scenario(basicPcm, 0, 0, "{\"4\":{\"mode\":\"refuse\"}}"), "", "Velmora get info err!",
         "Velmora get info err", 0},
        // A PCM word that offers the host no output may rest on a late answer: asked twice, then no.
        {"a Sink without the format", scenario(ch2 | pcm16 | r48k), "PCMRequest=8\r\n", "format miss err!",
         "format miss err 8", 2},
        {"a configured target that does not answer", "[]", "TargetAddress=fe80::61,19642\r\nTargetPO=1\r\n",
         "Velmora can not ReFind", "Velmora can not find", 0},
        {"a Sink without a channel", scenario(pcm32 | r48k), "", "Sink offers no channel",
         "Velmora no output: Sink offers no channel (pcm " + num(pcm32 | r48k) + " lsb 0 msb 0)", 2},
        {"a Sink without a rate", scenario(ch2 | pcm32), "", "Sink offers no PCM rate",
         "Velmora no output: Sink offers no PCM rate (pcm " + num(ch2 | pcm32) + " lsb 0 msb 0)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(c.scenario));
        settings(c.settings);
        log.lines(50);
        TestHost host;
        ASSERT_EQ(host.create(), "");
        EXPECT_EQ(host.driver->init(nullptr), ASIOFalse);
        char text[124];
        host.driver->getErrorMessage(text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(host.driver->start(), ASE_NotPresent);
        const std::vector<std::string> lines = log.lines(100);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
        EXPECT_EQ(logLinesStartingWith(lines, "Velmora connect Sink ").size(), c.negotiations);

        // Nothing of the failure is kept: with a good Sink the next init runs in full.
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm16 | pcm32 | r48k)));
        EXPECT_EQ(host.driver->init(nullptr), ASIOTrue);
        char name[32];
        host.driver->getDriverName(name);
        EXPECT_STREQ(name, "S(Main)");
        long in = -1, out = -1;
        EXPECT_EQ(host.driver->getChannels(&in, &out), ASE_OK);
        EXPECT_EQ(out, 2);
        host.driver->getErrorMessage(text);
        EXPECT_STREQ(text, c.text) << "a successful init keeps the text";
    }
}

TEST_F(DriverStreamTest, OperationsOutOfOrderGetTheirErrorsAndTheDriverStillWorks)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    IASIO*& driver = host.driver;
    ASIOBufferInfo early[1] = {{ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks none{};
    EXPECT_EQ(driver->createBuffers(early, 1, 512, &none), ASE_InvalidParameter) << "no channel before init";
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_OK);

    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    // A request for a channel the Sink lacks takes every buffer of the request back.
    ASIOBufferInfo bad[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 2, {nullptr, nullptr}}};
    EXPECT_EQ(driver->createBuffers(bad, 2, 512, &none), ASE_InvalidParameter);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "no buffers are left";
    // createBuffers twice in a row, the second replacing the first.
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");

    ASSERT_EQ(driver->start(), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "a second start while running";
    ASSERT_TRUE(host.waitForCallbacks(8, 20000));
    // disposeBuffers while running stops first: no callback afterwards.
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    const uint64_t after = host.callbacks.load();
    Sleep(50);
    EXPECT_EQ(host.callbacks.load(), after);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "start without buffers";
    EXPECT_EQ(driver->stop(), ASE_OK);

    // A rate switch while streaming ends the stream: the host's buffer switch goes on until its
    // stop, it is asked once for a reset, and a new start runs at the new rate. A format switch
    // is refused while buffers exist, and the stream goes on.
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    ASIOIoFormat dsd{}, pcm{};
    dsd.formatType = kASIODSDFormat;
    pcm.formatType = kASIOPCMFormat;
    host.callbacks = 0; // every start begins with half 0 at sample position 0
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(4, 20000));
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_InvalidMode);
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    EXPECT_EQ(driver->setSampleRate(44100), ASE_OK);
    waitFor([&] { return host.resetRequests.load() != 0; });
    EXPECT_EQ(host.resetRequests.load(), 1u);
    EXPECT_TRUE(host.waitForCallbacks(host.callbacks.load() + 4, eventBudgetMs)) << "the host's clock stopped";
    EXPECT_EQ(driver->stop(), ASE_OK);
    const uint64_t stopped = host.callbacks.load();
    Sleep(50);
    EXPECT_EQ(host.callbacks.load(), stopped);
    EXPECT_EQ(driver->setSampleRate(48000), ASE_OK);
    EXPECT_EQ(host.resetRequests.load(), 1u);

    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    play(host);
    expectRecorded(host, Wire::copy);
}

TEST_F(DriverStreamTest, EveryTransferConfigurationStreamsWithItsProfile)
{
    struct Case {
        const char* settings;
        const char* line;
    };
    const Case cases[] = {
        {"", "configTransfer Fix"},
        {"FlexCycle=enable\r\n", "configTransfer Var"},
        {"Fragment=Optimize\r\n", "configTransfer FixAuto"},
        {"Fragment=Optimize\r\nFlexCycle=enable\r\n", "configTransfer VarAuto"},
        {"FlexCycle=fixAsio\r\n", "configTransfer VarASIO 1024x4"},
        {"TargetProfileLimitTime=500\r\n", "configTransfer profile"},
    };
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        settings(c.settings);
        log.lines(50);
        TestHost host;
        ASSERT_EQ(host.create(), "");
        ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 512)), "");
        play(host);
        const std::vector<std::string> lines = log.lines(100);
        EXPECT_EQ(logLinesStartingWith(lines, "configTransfer "), std::vector<std::string>{c.line});
        expectRecorded(host, Wire::copy);
        if (std::string(c.settings) == "FlexCycle=fixAsio\r\n") {
            // One ASIO buffer of 4096 bytes per cycle, as 4 packets of 1024 bytes.
            EXPECT_EQ(logLinesStartingWith(lines, "start cycle="),
                      std::vector<std::string>{"start cycle=10667usec 93.747070Hz size=4096"});
            uint32_t gaps = 0;
            const std::vector<SYNCTEST::Recorded> ordered = SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps);
            ASSERT_GT(ordered.size(), 8u);
            for (size_t i = 0; i + 1 < ordered.size(); ++i) EXPECT_EQ(ordered[i].payload().size(), 1024u) << i;
        }
    }
}

// A host that releases the driver on one thread while its control panel, opened from another,
// stays open: Release does not wait for the user to close it; the stream ends with it and the
// host is called no more; the driver's end follows once the panel has closed, and then leaves
// the library. A released driver does nothing more: when the user closes the panel with changed
// settings, no init follows (no discovery, no request reaches the target).
TEST_F(DriverStreamTest, AReleaseWhileTheControlPanelIsOpenDoesNotWaitForIt)
{
    const struct {
        const char* name;
        const char* saved;  // what the control panel saves as it closes; null: nothing
    } rows[] = {
        {"the settings unchanged", nullptr},
        {"changed settings", "PCMRequest=16\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm16 | pcm32 | r48k)));
        TestHost host;
        host.driverModule = dllName;
        ASSERT_EQ(host.create(), "");
        ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
        IASIO* const driver = host.driver;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(host.waitForCallbacks(8, eventBudgetMs));
        const std::string hold = folder_ + "control_panel_hold";
        writeText(hold, "");
        if (r.saved) controlPanelSaves(r.saved);
        std::atomic<ASIOError> panel{ASE_NotPresent};
        std::thread user([&] { panel = driver->controlPanel(); });
        const bool opened = waitFor([&] { return fs::exists(fs::u8path(folder_ + "control_panel_open")); });
        if (!opened) {
            fs::remove(fs::u8path(hold));
            user.join();
            FAIL() << "the control panel did not open";
        }
        std::atomic<bool> released{false};
        std::thread releaser([&] {
            driver->Release();
            released = true;
        });
        EXPECT_TRUE(waitFor([&] { return released.load(); })) << "Release waited for the control panel";
        host.released();
        EXPECT_NE(harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["dsiconnect"].asInt(), 0)
            << "the stream did not end with the release";
        const uint64_t after = host.callbacks.load();
        Sleep(30);
        EXPECT_EQ(host.callbacks.load(), after) << "the host is called after its release";
        EXPECT_NE(host.canUnloadNow(), S_OK) << "the driver's end did not wait for the control panel";
        // From here on nothing of the driver may reach the target.
        harness.command("{\"cmd\":\"clearlog\"");
        fs::remove(fs::u8path(hold));
        releaser.join();
        user.join();
        if (!r.saved) {
            EXPECT_EQ(panel.load(), ASE_OK);
        }
        bool unloadable = false;
        waitFor([&] { return unloadable = host.canUnloadNow() == S_OK; });
        EXPECT_TRUE(unloadable) << "the driver's end did not leave the library";
        const std::vector<TESTTARGET::TargetRequest> reached = harness.requests("");
        EXPECT_TRUE(reached.empty()) << "closing the control panel after the last Release made " << reached.size()
                                     << " requests reach the target (the first of type "
                                     << (reached.empty() ? 0 : reached[0].type) << ", via "
                                     << (reached.empty() ? "" : reached[0].via) << "): the released driver ran init";
        EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
        fs::remove(fs::u8path(folder_ + "control_panel_edit.inf"));
    }
}

// The host's answer to a callback that the driver makes during the host's own call (the new rate
// in setSampleRate, the time-info question in createBuffers) may wait for a call into the driver
// from another of its threads: that call goes in and answers.
namespace answers {
IASIO* driver = nullptr;
std::atomic<int> queries{0};
std::vector<double> rateChanges;  // what the other thread read in each

double rateFromAnotherThread()
{
    return onAnotherThread(
        [] {
            ASIOSampleRate rate = 0;
            driver->getSampleRate(&rate);
            return rate;
        },
        "the driver's call into the host waits for the host's answer");
}
void rateChanged(ASIOSampleRate) { rateChanges.push_back(rateFromAnotherThread()); }
long message(long selector, long, void*, double*)
{
    if (selector == kAsioSupportsTimeInfo) {
        rateFromAnotherThread();
        ++queries;
    }
    return 0;
}
} // namespace answers

TEST_F(DriverStreamTest, TheHostMayAnswerTheDriversCallsFromAnotherThread)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    host.callbackRecord().sampleRateDidChange = &answers::rateChanged;
    host.callbackRecord().asioMessage = &answers::message;
    answers::driver = host.driver;
    StreamPlan plan = planOf({0, 1}, 48000, 256);
    plan.renewDriver = false;
    ASSERT_EQ(host.prepare(plan), "");
    EXPECT_EQ(answers::queries.load(), 1);
    answers::rateChanges.clear();
    EXPECT_EQ(host.driver->setSampleRate(44100), ASE_OK);
    EXPECT_EQ(answers::rateChanges, std::vector<double>{44100});
    answers::driver = nullptr;
}

// The last Release beside another host thread that is inside one of the driver's calls into the
// host, here its answer to sampleRateDidChange in setSampleRate: the answer hands the work to
// another host thread and waits for it without a time limit of its own, as a window procedure
// reached through SendMessage does, and that thread (disposes of the buffers and) releases the
// driver. Release returns without waiting for the answering thread; the object is not deleted,
// and the library not unloaded, while that thread is inside; once it has left, the object ends
// and the library goes; the process lives on, and the driver, loaded again, plays.
namespace answerWaitsForRelease {
std::atomic<bool> armed{false};
std::atomic<bool> handedOver{false};  // the answer has handed the work to the releasing thread
std::atomic<bool> mayReturn{false};   // the releasing thread's work is done and looked at
std::atomic<bool> gaveUp{false};      // the answer stopped waiting: the test would hang there
void rateChanged(ASIOSampleRate)
{
    if (!armed.exchange(false)) return;
    handedOver = true;
    // No host gives up here; the test does, so that a Release that waits for this thread ends.
    gaveUp = !waitFor([] { return mayReturn.load(); }, 40000);
}
} // namespace answerWaitsForRelease

TEST_F(DriverStreamTest, TheLastReleaseDoesNotWaitForAHostThreadInsideTheHost)
{
    namespace answer = answerWaitsForRelease;
    const struct {
        const char* name;
        bool dispose;  // disposeBuffers before Release
    } rows[] = {
        {"disposeBuffers, then Release", true},
        {"Release alone", false},
    };
    // Release returns at once: nothing of its own is inside the host.
    constexpr double releaseLimitMs = 2000 + 1000;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const TAVRO_TEST::TryBudget budget;
        for (;;) {
            ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k)));
            TestHost host;
            host.driverModule = dllName;
            ASSERT_EQ(host.create(), "");
            host.callbackRecord().sampleRateDidChange = &answer::rateChanged;
            StreamPlan plan = planOf({0, 1}, 48000, 256);
            plan.renewDriver = false;
            ASSERT_EQ(host.prepare(plan), "");
            IASIO* const driver = host.driver;
            answer::handedOver = answer::mayReturn = answer::gaveUp = false;
            answer::armed = true;

            std::atomic<bool> answeringLeft{false};
            std::atomic<ASIOError> changed{ASE_NotPresent};
            std::thread answering([&] {
                changed = driver->setSampleRate(44100);
                answeringLeft = true;
            });
            std::atomic<bool> released{false};
            bool releasedBeforeItLeft = false;
            double releaseMs = 0;
            std::thread releasing([&] {
                waitFor([] { return answer::handedOver.load(); }, 60000);
                if (r.dispose) driver->disposeBuffers();
                const auto begin = std::chrono::steady_clock::now();
                driver->Release();
                releaseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
                releasedBeforeItLeft = !answeringLeft.load();
                released = true;
            });
            const bool handedOver = waitFor([] { return answer::handedOver.load(); });
            // The answer gives up after 40 s: Release has returned by then, or it waited for it.
            const bool releasedInTime = waitFor([&] { return released.load(); }, 60000);
            HRESULT unloadWhileInside = E_FAIL;
            bool loadedWhileInside = false;
            if (releasedInTime && releasedBeforeItLeft) {
                unloadWhileInside = host.canUnloadNow();
                CoFreeUnusedLibraries();
                loadedWhileInside = GetModuleHandleA(dllName) != nullptr;
            }
            answer::mayReturn = true;
            releasing.join();
            answering.join();
            host.released();
            ASSERT_TRUE(handedOver) << "sampleRateDidChange did not come";
            ASSERT_TRUE(releasedInTime) << "Release did not return within a minute";
            EXPECT_FALSE(answer::gaveUp.load())
                << "Release waited for the host thread inside sampleRateDidChange, which waited for it (it returned "
                << int(releaseMs) << " ms later, once that thread had stopped waiting)";
            if (releasedBeforeItLeft) {
                EXPECT_EQ(unloadWhileInside, S_FALSE)
                    << "DllCanUnloadNow did not keep the library while a host thread was inside the driver";
                EXPECT_TRUE(loadedWhileInside) << "the library was unloaded while a host thread was inside the driver";
            }
            EXPECT_EQ(changed.load(), ASE_OK);
            bool unloadable = false;
            waitFor([&] { return unloadable = host.canUnloadNow() == S_OK; });
            EXPECT_TRUE(unloadable) << "the driver's end did not leave the library once the answering thread had left";
            CoFreeUnusedLibraries();
            EXPECT_TRUE(waitFor([] { return GetModuleHandleA(dllName) == nullptr; }, 60000))
                << "the library was not unloaded after CoFreeUnusedLibraries";
            EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
            if (!HasFailure() && releaseMs > releaseLimitMs &&
                budget.another(std::string("Release took ") + std::to_string(int(releaseMs)) + " ms"))
                continue;
            if (!answer::gaveUp.load()) {
                EXPECT_LE(releaseMs, releaseLimitMs) << "Release took that long";
            }

            // The process lives on: the driver, loaded again, plays.
            ASSERT_EQ(host.create(), "");
            ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
            play(host);
            host.release();
            break;
        }
    }
}

TEST_F(DriverStreamTest, AClockSourceChangeIsReportedWithExactlyOneCallback)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256, true)), "");
    ASSERT_EQ(host.driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(5, 20000));
    EXPECT_EQ(host.changeReports.load(), 0u);
    EXPECT_EQ(host.driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(host.driver->setClockSource(0), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(host.callbacks.load() + 10, 20000));
    EXPECT_EQ(host.changeReports.load(), 1u);
    EXPECT_EQ(host.driver->stop(), ASE_OK);
    EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
}

TEST_F(DriverStreamTest, ControlPanelReinitialisesWhenTheSettingsChangedAlsoWhileStreaming)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm16 | pcm32 | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    EXPECT_EQ(host.sampleType(), 18);

    // Nothing saved: no new init.
    log.lines(50);
    EXPECT_EQ(host.driver->controlPanel(), ASE_OK);
    std::vector<std::string> lines = log.lines(100);
    EXPECT_TRUE(logLinesStartingWith(lines, "init ProductID=").empty());

    // Saved while the stream runs: the stream ends, the settings load and init runs again; the
    // host's buffer switch goes on until its stop, and it is asked once for a reset.
    ASSERT_EQ(host.driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(8, 20000));
    controlPanelSaves("PCMRequest=16\r\n");
    EXPECT_EQ(host.driver->controlPanel(), ASIOTrue);
    EXPECT_TRUE(host.waitForCallbacks(host.callbacks.load() + 4, eventBudgetMs)) << "the host's clock stopped";
    waitFor([&] { return host.resetRequests.load() != 0; });
    EXPECT_EQ(host.resetRequests.load(), 1u);
    EXPECT_EQ(host.driver->stop(), ASE_OK);
    lines = log.lines(100);
    EXPECT_EQ(logLinesStartingWith(lines, "init ProductID=").size(), 1u);
    // The buffers were made for 32-bit samples: until they go, the host is told to write those,
    // and a start with them is refused.
    ASIOChannelInfo info{};
    info.channel = 0;
    ASSERT_EQ(host.driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, 18);
    EXPECT_EQ(host.driver->start(), ASE_NotPresent);

    // The host makes its buffers anew and plays the new format.
    ASSERT_EQ(host.driver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000)), "");
    EXPECT_EQ(host.sampleType(), 16);
    play(host);
    expectRecorded(host, Wire::copy);
}

TEST_F(DriverStreamTest, NoStreamStartsToASinkThatOffersNoOutput)
{
    // The host made buffers; new settings then meet the Sink with a PCM word that offers no
    // channel. init fails and leaves the host's sample type as it was, and the buffers that are
    // left start nothing, not even a DSD stream: start refuses before the preparation.
    struct Case {
        const char* name;
        std::string before, after; // the Sink's offer
        StreamPlan plan;
    };
    const Case cases[] = {
        {"DSD buffers", scenario(basicPcm, lsbLittle | ch2 | dsd64), scenario(pcm32 | r48k, lsbLittle | ch2 | dsd64),
         planOf({0, 1}, 2822400, 0, false, true)},
        // The row of 24-bit hosts would choose 16-bit samples from the new word.
        {"PCM buffers", scenario(ch2 | pcm32 | r48k), scenario(pcm16 | r48k), planOf({0, 1}, 48000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(c.before));
        settings("");
        TestHost host;
        ASSERT_EQ(host.create(), "");
        ASSERT_EQ(host.prepare(c.plan), "");
        ASIOChannelInfo made{};
        ASSERT_EQ(host.driver->getChannelInfo(&made), ASE_OK);
        ASSERT_TRUE(harness.configure(c.after));
        controlPanelSaves("PCMRequest=24\r\n");
        log.lines(50);
        host.driver->controlPanel();
        char text[124];
        host.driver->getErrorMessage(text);
        EXPECT_STREQ(text, "Sink offers no channel");

        EXPECT_EQ(host.driver->start(), ASE_NotPresent);
        EXPECT_EQ(host.driver->stop(), ASE_OK);
        const std::vector<std::string> lines = log.lines(100);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "start: no output, Sink offers no channel"), lines.end());
        EXPECT_TRUE(harness.requests("S", 18).empty()) << "a preparation was sent";
        EXPECT_TRUE(harness.requests("S", 8).empty()) << "a stream was asked for";

        ASSERT_EQ(host.driver->disposeBuffers(), ASE_OK);
        ASIOChannelInfo now{};
        ASSERT_EQ(host.driver->getChannelInfo(&now), ASE_OK);
        EXPECT_EQ(now.type, made.type) << "the failed init changed the sample type";
    }
}

TEST_F(DriverStreamTest, StartAndStopFiftyTimesLeaveNoThreadHandleOrMemoryBehind)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k, 0, msbBig | ch2 | dsd64)));
    settings("");
    fs::remove(fs::u8path(userFolder + "debug.inf"));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 128)), "");
    auto cycle = [&] {
        const uint64_t before = host.callbacks.load();
        ASSERT_EQ(host.driver->start(), ASE_OK);
        ASSERT_TRUE(host.waitForCallbacks(before + 3, 20000));
        ASSERT_EQ(host.driver->stop(), ASE_OK);
    };
    // Warm up: threads and memory that the system keeps after the first streams.
    cycle();
    cycle();
    Sleep(100);
    const size_t threads = threadsOfThisProcess();
    const DWORD handles = handlesOfThisProcess();
    const size_t memory = privateBytes();

    // A start that fails (a DSD rate for buffers made for PCM) leaves no thread.
    ASSERT_EQ(host.driver->setSampleRate(2822400), ASE_OK);
    EXPECT_EQ(host.driver->start(), ASE_NotPresent);
    EXPECT_LE(threadsOfThisProcess(), threads);
    ASSERT_EQ(host.driver->setSampleRate(48000), ASE_OK);

    // Every start makes three threads (worker, ring producer, start thread); a pool thread of
    // the system may come and go.
    size_t most = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        cycle();
        if (HasFatalFailure()) return;
        most = std::max(most, threadsOfThisProcess());
    }
    EXPECT_LE(most, threads + 1);
    EXPECT_LE(handlesOfThisProcess(), handles + 2);
    EXPECT_LT(privateBytes(), memory + (1u << 20)) << "before " << memory;
    std::printf("after 50 starts and stops: %zu threads, %lu handles (before %lu), %zu private bytes (before %zu)\n",
                threadsOfThisProcess(), static_cast<unsigned long>(handlesOfThisProcess()),
                static_cast<unsigned long>(handles), privateBytes(), memory);
}

TEST_F(DriverStreamTest, QueriesAnswerFromTheSinkAndTheBuffers)
{
    ASSERT_TRUE(harness.configure(scenario(ch1 | ch2 | 0x4 | pcm24 | r44k | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    IASIO*& driver = host.driver;
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");

    // Channels 0 and 1 have buffers; 3 exists without; 4 does not exist; no inputs.
    ASIOChannelInfo info{};
    info.channel = 3;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, 17);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_STREQ(info.name, "S(Main)");
    info.channel = 1;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
    info.channel = 4;
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter);
    info.channel = 0;
    info.isInput = ASIOTrue;
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter);

    ASIOClockSource clocks[2]{};
    long count = 0;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(driver->future(12, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);

    // The same rate again changes nothing; another one tells the host once.
    EXPECT_EQ(driver->setSampleRate(48000), ASE_OK);
    EXPECT_EQ(host.rateChangeCalls.load(), 0u);
    EXPECT_EQ(driver->setSampleRate(44100), ASE_OK);
    EXPECT_EQ(host.rateChangeCalls.load(), 1u);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(driver->canSampleRate(96000), ASE_NoClock) << "the Sink has 44.1 and 48 kHz only";
    EXPECT_EQ(driver->canSampleRate(12345), ASE_NoClock);

    // Time stamps in nanoseconds of the system's millisecond clock: as far apart as the two
    // calls were, to the clock's millisecond.
    ASIOSamples position{}, first{}, second{};
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->getSamplePosition(&position, &first), ASE_OK);
    Sleep(50);
    ASSERT_EQ(driver->getSamplePosition(&position, &second), ASE_OK);
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
    const int64_t apart = int64_t((uint64_t(second.hi) << 32 | second.lo) - (uint64_t(first.hi) << 32 | first.lo));
    EXPECT_GE(apart, 45000000);
    EXPECT_LE(apart, wallNs + 2000000);

    // DSD: the Sink has none, the host may still select it; sizes and types follow.
    ASIOIoFormat format{};
    format.formatType = kASIODSDFormat;
    EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_NotPresent);
    format.formatType = kASIOFormatInvalid;
    EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    format.formatType = kASIOPCMFormat;
    EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    format.formatType = kASIODSDFormat;
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK); // the format switches without buffers only
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    format.formatType = -5;
    EXPECT_EQ(driver->future(kAsioGetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(format.formatType, kASIODSDFormat);
    info = ASIOChannelInfo{};
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, 32);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(std::vector<long>({minSize, maxSize, preferred, granularity}),
              std::vector<long>({32, 16384 * 32, 512 * 32, -1}));
}

} // namespace

// Whatever the Sink does, the host keeps its clock until its own stop, is asked once for a reset
// when the stream ends without that stop, gets its stop back within the time the stream's end
// may take, and plays bit-exact again afterwards. The host's stop waits for its next buffer
// switch first, as many hosts' stops do.
TEST_F(DriverStreamTest, NoEndOfTheStreamStrandsTheHost)
{
    // The host's stop waits at most for the end after the last packet: the ring, the info
    // request (100 ms), the Sink's status (at most the silence limit of 1 s) and four handshake
    // tries of 500 ms, and a margin; without a stream to end, for next to nothing.
    // A buffer switch waited for comes within a buffer's time unless the clock stopped.
    constexpr int switchWaitMs = eventBudgetMs;
    auto send = [&](const std::string& fields) {
        EXPECT_TRUE(harness.command("{\"cmd\":\"streamsend\",\"target\":\"S\"," + fields)["ok"].boolean);
    };
    auto setStream = [&](const std::string& keys) {
        EXPECT_TRUE(harness.command("{\"cmd\":\"streamset\",\"target\":\"S\",\"stream\":" + keys)["ok"].boolean);
    };
    enum class Inside { none, stop, dispose, remake, otherRate };
    struct Case {
        const char* name;
        std::string answers;          // the target's answer switches for the start
        bool waitForAudio;            // the trigger comes once the host's audio flows
        std::function<void()> trigger;
        Inside inside;                // a call from inside the buffer switch instead of a trigger
        uint64_t resets;              // reset requests the host must get
        double stopBoundMs = 5000;    // the end after the last packet (see above)
        bool heldAnswer = false;      // the target holds its connect answer until after the stop
        bool timeInfoPace = false;    // a time-info host; the clock's pace and time info after the end
    };
    const Case cases[] = {
        {"a resend request reaching back past the ring", "{}", true,
         [&] {
             const int64_t sent = int64_t(harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["packets"].number);
             send("\"type\":11,\"flags\":8,\"p1\":" + num(uint64_t(sent + 1000) & 0xFFFF) + ",\"p2\":0");
         },
         Inside::none, 1},
        {"an unasked DSICONNECT_ANS", "{}", true, [&] { send("\"type\":13,\"flags\":1"); }, Inside::none, 1},
        {"an unasked DSICONNECT_ANS to a time-info host", "{}", true, [&] { send("\"type\":13,\"flags\":1"); },
         Inside::none, 1, 5000, false, true},
        {"the Sink falls silent", "{}", true, [&] { setStream("{\"status\":\"silent\",\"end\":\"ignore\"}"); },
         Inside::none, 1},
        {"the Sink asks for resends without end", "{}", true, [&] { setStream("{\"resendStorm\":4}"); }, Inside::none,
         0},
        // The host's clock runs while the connection is still being made: the host gets its
        // next buffer switch and stops before the target answers; the answer, sent after the
        // stop, starts nothing.
        {"the connect answer comes after the host's stop", "{\"8\":{\"delayMs\":3600000}}", false,
         [&] {
             EXPECT_TRUE(waitFor([&] { return !harness.requests("S", 8).empty(); })) << "no connect request";
         },
         Inside::none, 0, 500, true},
        {"the connection fails late", "{\"8\":{\"mode\":\"refuse\",\"delayMs\":1000}}", false, nullptr, Inside::none,
         1},
        {"stop from inside the buffer switch", "{}", true, nullptr, Inside::stop, 0},
        {"disposeBuffers from inside the buffer switch", "{}", true, nullptr, Inside::dispose, 0},
        {"createBuffers from inside the buffer switch", "{}", true, nullptr, Inside::remake, 0},
        {"setSampleRate from inside the buffer switch", "{}", true, nullptr, Inside::otherRate, 1},
    };
    std::vector<std::string> resetLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k | r96k, 0, 0, c.answers)));
        TestHost host;
        ASSERT_EQ(host.create(), "");
        // A longer buffer where the clock's pace is measured, so that a late wake-up of a loaded
        // machine is a small part of its period.
        const long bufferSize = c.timeInfoPace ? 1024 : 256;
        StreamPlan plan = planOf({0, 1}, 48000, bufferSize, c.timeInfoPace);
        plan.insideSwitchAt = 10;
        if (c.inside == Inside::stop) plan.insideSwitch = [](IASIO* d) { d->stop(); };
        if (c.inside == Inside::dispose) plan.insideSwitch = [](IASIO* d) { d->disposeBuffers(); };
        if (c.inside == Inside::otherRate) plan.insideSwitch = [](IASIO* d) { d->setSampleRate(44100); };
        if (c.inside == Inside::remake) {
            plan.insideSwitch = [&host](IASIO* d) {
                ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
                d->createBuffers(infos, 2, 256, &host.callbackRecord());
            };
        }
        const bool hostStopsInside = c.inside == Inside::stop || c.inside == Inside::dispose || c.inside == Inside::remake;
        const bool buffersGoInside = c.inside == Inside::dispose || c.inside == Inside::remake;
        ASSERT_EQ(host.prepare(plan), "");
        log.lines(50);

        ASSERT_EQ(host.driver->start(), ASE_OK);
        if (c.waitForAudio) {
            ASSERT_TRUE(host.waitForCallbacks(c.inside != Inside::none ? 11 : 8, 20000));
        }
        if (c.trigger) c.trigger();

        if (hostStopsInside) {
            // The host stopped: its call came back at once, and it is not called any more.
            EXPECT_LT(host.insideSwitchMs, 200.0);
            Sleep(100);
            const uint64_t after = host.callbacks.load();
            Sleep(100);
            EXPECT_EQ(host.callbacks.load(), after) << "the host is called after its stop";
        } else if (c.resets != 0) {
            // The stream ended by itself: the host hears of it once, and its clock goes on.
            waitFor([&] { return host.resetRequests.load() != 0; });
            EXPECT_EQ(host.resetRequests.load(), 1u);
            EXPECT_TRUE(host.waitForCallbacks(host.callbacks.load() + 5, switchWaitMs))
                << "the host's buffer switch stopped with the stream";
        }
        if (buffersGoInside) {
            // The halves that the host wrote up to the call before the one that took its buffers
            // arrive; the block that the fill then had no buffers of the stream for goes out as
            // silence, never as what the ring carried a round earlier or what new buffers hold.
            // The recording is read once the stream's end handshake reached the Sink.
            EXPECT_TRUE(waitFor([&] {
                return harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["dsiconnect"].asInt() >= 1;
            })) << "the stream did not end";
            uint32_t gaps = 0, underruns = 0;
            const std::vector<uint8_t> wire =
                SYNCTEST::wireBytes(SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps));
            size_t end = 0;
            EXPECT_EQ(SYNCTEST::checkWire(wire, host.hostStream(9), 2 * 256 * 4, 0, underruns, &end), "");
            EXPECT_TRUE(std::all_of(wire.begin() + std::ptrdiff_t(end), wire.end(), [](uint8_t b) { return b == 0; }))
                << "audio after the last half the host wrote";
        }
        if (c.timeInfoPace) {
            // The driver's clock keeps the pace of the host's buffer, also after a new rate, and
            // the time info it hands over tells the rate of that pace.
            for (double rate : {48000.0, 96000.0}) {
                SCOPED_TRACE(rate);
                if (rate != 48000.0) {
                    EXPECT_EQ(host.driver->setSampleRate(rate), ASE_OK);
                }
                expectPace(host, rate, bufferSize);
            }
            // The sample position (checked at every call) and the system time go on across the
            // move from the stream to the driver's clock, rising.
            const size_t count = size_t(host.callbacks.load());
            int64_t longestStepNs = 0;
            for (size_t i = 1; i < count; ++i) {
                const int64_t step = host.timeInfoSystemNs[i] - host.timeInfoSystemNs[i - 1];
                ASSERT_GE(step, 0) << "callback " << i;
                longestStepNs = std::max(longestStepNs, step);
            }
            EXPECT_GT(host.timeInfoSystemNs[count - 1], host.timeInfoSystemNs[0]);
            EXPECT_LT(longestStepNs, 400000000) << "the time stood still";
        }
        if (!hostStopsInside) {
            bool switched = false;
            double stopMs = 0;
            EXPECT_EQ(host.stopAfterNextSwitch(switchWaitMs, switched, stopMs), ASE_OK);
            EXPECT_TRUE(switched) << "no buffer switch before the host's stop";
            EXPECT_LT(stopMs, c.stopBoundMs);
        }
        if (c.heldAnswer) {
            EXPECT_GE(harness.command("{\"cmd\":\"sendheld\"")["sent"].asInt(), 1) << "no connect answer waits";
            Sleep(500); // it must start nothing
        }
        EXPECT_EQ(host.resetRequests.load(), c.resets);
        EXPECT_EQ(host.resetQueries.load(), c.resets);
        // The log goes by datagram and may lose a line on a loaded machine: never more than asked.
        const std::vector<std::string> lines = log.lines(300);
        for (const std::string& line : logLinesStartingWith(lines, "reset request: ")) resetLines.push_back(line);
        EXPECT_LE(logLinesStartingWith(lines, "reset request: ").size(), c.resets);

        // The host starts over and plays bit-exact.
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k)));
        if (buffersGoInside) {
            ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
        }
        EXPECT_EQ(host.driver->setSampleRate(48000), ASE_OK);
        host.callbacks = 0;
        play(host);
        expectRecorded(host, Wire::copy);
        EXPECT_EQ(host.resetRequests.load(), c.resets);
    }
    // Each reset request is logged with its cause.
    EXPECT_FALSE(resetLines.empty());
    for (const std::string& line : resetLines) EXPECT_GT(line.size(), std::string("reset request: ").size()) << line;
}

// Hosts answer a reset request in three ways: a flag for their main thread; stop, dispose and
// release inside the answer; or an answer that waits, without a limit of its own, for the main
// thread, which stops, disposes and releases. In each the driver's calls return at once, no
// callback comes after disposeBuffers returned, the library stays loaded while the request's
// thread is still in the host, and the host's next driver plays bit-exact.
TEST_F(DriverStreamTest, EveryWayOfAnsweringAResetLetsTheHostStartOver)
{
    using HOSTTEST::ResetAnswer;
    const struct {
        const char* name;
        ResetAnswer answer;
    } cases[] = {
        {"a flag for the main thread", ResetAnswer::flagForMain},
        {"stop, dispose and release inside the answer", ResetAnswer::releaseInside},
        {"an answer that waits for the main thread", ResetAnswer::waitForMain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
        TestHost host;
        host.resetAnswer = c.answer;
        host.driverModule = dllName;
        ASSERT_EQ(host.create(), "");
        ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
        ASSERT_EQ(host.driver->start(), ASE_OK);
        ASSERT_TRUE(host.waitForCallbacks(8, 20000));
        // The Sink ends the stream.
        EXPECT_TRUE(harness.command("{\"cmd\":\"streamsend\",\"target\":\"S\",\"type\":13,\"flags\":1")["ok"].boolean);

        ASSERT_TRUE(host.resetByMain(eventBudgetMs)) << "a reset call did not return";
        EXPECT_LT(host.slowestResetCallMs, 1000.0);
        if (c.answer != ResetAnswer::flagForMain) {
            EXPECT_EQ(host.unloadWhileAnswering, S_FALSE) << "the request's thread is in the host";
        }
        bool unloadable = false;
        waitFor([&] { return unloadable = host.canUnloadNow() == S_OK; });
        EXPECT_TRUE(unloadable) << "the request's thread did not leave the library";
        EXPECT_EQ(host.resetRequests.load(), 1u);
        EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;

        // The host creates the driver again and plays.
        host.resetAnswer = ResetAnswer::count;
        ASSERT_EQ(host.create(), "");
        ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
        play(host);
        expectRecorded(host, Wire::copy);
    }
}

// Settings that the control panel saves while the host is stopped, or from inside its buffer
// switch: the host hears once of what changes for it, and the buffers it holds are described as
// they were made until it disposes of them.
TEST_F(DriverStreamTest, TheControlPanelTellsTheHostOfWhatItChanges)
{
    struct View {
        long type = 0, formatType = 0, output = 0, channels = 0;
        ASIOError lastChannel = ASE_OK;  // getChannelInfo of the last channel
        long sizes[4] = {};
        bool operator==(const View& o) const
        {
            return type == o.type && formatType == o.formatType && output == o.output && channels == o.channels &&
                   lastChannel == o.lastChannel && std::equal(sizes, sizes + 4, o.sizes);
        }
    };
    auto viewOf = [](IASIO* d) {
        View v;
        ASIOChannelInfo info{};
        d->getChannelInfo(&info);
        v.type = info.type;
        long inputs = 0;
        d->getChannels(&inputs, &v.channels);
        ASIOChannelInfo last{};
        last.channel = v.channels - 1;
        v.lastChannel = d->getChannelInfo(&last);
        ASIOIoFormat format{};
        d->future(kAsioGetIoFormat, &format);
        v.formatType = format.formatType;
        long input = 0;
        d->getLatencies(&input, &v.output);
        d->getBufferSize(&v.sizes[0], &v.sizes[1], &v.sizes[2], &v.sizes[3]);
        return v;
    };
    struct Case {
        const char* name;
        bool dsd;           // the host's buffers are for DSD
        const char* saved;  // what the control panel saves
        enum { stopped, streaming, insideSwitch } where;  // when the host opens the control panel
        uint64_t resets;
        long newType;       // the sample type of the buffers made after the change
        // The Sink's channels from the re-initialisation on, and the buffers made then.
        uint64_t sinkChannels = ch2;
        std::vector<long> channelsAfter = {0, 1};
    };
    const Case cases[] = {
        {"another sample type while stopped", false, "PCMRequest=16\r\n", Case::stopped, 1, 16},
        {"other buffer sizes while stopped", false, "ASIOBufferSize=128\r\n", Case::stopped, 1, 18},
        {"DSD buffers and a new init while stopped", true, "StartDelay=20000\r\n", Case::stopped, 1, 18},
        {"nothing the host sees while stopped", false, "StartDelay=20000\r\n", Case::stopped, 0, 18},
        // The host stops at once, before the request could go: it is told all the same.
        {"another sample type while streaming", false, "PCMRequest=16\r\n", Case::streaming, 1, 16},
        {"another sample type from inside the buffer switch", false, "PCMRequest=16\r\n", Case::insideSwitch, 1, 16},
        // The Sink has one channel fewer at the new init: the buffers keep their two.
        {"fewer channels of the Sink while stopped", false, "StartDelay=20000\r\n", Case::stopped, 1, 18, ch1, {0}},
    };
    // A case whose reset request came before the host's call from inside the buffer switch had
    // left its wrapper is tried again, afresh: that call may have just come back from the driver
    // (see resetsBesideCall). One budget serves every case.
    const TAVRO_TEST::TryBudget tries;
    size_t next = 0;
    while (next < sizeof cases / sizeof cases[0]) {
        const Case& c = cases[next];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm16 | pcm32 | r48k, 0, msbBig | ch2 | dsd64)));
        settings("DSDMSB=enable\r\n");
        controlPanelSaves(std::string("DSDMSB=enable\r\n") + c.saved);
        TestHost host;
        ASSERT_EQ(host.create(), "");
        StreamPlan plan = c.dsd ? planOf({0, 1}, 2822400, 0, false, true) : planOf({0, 1}, 48000, 256);
        ASIOError insideResult = ASE_NotPresent;
        if (c.where == Case::insideSwitch) {
            plan.insideSwitchAt = 6;
            plan.insideSwitch = [&insideResult](IASIO* d) { insideResult = d->controlPanel(); };
        }
        ASSERT_EQ(host.prepare(plan), "");
        const long madeType = host.sampleType();
        const View before = viewOf(host.driver);
        log.lines(50);
        if (c.sinkChannels != ch2) {
            ASSERT_TRUE(harness.configure(scenario(c.sinkChannels | pcm16 | pcm32 | r48k, 0, msbBig | ch2 | dsd64)));
        }

        if (c.where == Case::streaming) {
            ASSERT_EQ(host.driver->start(), ASE_OK);
            ASSERT_TRUE(host.waitForCallbacks(8, 20000));
            EXPECT_EQ(host.driver->controlPanel(), ASIOTrue);
            EXPECT_EQ(host.driver->stop(), ASE_OK);
        } else if (c.where == Case::insideSwitch) {
            ASSERT_EQ(host.driver->start(), ASE_OK);
            ASSERT_TRUE(host.waitForCallbacks(8, 20000));
            EXPECT_EQ(insideResult, ASIOTrue);
            // The new init opened the stream's socket again only after the stream's worker had
            // ended.
            const std::vector<std::string> lines = log.lines(300);
            const auto workerEnd = std::find(lines.begin(), lines.end(), "wth end");
            const auto init = std::find_if(lines.begin(), lines.end(),
                                           [](const std::string& l) { return l.rfind("init ProductID=", 0) == 0; });
            ASSERT_NE(workerEnd, lines.end());
            ASSERT_NE(init, lines.end());
            EXPECT_LT(workerEnd - lines.begin(), init - lines.begin()) << "init while the worker still ran";
            EXPECT_TRUE(host.waitForCallbacks(host.callbacks.load() + 4, eventBudgetMs)) << "the host's clock stopped";
            EXPECT_EQ(host.driver->stop(), ASE_OK);
        } else {
            EXPECT_EQ(host.driver->controlPanel(), ASIOTrue);
        }
        if (c.resets != 0) {
            waitFor([&] { return host.resetRequests.load() >= c.resets; });
        }
        Sleep(200);
        if (host.resetsBesideCall.load() != 0 &&
            tries.another(std::string(c.name) + ": a reset request before the host's call had left"))
            continue;
        EXPECT_EQ(host.resetsBesideCall.load(), 0u) << "a reset request inside the host's call, on every try";
        EXPECT_EQ(host.resetRequests.load(), c.resets);
        EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;

        // Until the buffers go, they are described as they were made.
        EXPECT_EQ(viewOf(host.driver), before);
        if (!c.dsd && madeType != c.newType) {
            EXPECT_EQ(host.driver->start(), ASE_NotPresent) << "buffers for another sample type";
        }

        // The host makes its buffers anew, in what init chose (PCM), and plays them.
        ASSERT_EQ(host.dispose(), ASE_OK);
        ASIOIoFormat format{};
        ASSERT_EQ(host.driver->future(kAsioGetIoFormat, &format), ASE_SUCCESS);
        EXPECT_EQ(format.formatType, kASIOPCMFormat);
        EXPECT_EQ(viewOf(host.driver).channels, long(c.channelsAfter.size()));
        ASSERT_EQ(host.prepare(planOf(c.channelsAfter, 48000)), "");
        EXPECT_EQ(host.sampleType(), c.newType) << "made for " << madeType;
        play(host);
        expectRecorded(host, Wire::copy);
        ++next;
    }
}

// setSampleRate refuses what canSampleRate refuses, and then changes nothing: not the rate, not
// the time info that the host is handed, not the pace of its buffer switch, and it calls nothing
// of the host. A rate that the Sink carries is taken as before.
TEST_F(DriverStreamTest, SetSampleRateRefusesARateThatTheSinkCannotCarry)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k | r96k)));  // PCM only
    TestHost host;
    ASSERT_EQ(host.create(), "");
    const long bufferSize = 1024;
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, bufferSize, true)), "");
    ASSERT_EQ(host.driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(8, 20000));
    const struct {
        const char* name;
        double rate;
        ASIOError result;
    } cases[] = {
        {"a rate of no format", 1, ASE_NoClock},
        {"a DSD rate in PCM mode, with a Sink of PCM only", 2822400, ASE_NoClock},
        {"a rate that the Sink offers", 96000, ASE_OK},
    };
    double rate = 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t rateCalls = host.rateChangeCalls.load();
        const uint64_t reports = host.changeReports.load();
        EXPECT_EQ(host.driver->canSampleRate(c.rate), c.result);
        EXPECT_EQ(host.driver->setSampleRate(c.rate), c.result);
        const uint64_t told = c.result == ASE_OK ? 1 : 0;
        if (told) rate = c.rate;
        ASIOSampleRate now = 0;
        EXPECT_EQ(host.driver->getSampleRate(&now), ASE_OK);
        EXPECT_EQ(now, rate);
        // A refused rate leaves the stream running at its pace (a stream paced by the Sink, wider
        // under load than the driver's own clock, which a new rate leaves the host with). A
        // refused rate taken would have ended the stream for a clock of next to no calls, or of
        // thousands a second.
        expectPace(host, rate, bufferSize, told ? 0.1 : 0.35);
        EXPECT_EQ(host.resetRequests.load(), told);
        EXPECT_EQ(host.rateChangeCalls.load() - rateCalls, told);
        EXPECT_EQ(host.changeReports.load() - reports, told);
    }
    EXPECT_EQ(host.driver->stop(), ASE_OK);
    EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
}

// A host that releases the driver from inside its buffer switch: its process goes on, it is
// called no more, and the driver's end, made on a thread of its own, leaves the library once
// done.
TEST_F(DriverStreamTest, TheLastReleaseFromInsideTheBufferSwitchEndsTheDriverElsewhere)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
    TestHost host;
    host.driverModule = dllName;
    ASSERT_EQ(host.create(), "");
    StreamPlan plan = planOf({0, 1}, 48000, 256);
    plan.insideSwitchAt = 10;
    plan.insideSwitch = [&host](IASIO* d) {
        d->Release();
        host.released();
    };
    ASSERT_EQ(host.prepare(plan), "");
    IASIO* const driver = host.driver;
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(11, 20000));
    EXPECT_LT(host.insideSwitchMs, 200.0);
    bool unloadable = false;
    waitFor([&] { return unloadable = host.canUnloadNow() == S_OK; });
    EXPECT_TRUE(unloadable) << "the driver's end did not leave the library";
    const uint64_t after = host.callbacks.load();
    Sleep(100);
    EXPECT_EQ(host.callbacks.load(), after) << "the host is called after its release";
    EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;

    // The host creates the driver again and plays.
    ASSERT_EQ(host.create(), "");
    ASSERT_EQ(host.prepare(planOf({0, 1}, 48000, 256)), "");
    play(host);
    expectRecorded(host, Wire::copy);
}

// What became of one run of a host program: ExitHost (tests/asio_driver/ExitHost.cpp),
// LoaderLockHost (tests/asio_driver/LoaderLockHost.cpp) or StopThreadHost
// (tests/asio_driver/StopThreadHost.cpp).
struct ExitHostRun {
    bool exited = false;   // it came to its exit(0)
    bool ended = false;    // and ended, within a minute of it
    DWORD endMs = 0;       // how long its end took from there
    bool unloaded = true;  // FreeLibrary of its host library returned, within a minute (rows that unload)
    DWORD unloadMs = 0;    // how long FreeLibrary took

    // The host's end (or its FreeLibrary) went well but took longer than 10 s. One that waits
    // for nothing of the driver's takes well under a second on a machine with time for it; one
    // that waits for a thread which will not come back never ends; one that waits long, but
    // bounded, is late every time. A busy machine can stretch a sound end that far too (an
    // emulated 32-bit program's most: once 10 s and more, with two suites beside it), so the
    // tests of the host's end try a slow one again, and hold the 10 s on the last try.
    static constexpr DWORD promptMs = 10000;
    bool slow() const
    {
        return exited && ended && unloaded && code == 0 && (endMs > promptMs || unloadMs > promptMs);
    }
    DWORD code = 0;
};

// The start of the names of the events that the test and the host program `program` share for
// `row`.
std::string hostProgramEvents(const std::string& program, const std::string& row)
{
    return "Local\\torvanell-" + program + "-" + std::to_string(GetCurrentProcessId()) + "-" + row + "-";
}

// Runs the host program `program` with `row`; `whilePlaying` runs once its host's buffer switch
// runs, `whileReleased` (when given) once it has released its driver, before it goes on.
ExitHostRun runHostProgram(const std::string& program, const std::string& row,
                           const std::function<void()>& whilePlaying = {},
                           const std::function<void()>& whileReleased = {})
{
    std::string exitHost = builtDriverPath();
    exitHost.erase(exitHost.find_last_of('\\'));
    exitHost.erase(exitHost.find_last_of('\\') + 1);
    exitHost += "tests\\asio_driver\\" + program + ".exe";
    struct Handles {
        std::vector<HANDLE> all;
        HANDLE keep(HANDLE h)
        {
            all.push_back(h);
            return h;
        }
        ~Handles()
        {
            for (HANDLE h : all)
                if (h) CloseHandle(h);
        }
    } handles;
    ExitHostRun run;
    const std::string prefix = hostProgramEvents(program, row);
    auto event = [&](const char* name) { return handles.keep(CreateEventA(nullptr, TRUE, FALSE, (prefix + name).c_str())); };
    const HANDLE playing = event("playing");
    const HANDLE unloading = event("unloading");
    const HANDLE unloaded = event("unloaded");
    const HANDLE exiting = event("exiting");
    const HANDLE released = event("released");
    const HANDLE resume = event("resume");
    const HANDLE inside = event("inside");
    if (!playing || !unloading || !unloaded || !exiting || !released || !resume || !inside) {
        ADD_FAILURE() << "events";
        return run;
    }
    std::string command = "\"" + exitHost + "\" " + row + " " + prefix;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << command;
        return run;
    }
    handles.keep(process.hThread);
    const HANDLE child = handles.keep(process.hProcess);
    // An event of the host, or false when the process ended (or hung) before it.
    auto reached = [child](HANDLE e, DWORD ms) {
        const HANDLE both[2] = {e, child};
        return WaitForMultipleObjects(2, both, FALSE, ms) == WAIT_OBJECT_0;
    };
    run.exited = reached(playing, 60000);
    if (run.exited && whilePlaying) whilePlaying();
    if (run.exited && whileReleased) {
        run.exited = reached(released, 60000);
        if (run.exited) whileReleased();
        SetEvent(resume);
    }
    // A row that unloads its library says so before FreeLibrary (or exits first).
    const HANDLE unloadOrExit[3] = {unloading, exiting, child};
    if (run.exited && WaitForMultipleObjects(3, unloadOrExit, FALSE, 60000) == WAIT_OBJECT_0) {
        const ULONGLONG unloadAt = GetTickCount64();
        run.unloaded = reached(unloaded, 60000);
        run.unloadMs = static_cast<DWORD>(GetTickCount64() - unloadAt);
    }
    run.exited = run.exited && run.unloaded && reached(exiting, 60000);
    if (run.exited) {
        const ULONGLONG exitAt = GetTickCount64();
        run.ended = WaitForSingleObject(child, 60000) == WAIT_OBJECT_0;
        run.endMs = static_cast<DWORD>(GetTickCount64() - exitAt);
    }
    if (!run.ended && WaitForSingleObject(child, 0) != WAIT_OBJECT_0) {
        TerminateProcess(child, 99);
        WaitForSingleObject(child, 5000);
    }
    GetExitCodeProcess(child, &run.code);
    return run;
}

// Runs ExitHost's `row` on a Sink of 2 channels at 48 kHz, and again while its end went well but
// slowly (ExitHostRun::slow) and `budget` lasts: the run of the last try.
ExitHostRun runExitHostPromptly(TESTTARGET::TargetHarness& harness, const TAVRO_TEST::TryBudget& budget,
                                const std::string& row, const std::function<void()>& whilePlaying = {})
{
    for (;;) {
        if (!harness.configure(scenario(ch2 | pcm32 | r48k))) {
            ADD_FAILURE() << "the Sink was not configured";
            return ExitHostRun{};
        }
        const ExitHostRun run = runHostProgram("ExitHost", row, whilePlaying);
        if (!run.slow() || !budget.another("FreeLibrary took " + std::to_string(run.unloadMs) + " ms, the process's end " +
                                           std::to_string(run.endMs) + " ms"))
            return run;
    }
}

// The Sink's recording is that of the host program's own last stream: 24 halves of its signal, 2
// channels of 256 32-bit samples each, as ExitHostStream.h writes it.
void expectHostProgramStream(TESTTARGET::TargetHarness& harness)
{
    const std::vector<SYNCTEST::Recorded> all = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(all.empty());
    uint32_t gaps = 0;
    const std::vector<uint8_t> received = SYNCTEST::wireBytes(SYNCTEST::inSequence(all, gaps));
    EXPECT_EQ(gaps, 0u);
    const uint64_t blockBytes = 2 * 256 * 4;
    std::vector<uint8_t> expected(24 * blockBytes);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = HOSTTEST::exitHostSignal(i);
    uint32_t underruns = 0;
    EXPECT_EQ(SYNCTEST::checkWire(received, expected, blockBytes, 0, underruns), "");
}

// A host that exits with exit(0) and the stream still open: the process ends at once, whether a
// host library releases the driver at its DLL_PROCESS_DETACH (after Windows has ended every
// other thread of the process; the library loaded before the driver, so detached after it, or
// loaded after it, so detached first), the program releases it in exit() while its threads
// still live, or nothing releases it.
TEST_F(DriverStreamTest, AHostThatExitsWithTheStreamOpenEnds)
{
    const struct {
        const char* row;
        bool sinkEnds;  // the Sink ends the stream, and the host gets its reset request first
    } rows[] = {
        {"library", false},
        {"late-library", false},
        {"reset", true},
        {"program", false},
        {"never", false},
    };
    // One budget for every row: a process that never ends stops the test at once, so that a
    // driver that hangs there, or waits long at every end, fails well within the test's time.
    const TAVRO_TEST::TryBudget budget;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        const ExitHostRun run = runExitHostPromptly(harness, budget, r.row, [&] {
            if (!r.sinkEnds) return;
            EXPECT_TRUE(harness.command("{\"cmd\":\"streamsend\",\"target\":\"S\",\"type\":13,\"flags\":1")["ok"].boolean);
        });
        ASSERT_TRUE(run.exited) << "the host did not come to its exit(0); exit code " << run.code;
        ASSERT_TRUE(run.ended) << "the process did not end within a minute of exit(0)";
        EXPECT_LE(run.endMs, ExitHostRun::promptMs) << "the process's end took that long after exit(0)";
        EXPECT_EQ(run.code, 0u);
    }
}

// A host library whose ASIO client (its buffer switch and asioMessage included) is unloaded with
// FreeLibrary while it holds the driver: its static destructor stops, disposes of and releases
// the driver under the loader's lock, where no thread can end. FreeLibrary returns; nothing of
// the driver calls into the library once it is gone (a call there would end the process with a
// fault); the process goes on, and the driver, created again, plays bit-exact.
TEST_F(DriverStreamTest, AHostLibraryUnloadedWhileItHoldsTheDriverLetsTheProcessGoOn)
{
    const struct {
        const char* row;
        bool playsAgain;  // the program then plays a stream of its own
    } rows[] = {
        {"unload", true},           // while the stream plays
        {"unload-stopped", false},  // after the program stopped the stream itself
        {"exit-unload", false},     // by a static destructor of the program, in exit()
    };
    // One budget for every row, and a FreeLibrary or an end that never comes stops the test (as
    // in AHostThatExitsWithTheStreamOpenEnds).
    const TAVRO_TEST::TryBudget budget;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        const ExitHostRun run = runExitHostPromptly(harness, budget, r.row);
        ASSERT_TRUE(run.unloaded) << "FreeLibrary did not return within a minute";
        EXPECT_LE(run.unloadMs, ExitHostRun::promptMs) << "FreeLibrary took that long";
        EXPECT_TRUE(run.exited) << "the host did not come to its exit(0); exit code " << run.code;
        if (run.exited) {
            ASSERT_TRUE(run.ended) << "the process did not end within a minute of exit(0)";
            EXPECT_LE(run.endMs, ExitHostRun::promptMs) << "the process's end took that long after exit(0)";
        }
        EXPECT_EQ(run.code, 0u);
        if (r.playsAgain && run.exited) expectHostProgramStream(harness);
    }
}

// A host that holds the loader's lock itself around stop, disposeBuffers and Release (as a
// library's DllMain would, with its code still in memory) while the driver's call into it is held
// there: its buffer switch for longer than the driver waits in one call, or its answer to a reset
// request. stop returns within its bound; the call that must see the host free of the driver
// waits for the held call again, each within its own bound; nothing reaches the host after the
// call that ends its callbacks, nor goes to the Sink of what it wrote as it came back late; the
// driver's end leaves its library once the lock is free, and a new driver plays bit-exact.
TEST_F(DriverStreamTest, CallsUnderTheLoaderLockWaitForTheHostOnlyWithinTheirBounds)
{
    const struct {
        const char* row;
        bool sinkEnds;  // the Sink ends the stream, for the reset request the host holds
    } rows[] = {
        {"stall", false},
        {"long-stall", false},
        {"reset-dispose", true},
        {"reset-release", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
        const ExitHostRun run = runHostProgram(
            "LoaderLockHost", r.row,
            [&] {
                if (!r.sinkEnds) return;
                EXPECT_TRUE(harness.command("{\"cmd\":\"streamsend\",\"target\":\"S\",\"type\":13,\"flags\":1")["ok"].boolean);
            },
            [&] {
                // What the host wrote into its buffers as its held buffer switch came back
                // (0xA5 in every byte, which the signal never repeats) is not on the wire.
                const std::vector<uint8_t> wire = SYNCTEST::wireBytes(SYNCTEST::readRecording(harness));
                const std::vector<uint8_t> late(16, 0xA5);
                EXPECT_EQ(std::search(wire.begin(), wire.end(), late.begin(), late.end()), wire.end())
                    << "the host's late half reached the Sink";
            });
        EXPECT_TRUE(run.exited) << "the host did not come to its end; exit code " << run.code
                                << " (see LoaderLockHost.cpp)";
        EXPECT_TRUE(run.ended) << "the process did not end within a minute";
        EXPECT_EQ(run.code, 0u);
        if (run.exited) expectHostProgramStream(harness);
    }
}

// A host that ends a stream as a widely used host library does once its callback asked to drain:
// a thread of its own marks the stream stopped and calls stop, while its main thread, on that
// mark, disposes of the buffers, releases the driver and frees its library. The stop thread is
// held inside stop (the Sink ignores the end handshake, so that the stream's end lasts, and the
// host suspends the thread once the test has seen the handshake's first request). disposeBuffers
// and Release, or Release alone, wait until stop has returned, and the process lives on after the
// library is freed.
TEST_F(DriverStreamTest, AStopOnOneHostThreadAndTheEndOnAnotherTakeTurns)
{
    for (const char* row : {"held", "held-release"}) {
        SCOPED_TRACE(row);
        TAVRO_TEST::TryBudget budget;
        for (;;) {
            ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k, 0, 0, "{}", "{\"end\":\"ignore\"}")));
            const ExitHostRun run = runHostProgram("StopThreadHost", row, [&] {
                const bool handshake = waitFor([&] {
                    return harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["dsiconnect"].asInt() != 0;
                });
                EXPECT_TRUE(handshake) << "the stream's end handshake did not reach the Sink";
                if (handshake) HOSTTEST::setHostEvent(hostProgramEvents("StopThreadHost", row) + "inside");
            });
            // A busy machine kept the host from holding its stop thread before the stream had ended.
            if (run.code == 21 && budget.another("the stop thread had left stop before it was held")) continue;
            EXPECT_TRUE(run.exited) << "the host did not come to its end; exit code " << run.code
                                    << " (see StopThreadHost.cpp)";
            EXPECT_TRUE(run.ended) << "the process did not end within a minute";
            EXPECT_EQ(run.code, 0u);
            break;
        }
    }
}

// A host whose buffer switch calls the driver while another of its threads is inside stop, which
// waits for that very switch to return: the calls go in meanwhile (a query, a second stop), those
// that wait for no turn answer as ever, and the host's stop returns once the switch has; nothing
// is called after it.
TEST_F(DriverStreamTest, CallsFromInsideTheBufferSwitchGoInWhileStopWaitsForIt)
{
    ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
    TestHost host;
    ASSERT_EQ(host.create(), "");
    std::atomic<bool> stopCalled{false};
    std::atomic<bool> stopSeen{false};
    ASIOError answers[4] = {};
    long outputs = 0;
    StreamPlan plan = planOf({0, 1}, 48000, 256);
    plan.insideSwitchAt = 10;
    plan.insideSwitch = [&](IASIO* d) {
        // The host's other thread is inside stop once the stream's end has reached the Sink (the
        // stream ends while this switch is held, from what the ring holds).
        waitFor([&] { return stopCalled.load(); });
        stopSeen = waitFor([&] {
            return harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["dsiconnect"].asInt() != 0;
        });
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        long inputs = 0;
        answers[0] = d->getSamplePosition(&position, &stamp);
        answers[1] = d->outputReady();
        answers[2] = d->getChannels(&inputs, &outputs);
        answers[3] = d->stop();
    };
    ASSERT_EQ(host.prepare(plan), "");
    IASIO* const driver = host.driver;
    driver->AddRef();
    ASSERT_EQ(driver->start(), ASE_OK);
    // The switch that calls is inside the host once it has been counted.
    ASSERT_TRUE(host.waitForCallbacks(11, eventBudgetMs));
    stopCalled = true;
    EXPECT_EQ(onAnotherThread([driver] { return driver->stop(); },
                              "the host's stop and its calls from inside the buffer switch wait for each other"),
              ASE_OK);
    EXPECT_TRUE(stopSeen.load()) << "the stream's end did not reach the Sink";
    EXPECT_EQ(answers[0], ASE_OK);
    EXPECT_EQ(answers[1], ASE_NotPresent);
    EXPECT_EQ(answers[2], ASE_OK);
    EXPECT_EQ(outputs, 2);
    EXPECT_EQ(answers[3], ASE_OK);
    const uint64_t after = host.callbacks.load();
    Sleep(30);
    EXPECT_EQ(host.callbacks.load(), after) << "the host is called after stop";
    EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
    driver->Release();
}

// A host that closes its device under its own engine lock:
// its buffer switch asks a "started" flag and then takes the lock, and a switch that asked just
// before the close took the lock waits there while the driver's stop waits for it (see
// EngineLockHost.cpp). Whether the close holds the lock itself or a user interface holds it and
// asks getChannels meanwhile: stop and disposeBuffers return within their bounds (and
// getChannels at once), no buffer switch begins after stop, the waiting switch comes back to its
// buffers once the lock is free, a new driver object plays bit-exact, and the process lives on
// after the library is freed. A start under the lock is refused while that switch is inside the
// host, and plays once it has come back.
TEST_F(DriverStreamTest, ACloseUnderTheHostsEngineLockEndsWithinItsBounds)
{
    for (const std::string row : {"close", "ui-close", "restart"}) {
        SCOPED_TRACE(row);
        const TAVRO_TEST::TryBudget budget;
        for (;;) {
            ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r48k)));
            log.lines(0);
            const ExitHostRun run = runHostProgram("EngineLockHost", row, [&] {
                if (row != "ui-close") return;
                // What the driver logged so far goes (prepare may have stopped and released a driver
                // that it made anew); then the host goes on, and its main thread's stop has its turn
                // once the driver has logged it.
                log.lines(0);
                HOSTTEST::setHostEvent(hostProgramEvents("EngineLockHost", row) + "resume");
                bool stopping = false;
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(eventBudgetMs);
                while (!stopping && std::chrono::steady_clock::now() < end) {
                    const std::vector<std::string> lines = log.lines(20);
                    stopping = std::find(lines.begin(), lines.end(), "stop") != lines.end();
                }
                EXPECT_TRUE(stopping) << "the driver did not log the host's stop";
                if (stopping) HOSTTEST::setHostEvent(hostProgramEvents("EngineLockHost", row) + "inside");
            });
            // 20: only a bound was missed; 21: the row did not come about (see EngineLockHost.cpp).
            if ((run.code == 20 || run.code == 21) &&
                budget.another(row + ": " + (run.code == 20 ? "a bound was missed" : "stop returned before getChannels")))
                continue;
            // What went wrong, the host has said on stderr.
            EXPECT_EQ(run.code, 0u) << "the host failed (see the exit codes in EngineLockHost.cpp)";
            EXPECT_TRUE(run.exited) << "the host did not come to its end";
            if (run.exited) {
                EXPECT_TRUE(run.ended) << "the process did not end within a minute";
                expectHostProgramStream(harness);
            }
            break;
        }
    }
}

// Questions while another host thread's operation waits for the Sink, whose answer to the
// stream's end handshake comes 1.5 s late: asked by another host thread during the main thread's
// stop, and from inside the buffer switch during another host thread's setSampleRate (which ends
// the stream). Each answers at once, long before the operation returns.
TEST_F(DriverStreamTest, QuestionsAnswerWhileAnotherHostThreadWaitsForTheSinksEnd)
{
    using Question = std::function<ASIOError(IASIO*, long&)>;
    const std::pair<const char*, Question> questions[] = {
        {"getChannels", [](IASIO* d, long& outputs) { long inputs = 0; return d->getChannels(&inputs, &outputs); }},
        {"getLatencies", [](IASIO* d, long&) { long in = 0, out = 0; return d->getLatencies(&in, &out); }},
        {"getBufferSize",
         [](IASIO* d, long&) { long a = 0, b = 0, c = 0, g = 0; return d->getBufferSize(&a, &b, &c, &g); }},
        {"canSampleRate", [](IASIO* d, long&) { return d->canSampleRate(48000); }},
        {"getSampleRate", [](IASIO* d, long&) { ASIOSampleRate rate = 0; return d->getSampleRate(&rate); }},
        {"getClockSources",
         [](IASIO* d, long&) { ASIOClockSource clocks[4] = {}; long n = 4; return d->getClockSources(clocks, &n); }},
        {"getChannelInfo", [](IASIO* d, long&) { ASIOChannelInfo info{}; return d->getChannelInfo(&info); }},
        {"getDriverName", [](IASIO* d, long&) { char name[32] = {}; d->getDriverName(name); return ASIOError(ASE_OK); }},
        {"getErrorMessage",
         [](IASIO* d, long&) { char text[124] = {}; d->getErrorMessage(text); return ASIOError(ASE_OK); }},
        {"future(kAsioCanTimeInfo)",
         [](IASIO* d, long&) { return d->future(kAsioCanTimeInfo, nullptr) == ASE_SUCCESS ? ASIOError(ASE_OK) : ASIOError(ASE_NotPresent); }},
        {"future(kAsioGetIoFormat)",
         [](IASIO* d, long&) {
             ASIOIoFormat format{};
             return d->future(kAsioGetIoFormat, &format) == ASE_SUCCESS ? ASIOError(ASE_OK) : ASIOError(ASE_NotPresent);
         }},
    };
    constexpr size_t questionCount = sizeof questions / sizeof questions[0];
    // At once: within milliseconds where the machine has time for it.
    constexpr double questionLimitMs = 300;
    const struct {
        const char* name;
        bool fromSwitch;  // asked from inside the buffer switch while another thread's setSampleRate ends the stream
    } rows[] = {
        {"another host thread, during stop", false},
        {"the buffer switch, during another host thread's setSampleRate", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const TAVRO_TEST::TryBudget budget;
        for (;;) {
            ASSERT_TRUE(harness.configure(scenario(ch2 | pcm32 | r44k | r48k, 0, 0, "{}", "{\"endDelayMs\":1500}")));
            TestHost host;
            ASSERT_EQ(host.create(), "");
            // What each question returned, how long it took, and whether the operation had
            // returned when it was asked and when it answered.
            struct Answer {
                ASIOError result = ASE_NotPresent;
                double ms = 0;
                bool askedAfter = false, answeredAfter = false;
            } answers[questionCount];
            long outputs = 0;
            std::atomic<bool> operationReturned{false};
            std::atomic<bool> armed{false}, asked{false};
            auto ask = [&](IASIO* d) {
                for (size_t i = 0; i < questionCount; ++i) {
                    Answer& a = answers[i];
                    a.askedAfter = operationReturned.load();
                    const auto begin = std::chrono::steady_clock::now();
                    a.result = questions[i].second(d, outputs);
                    a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
                    a.answeredAfter = operationReturned.load();
                }
                asked = true;
            };
            StreamPlan plan = planOf({0, 1}, 48000, 256);
            if (r.fromSwitch) {
                const HOSTTEST::HalfWriter signal = plan.writer;
                plan.writer = [&, signal](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes,
                                          uint64_t callback) {
                    signal(halves, channels, units, unitBytes, callback);
                    if (armed.exchange(false)) ask(host.driver);
                };
            }
            ASSERT_EQ(host.prepare(plan), "");
            IASIO* const driver = host.driver;
            ASSERT_EQ(driver->start(), ASE_OK);
            ASSERT_TRUE(host.waitForCallbacks(8, eventBudgetMs));
            std::atomic<ASIOError> operation{ASE_NotPresent};
            std::thread other([&] {
                operation = r.fromSwitch ? driver->setSampleRate(44100) : driver->stop();
                operationReturned = true;
            });
            // The operation waits for the Sink once its end handshake has reached it.
            const bool ending = waitFor([&] {
                return harness.command("{\"cmd\":\"stream\",\"target\":\"S\"")["dsiconnect"].asInt() != 0;
            });
            if (ending && r.fromSwitch) {
                armed = true;
                waitFor([&] { return asked.load() || operationReturned.load(); });
                // A switch that took the questions asks them all.
                if (!armed.exchange(false)) waitFor([&] { return asked.load(); }, 60000);
            } else if (ending) {
                ask(driver);
            }
            if (!waitFor([&] { return operationReturned.load(); }, 60000)) {
                std::fprintf(stderr, "FAILED: %s did not return within a minute\n", r.fromSwitch ? "setSampleRate" : "stop");
                std::fflush(nullptr);
                std::_Exit(1);
            }
            other.join();
            if (r.fromSwitch) {
                EXPECT_EQ(driver->stop(), ASE_OK);
            }
            ASSERT_TRUE(ending) << "the stream's end handshake did not reach the Sink";
            EXPECT_EQ(operation.load(), ASE_OK);
            EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
            // The row came about once the first question was asked before the operation returned.
            const std::string operationName = r.fromSwitch ? "setSampleRate" : "stop";
            if (!asked.load() || answers[0].askedAfter) {
                if (budget.another(operationName + " returned before the first question was asked")) continue;
                FAIL() << operationName << " always returned before the first question was asked";
            }
            std::string late;
            for (size_t i = 0; i < questionCount && late.empty(); ++i) {
                const Answer& a = answers[i];
                if (a.answeredAfter && !a.askedAfter)
                    late = std::string(questions[i].first) + " waited for " + operationName + ": it answered after " +
                           std::to_string(int(a.ms)) + " ms, once " + operationName + " had returned";
                else if (a.ms > questionLimitMs)
                    late = std::string(questions[i].first) + " took " + std::to_string(int(a.ms)) + " ms";
            }
            for (size_t i = 0; i < questionCount; ++i) EXPECT_EQ(answers[i].result, ASE_OK) << questions[i].first;
            EXPECT_EQ(outputs, 2);
            if (!late.empty() && !HasFailure() && budget.another(late)) continue;
            EXPECT_EQ(late, "");
            break;
        }
    }
}
