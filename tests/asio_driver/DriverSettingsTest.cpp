// The settings keys: each key's rule and default, the CPULOW section switch, debug.inf and the
// log threshold, and files that are malformed, oversized or binary.
#include "asio_driver/DriverSettings.h"

#include "tavro/src/Log.h"
#include "tests/asio_driver/LogLines.h"
#include "tests/asio_driver/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using DRIVER_TEST::logged;
using DRIVER_TEST::writeText;
using TAVRO::Endpoint6;

namespace {

// Parses an IPv6 address and sets the port; a parse failure is recorded with the text.
Endpoint6 address(const char* text, uint16_t port = 0)
{
    Endpoint6 e;
    EXPECT_TRUE(TAVRO::parseIPv6(e.address(), text)) << text;
    e.setPort(port);
    return e;
}

// Every member compared, so that a key that sets the wrong member is seen as well.
void expectSettings(const DriverSettings& a, const DriverSettings& e, const std::string& what)
{
    // Every failure below is reported under the name of the case.
    SCOPED_TRACE(what);
    EXPECT_EQ(a.CycleTime, e.CycleTime);
    EXPECT_EQ(a.Fragment, e.Fragment);
    EXPECT_EQ(a.Optimize, e.Optimize);
    EXPECT_EQ(a.FlexCycle, e.FlexCycle);
    EXPECT_EQ(a.fixfix, e.fixfix);
    EXPECT_EQ(a.fixAsio, e.fixAsio);
    EXPECT_EQ(a.ASIOBufferMulti, e.ASIOBufferMulti);
    EXPECT_EQ(a.TargetProfileLimitTime, e.TargetProfileLimitTime);
    EXPECT_EQ(a.Interface, e.Interface);
    // TargetAddress and FindIP are compared through operator== inside EXPECT_TRUE instead of
    // EXPECT_EQ.
    EXPECT_TRUE(a.TargetAddress == e.TargetAddress);
    EXPECT_EQ(a.TargetPO, e.TargetPO);
    EXPECT_EQ(a.DSDMSB, e.DSDMSB);
    EXPECT_EQ(a.StartDelay, e.StartDelay);
    EXPECT_TRUE(a.FindIP == e.FindIP) << a.FindIP.size() << " addresses";
    EXPECT_EQ(a.LatencyBuffer, e.LatencyBuffer);
    EXPECT_EQ(a.ASIOBufferSize, e.ASIOBufferSize);
    EXPECT_EQ(a.ASIOBufferSizeMin, e.ASIOBufferSizeMin);
    EXPECT_EQ(a.ASIOBufferSizeMax, e.ASIOBufferSizeMax);
    EXPECT_EQ(a.ASIOBufferSizePre, e.ASIOBufferSizePre);
    EXPECT_EQ(a.SyncBufferCount, e.SyncBufferCount);
    EXPECT_EQ(a.Phase, e.Phase);
    EXPECT_EQ(a.NopBreak, e.NopBreak);
    EXPECT_EQ(a.ThredMode, e.ThredMode);
    EXPECT_EQ(a.InfoCycle, e.InfoCycle);
    EXPECT_EQ(a.PCMRequest, e.PCMRequest);
    EXPECT_EQ(a.CovertS32, e.CovertS32);
}

// The keys of the settings file, in the order the loader reads them.
const char* const allKeys[] = {"DSDMSB", "PCMRequest", "StartDelay", "TargetAddress", "TargetPO", "FindIP",
                               "ASIOBufferSize", "ASIOBufferSizeMin", "ASIOBufferSizeMax", "ASIOBufferSizePre",
                               "SyncBufferCount", "CPULOW", "CycleTime", "TargetProfileLimitTime", "Fragment",
                               "ThredMode", "InfoCycle", "FlexCycle", "ASIOBufferMulti", "Interface",
                               "LatencyBuffer", "Phase", "NopBreak"};

// One settings text and the changes it should make to a default DriverSettings.
struct KeyCase {
    std::string text;
    std::function<void(DriverSettings&)> expect;  // applied to the defaults
};

// The core count the loader asks for, fixed at four so CPULOW results do not depend on the
// machine.
int32_t fourCores()
{
    return 4;
}

// Reset before each CPULOW case and counted by countedFourCores, to show when the loader asks for
// the core count.
int coreQueries = 0;
int32_t countedFourCores()
{
    ++coreQueries;
    return 4;
}

class DriverSettingsTest : public DRIVER_TEST::SettingsFolder {
protected:
    void SetUp() override
    {
        SettingsFolder::SetUp();
        // Settings file and debug.inf share this folder; debug.inf is looked for beside
        // setting.inf.
        folder = driverFolder("cfg");
        path = folder + "setting.inf";
    }
    void TearDown() override
    {
        // Resets the log and its threshold to -1, the value the debug cases start from, so a
        // threshold set in one test does not carry into the next.
        TAVRO::logDestroy();
        TAVRO::logLevel = -1;
        DRIVER_TEST::logLines().clear();
        SettingsFolder::TearDown();
    }
    // Writes text and loads it into fresh settings; the load must succeed.
    DriverSettings load(const std::string& text)
    {
        writeText(path, text);
        DriverSettings s;
        EXPECT_TRUE(loadDriverSettings(s, path, fourCores)) << text;
        return s;
    }

    std::string folder;
    std::string path;
};

TEST_F(DriverSettingsTest, EveryKeyFollowsItsRule)
{
    // A key empty or beyond its range keeps its default while text without leading digits reads as
    // 0; values above 65535 wrap, so 70000 gives 70000 - 65536 = 4464 and 65537 gives 1; CycleTime
    // clamps to INT_MAX; FindIP keeps the valid entries before the bad one; SyncBufferCount needs
    // at least 2, TargetProfileLimitTime more than 100; word values match letter case exactly.
    const std::vector<KeyCase> cases = {
        {"", [](DriverSettings&) {}},
        {"CycleTime=0", [](DriverSettings&) {}},
        {"CycleTime=-250", [](DriverSettings& e) { e.CycleTime = -250; }},
        {"CycleTime=99999999999", [](DriverSettings& e) { e.CycleTime = INT_MAX; }},
        {"InfoCycle=abc", [](DriverSettings& e) { e.InfoCycle = 0; }},
        {"InfoCycle=", [](DriverSettings&) {}},
        {"InfoCycle=-7", [](DriverSettings& e) { e.InfoCycle = -7; }},
        {"PCMRequest=CovertS32", [](DriverSettings& e) { e.CovertS32 = true; }},
        {"PCMRequest=24", [](DriverSettings& e) { e.PCMRequest = 24; }},
        {"PCMRequest=-1", [](DriverSettings&) {}},
        {"PCMRequest=covertS32", [](DriverSettings& e) { e.PCMRequest = 0; }},
        {"Fragment=Optimize", [](DriverSettings& e) { e.Optimize = true; }},
        {"Fragment=enable", [](DriverSettings& e) { e.Fragment = 0; }},
        {"Fragment=disable", [](DriverSettings& e) { e.Fragment = 1; }},
        {"Fragment=70000", [](DriverSettings& e) { e.Fragment = 4464; }},
        {"Fragment=-3", [](DriverSettings&) {}},
        {"FindIP=fe80::1;;fe80::2;bad; fe80::3",
         [](DriverSettings& e) { e.FindIP = {address("fe80::1"), address("fe80::2")}; }},
        {"FindIP=;;", [](DriverSettings&) {}},
        {"TargetAddress=fe80::10,19642", [](DriverSettings& e) { e.TargetAddress = address("fe80::10", 19642); }},
        {"TargetAddress=fe80::10", [](DriverSettings&) {}},
        {"TargetPO=65537", [](DriverSettings& e) { e.TargetPO = 1; }},
        {"TargetPO=-2", [](DriverSettings&) {}},
        {"DSDMSB=enable", [](DriverSettings& e) { e.DSDMSB = true; }},
        {"DSDMSB=Enable", [](DriverSettings&) {}},
        {"StartDelay=5000", [](DriverSettings& e) { e.StartDelay = 5000; }},
        {"StartDelay=-1", [](DriverSettings&) {}},
        {"ASIOBufferSize=256", [](DriverSettings& e) { e.ASIOBufferSize = 256; }},
        {"ASIOBufferSize=0", [](DriverSettings&) {}},
        {"ASIOBufferSizeMin=0", [](DriverSettings&) {}},
        {"ASIOBufferSizeMin=64", [](DriverSettings& e) { e.ASIOBufferSizeMin = 64; }},
        {"ASIOBufferSizeMax=-4", [](DriverSettings&) {}},
        {"ASIOBufferSizeMax=4096", [](DriverSettings& e) { e.ASIOBufferSizeMax = 4096; }},
        {"ASIOBufferSizePre=12abc", [](DriverSettings& e) { e.ASIOBufferSizePre = 12; }},
        {"SyncBufferCount=1", [](DriverSettings&) {}},
        {"SyncBufferCount=2", [](DriverSettings& e) { e.SyncBufferCount = 2; }},
        {"TargetProfileLimitTime=100", [](DriverSettings&) {}},
        {"TargetProfileLimitTime=101", [](DriverSettings& e) { e.TargetProfileLimitTime = 101; }},
        {"ThredMode=-1", [](DriverSettings&) {}},
        {"ThredMode=17", [](DriverSettings& e) { e.ThredMode = 17; }},
        {"FlexCycle=enable", [](DriverSettings& e) { e.FlexCycle = true; }},
        {"FlexCycle=fixfix", [](DriverSettings& e) { e.fixfix = true; }},
        {"FlexCycle=fixAsio", [](DriverSettings& e) { e.fixAsio = true; }},
        {"FlexCycle=Enable", [](DriverSettings&) {}},
        {"ASIOBufferMulti=enable", [](DriverSettings& e) { e.ASIOBufferMulti = true; }},
        {"Interface=70000", [](DriverSettings& e) { e.Interface = 4464; }},
        {"Interface=-1", [](DriverSettings&) {}},
        {"LatencyBuffer=300", [](DriverSettings& e) { e.LatencyBuffer = 300; }},
        {"LatencyBuffer=-300", [](DriverSettings&) {}},
        {"Phase=Invert", [](DriverSettings& e) { e.Phase = true; }},
        {"Phase=invert", [](DriverSettings&) {}},
        {"NopBreak=enable", [](DriverSettings&) {}},
        {"NopBreak=Enable", [](DriverSettings& e) { e.NopBreak = true; }},
        {"[other]\nCycleTime=5\nDSDMSB=enable", [](DriverSettings&) {}},
    };
    // Each case starts from defaults, so expectSettings also catches a key that sets a member it
    // should not.
    for (const KeyCase& c : cases) {
        DriverSettings expected;
        c.expect(expected);
        expectSettings(load(c.text), expected, c.text);
    }
}

TEST_F(DriverSettingsTest, AnEmptyValueCountsAsMissing)
{
    std::string text;
    // Every key present but empty must leave every default.
    for (const char* key : allKeys) text += std::string(key) + "=\r\n";
    expectSettings(load(text), DriverSettings(), "every key empty");
    // An empty CPULOW does not switch, so CycleTime comes from the top of the file and [LOW] is
    // not read.
    expectSettings(load("CPULOW=\r\nCycleTime=3\r\n[LOW]\r\nCycleTime=4"), [] {
        DriverSettings e;
        e.CycleTime = 3;
        return e;
    }(), "CPULOW empty");
}

TEST_F(DriverSettingsTest, EveryLoadStartsFromTheDefaults)
{
    DriverSettings s = load("CycleTime=5\nFindIP=fe80::1\nDSDMSB=enable");
    ASSERT_EQ(s.CycleTime, 5);
    // A second load into the same object without CycleTime returns it to its default, showing the
    // load does not keep earlier values.
    writeText(path, "Version=2");
    ASSERT_TRUE(loadDriverSettings(s, path, fourCores));
    expectSettings(s, DriverSettings(), "key removed");

    s.CycleTime = 5;
    // A missing file answers false and still resets everything.
    EXPECT_FALSE(loadDriverSettings(s, folder + "missing.inf", fourCores));
    expectSettings(s, DriverSettings(), "file missing");
}

TEST_F(DriverSettingsTest, CpuLowSwitchesTheLaterKeysToSectionLow)
{
    struct Case {
        int cpuLow;
        bool switched;
    };
    // DSDMSB and SyncBufferCount come before CPULOW in the loader's order, so they apply either
    // way; the later keys come from [LOW] only when switched.
    const std::string rest = "\nThredMode=5\nInfoCycle=7\nDSDMSB=enable\nSyncBufferCount=3\n[LOW]\nCycleTime=2000\n";
    // With four cores, CPULOW of 4 or 8 switches and 2 does not; 0 switches off the check without
    // asking for the core count.
    for (const Case& c : {Case{4, true}, Case{8, true}, Case{2, false}, Case{0, false}}) {
        writeText(path, "CPULOW=" + std::to_string(c.cpuLow) + rest);
        coreQueries = 0;
        DriverSettings s;
        ASSERT_TRUE(loadDriverSettings(s, path, countedFourCores));
        DriverSettings e;
        e.DSDMSB = true;
        e.SyncBufferCount = 3;
        if (c.switched) {
            e.CycleTime = 2000;
        } else {
            e.ThredMode = 5;
            e.InfoCycle = 7;
        }
        expectSettings(s, e, "CPULOW=" + std::to_string(c.cpuLow));
        // The core count is asked for once when CPULOW is nonzero, never when it is 0.
        EXPECT_EQ(coreQueries, c.cpuLow == 0 ? 0 : 1);
    }
    // Without a section LOW every later key takes its default.
    const DriverSettings s = load("CPULOW=4\nCycleTime=3000\nPhase=Invert");
    expectSettings(s, DriverSettings(), "no section LOW");
}

TEST_F(DriverSettingsTest, TheFactoryFileHoldsEveryKeyWithItsDefault)
{
    // The factory file is read from the source tree, located by the TORVANELL_SOURCE_DIR
    // environment variable.
    const char* source = std::getenv("TORVANELL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string text = DRIVER_TEST::readText(std::string(source) + "/asio_driver/setting_org.inf");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("Version="), std::string::npos);
    for (const char* key : allKeys) EXPECT_NE(text.find(std::string(key) + "="), std::string::npos) << key;
    // The factory file must load to exactly the defaults the loader uses without it.
    expectSettings(load(text), DriverSettings(), "setting_org.inf");
}

TEST_F(DriverSettingsTest, DebugInfBesideTheFileSetsTheLogThreshold)
{
    struct Case {
        const char* settings;
        const char* debug;  // null: no debug.inf
        int before;
        int after;
    };
    // enable sets threshold 6 and debug sets 7; debug.inf overrides the settings file, an unknown
    // word leaves the threshold, and a debug.inf without a Debug value leaves the threshold as it
    // was.
    const Case cases[] = {
        {"Debug=enable", nullptr, -1, 6},
        {"Debug=enable", "Debug=debug", -1, 7},
        {"Debug=debug", "Debug=Enable", -1, -1},  // debug.inf wins, and its word is not known
        {"", "Debug=Enable", -1, -1},
        {"", "Debug=", 6, 6},
        {"", "CycleTime=3", 7, 7},
    };
    // Collects log lines so each case can check which load messages appear at its threshold.
    TAVRO::logCreate(16, DRIVER_TEST::collectLogLine);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " / " + (c.debug ? c.debug : "no debug.inf"));
        TAVRO::logLevel = c.before;
        DRIVER_TEST::logLines().clear();
        writeText(path, c.settings);
        std::filesystem::remove(folder + "debug.inf");
        if (c.debug) writeText(folder + "debug.inf", c.debug);
        DriverSettings s;
        ASSERT_TRUE(loadDriverSettings(s, path, fourCores));
        EXPECT_EQ(TAVRO::logLevel.load(), c.after);
        // The plain load message is logged only when the threshold was already at least 7 before
        // loading; the LoadInf and debug.inf lines follow the threshold after loading.
        EXPECT_EQ(logged("load : " + path), c.before >= 7);
        EXPECT_EQ(logged("LoadInf : " + path), c.after >= 6);
        EXPECT_EQ(logged("load debug: " + folder + "debug.inf"), c.debug != nullptr && c.after >= 6);
    }
}

TEST_F(DriverSettingsTest, DebugInfValuesWinOverTheSettingsFile)
{
    // Both keys in the settings file, only CycleTime in debug.inf.
    writeText(path, "CycleTime=3000\nPhase=Invert");
    writeText(folder + "debug.inf", "CycleTime=4000");
    DriverSettings s;
    ASSERT_TRUE(loadDriverSettings(s, path, fourCores));
    EXPECT_EQ(s.CycleTime, 4000);
    // A key that debug.inf does not name keeps its value from the settings file.
    EXPECT_TRUE(s.Phase);
}

TEST_F(DriverSettingsTest, MalformedOversizedAndBinaryFilesLeaveTheDefaults)
{
    const std::string values[] = {"\xff\xfe\x80 garbage", "=", std::string(100000, 'x'), "fe80::1,99999;::ffff:1.2",
                                  "[LOW]", "-", "--1"};
    // None of the values begins with digits: the number keys that take 0 read them as 0, every
    // other key keeps its default.
    DriverSettings expected;
    // The four number keys that read text without leading digits as 0; the others fall back to
    // their defaults.
    expected.InfoCycle = 0;
    expected.Fragment = 0;
    expected.ThredMode = 0;
    expected.PCMRequest = 0;
    for (const std::string& value : values) {
        std::string text;
        // Every key gets the same value, so one load checks the value against each key's rule.
        for (const char* key : allKeys) text += std::string(key) + "=" + value + "\r\n";
        const DriverSettings s = load(text);
        expectSettings(s, expected, value.substr(0, 20));
    }

    // A control byte makes the file unreadable: false, every setting at its default.
    for (const std::string& binary : {std::string("CycleTime=5\tx\n"), std::string("CycleTime=5\0\x01\x02", 14)}) {
        // A tab and a NUL followed by low bytes are both control bytes.
        writeText(path, binary);
        DriverSettings s;
        // Set away from its default so the check shows the failed load still resets it.
        s.CycleTime = 77;
        EXPECT_FALSE(loadDriverSettings(s, path, fourCores));
        expectSettings(s, DriverSettings(), "binary");
    }

    // A large file with many sections and long keys.
    std::string big;
    // 20000 keys spread over 50 sections, none at the top level, so the load must leave every
    // default.
    for (int i = 0; i < 20000; ++i) big += "[s" + std::to_string(i % 50) + "]\nkey" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    expectSettings(load(big), DriverSettings(), "large file");
}

} // namespace
