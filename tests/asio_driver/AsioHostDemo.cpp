// The demo: the project's test host plays a tone through the registered driver to the test
// target for a few seconds; the target saves what arrived (a WAV file, or the raw words of a
// DSD stream) and the demo prints a summary and whether it is bit-exact with what the host
// wrote. Run by tools/demo inside the test bed, with the target daemon running and the driver
// registered in the test bed's wine prefix.
#include "tests/asio_driver/TestHost.h"
#include "tests/target/TargetHarness.h"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string format = "pcm24";
    bool msb = false;
    int channels = 2;
    double rate = 0;
    double seconds = 3;
    std::string out;
};

const uint64_t driverProductId = 0x4d4c564c4e565254ull;
// The host's sample type for each PCM format that the target offers alone.
const std::map<std::string, long> hostTypes = {
    {"pcm16", 16}, {"pcm24", 17}, {"pcm32", 18}, {"float32", 19}, {"float64", 20}};

uint64_t channelCodes() { return 0x1 | 0x2 | 0x4 | 0x8 | 0x10; }

uint64_t sampleCode(const std::string& format)
{
    if (format == "pcm16") return 0x200;
    if (format == "pcm24") return 0x400;
    if (format == "pcm32") return 0x800;
    if (format == "float32") return 0x2000;
    if (format == "float64") return 0x4000;
    return 0;
}

// The tone: 0.5 x sin(2 pi f t + 0.3) with f = 440 Hz x (1 + k / 2) on channel k.
double toneAt(int k, uint64_t t, double rate)
{
    const double pi = 3.14159265358979323846;
    return 0.5 * std::sin(2 * pi * 440.0 * (1 + k / 2.0) * double(t) / rate + 0.3);
}

void put(uint8_t* out, uint64_t v, uint32_t bytes)
{
    for (uint32_t b = 0; b < bytes; ++b) out[b] = uint8_t(v >> (8 * b));
}

// A writer of the tone in the host's sample type; DSD through a first-order sigma-delta
// modulator whose state starts again at callback 0.
HOSTTEST::HalfWriter toneWriter(long type, double rate)
{
    auto integrators = std::make_shared<std::vector<double>>();
    return [type, rate, integrators](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes,
                                     uint64_t callback) {
        if (callback == 0) integrators->assign(size_t(channels), 0.0);
        for (int k = 0; k < channels; ++k) {
            uint8_t* out = halves[k];
            for (uint32_t j = 0; j < units; ++j, out += unitBytes) {
                const uint64_t unit = callback * units + j;
                if (type == 32 || type == 33) {
                    for (uint32_t bit = 0; bit < 32; ++bit) {
                        double& acc = (*integrators)[size_t(k)];
                        const double x = toneAt(k, unit * 32 + bit, rate);
                        const bool one = acc >= 0;
                        acc += x - (one ? 1.0 : -1.0);
                        const uint32_t byte = bit / 8, inByte = bit % 8;
                        if (inByte == 0) out[byte] = 0;
                        if (one) out[byte] |= uint8_t(type == 33 ? 0x80 >> inByte : 1 << inByte);
                    }
                    continue;
                }
                const double x = toneAt(k, unit, rate);
                switch (type) {
                case 16: put(out, uint64_t(int64_t(std::lround(x * 32767))), 2); break;
                case 17: put(out, uint64_t(int64_t(std::lround(x * 8388607))), 3); break;
                case 18: put(out, uint64_t(int64_t(std::llround(x * 2147483647.0))), 4); break;
                case 19: {
                    const float f = float(x);
                    std::memcpy(out, &f, 4);
                    break;
                }
                default: std::memcpy(out, &x, 8); break;
                }
            }
        }
    };
}

// Compares what arrived with what the host wrote: silent frames lead, then the host's bytes,
// with whole blocks of silence allowed in between (where the ring ran empty). "" or what
// differs; `underruns` counts the silent blocks.
std::string compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected, size_t frame, size_t block,
                    uint8_t silence, uint32_t& underruns)
{
    auto silent = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (got[i] != silence) return false;
        return true;
    };
    size_t at = 0;
    while (at + frame <= got.size() && silent(at, frame)) at += frame;
    underruns = 0;
    size_t done = 0;
    while (done < expected.size()) {
        const size_t n = std::min(block, expected.size() - done);
        if (at + n > got.size()) return "the tone ends after " + std::to_string(done) + " bytes";
        if (std::memcmp(got.data() + at, expected.data() + done, n) == 0) {
            at += n;
            done += n;
        } else if (at + block <= got.size() && silent(at, block)) {
            ++underruns;
            at += block;
        } else {
            return "byte " + std::to_string(done) + " of the tone differs";
        }
    }
    return "";
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--format" && hasValue) o.format = argv[++i];
        else if (a == "--msb") o.msb = true;
        else if (a == "--channels" && hasValue) o.channels = std::atoi(argv[++i]);
        else if (a == "--rate" && hasValue) o.rate = std::atof(argv[++i]);
        else if (a == "--seconds" && hasValue) o.seconds = std::atof(argv[++i]);
        else if (a == "--out" && hasValue) o.out = argv[++i];
        else return false;
    }
    const bool dsd = o.format == "dsd";
    if (!dsd && sampleCode(o.format) == 0) return false;
    if (o.channels < 1 || o.channels > 8 || o.channels == 3 || o.channels == 5 || o.channels == 7) return false;
    if (o.rate == 0) o.rate = dsd ? 2822400 : 48000;
    if (o.out.empty()) o.out = dsd ? "/tmp/velmora-demo.dsd" : "/tmp/velmora-demo.wav";
    return o.out.find('"') == std::string::npos && o.out.find('\\') == std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: asio_host_demo [--format pcm16|pcm24|pcm32|float32|float64|dsd] [--msb] [--channels 1|2|4|6|8]\n"
                     "                      [--rate HZ] [--seconds S] [--out /tmp/FILE]\n");
        return 2;
    }
    const bool dsd = o.format == "dsd";
    TESTTARGET::TargetHarness harness;
    if (!harness.connect()) {
        std::fprintf(stderr, "the test target does not answer\n");
        return 1;
    }
    // The target: PCM at the usual rates in the chosen format, DSD64 and DSD128 in both bit
    // orders (a Sink needs PCM for init in any case).
    const uint64_t pcmRates = (0xAull | 0xCull | 0x12ull | 0x14ull | 0x22ull | 0x24ull) << 32;
    const uint64_t dsdRates = (0x202ull | 0x402ull | 0x204ull | 0x404ull) << 32;
    const uint64_t pcm = channelCodes() | pcmRates | (dsd ? 0x800 : sampleCode(o.format));
    const uint64_t lsb = dsd ? channelCodes() | dsdRates | 0x2510000 : 0;
    const uint64_t msb = dsd ? channelCodes() | dsdRates | 0x2A10000 : 0;
    const uint64_t summary = (pcm & 0xFF00) | (dsd ? 0x10000 | 0x100000 | 0x200000 : 0);
    const std::string target =
        "[{\"name\":\"Demo Target\",\"address\":\"fe80::70\",\"links\":[\"tvt0\"],\"productId\":" +
        std::to_string(driverProductId) + ",\"outputs\":[{\"port\":50200,\"name\":\"Main\",\"version\":1,\"caps\":{"
        "\"summary\":" + std::to_string(summary) + ",\"pcm\":" + std::to_string(pcm) + ",\"lsb\":" +
        std::to_string(lsb) + ",\"msb\":" + std::to_string(msb) + "}}]}]";
    if (!harness.configure(target)) {
        std::fprintf(stderr, "the test target refused the scenario\n");
        return 1;
    }
    if (o.msb) {
        char appData[MAX_PATH];
        if (SHGetSpecialFolderPathA(nullptr, appData, CSIDL_APPDATA, FALSE)) {
            const std::string folder = std::string(appData) + "\\Torvanell Velmora";
            CreateDirectoryA(folder.c_str(), nullptr);
            std::ofstream(folder + "\\setting.inf", std::ios::binary) << "Version=1\r\nDSDMSB=enable\r\n";
        }
    }

    CoInitialize(nullptr);
    int status = 1;
    {
        HOSTTEST::TestHost host;
        HOSTTEST::StreamPlan plan;
        plan.channels.clear();
        for (int k = 0; k < o.channels; ++k) plan.channels.push_back(k);
        plan.rate = o.rate;
        plan.dsd = dsd;
        plan.timeInfo = true;
        plan.renewDriver = false; // a rate or format the Sink lacks is told at once
        plan.signalCallbacks = ~0ull;
        const long type = dsd ? (o.msb ? 33 : 32) : hostTypes.at(o.format);
        plan.writer = toneWriter(type, o.rate);
        std::string failed = host.create();
        if (failed.empty()) failed = host.prepare(plan);
        if (failed.empty() && host.sampleType() != type) failed = "the driver chose another sample type";
        if (!failed.empty()) {
            std::fprintf(stderr, "host: %s\n", failed.c_str());
        } else if (host.driver->start() != ASE_OK) {
            std::fprintf(stderr, "host: start failed\n");
        } else {
            Sleep(DWORD(o.seconds * 1000));
            host.driver->stop();
            const uint64_t callbacks = host.callbacks.load();
            const TESTTARGET::Json saved =
                harness.command("{\"cmd\":\"streamsave\",\"target\":\"Demo Target\",\"path\":" + TESTTARGET::quote(o.out));
            if (saved.kind != TESTTARGET::Json::Object || !saved["ok"].boolean) {
                std::fprintf(stderr, "target: the stream could not be saved\n");
            } else {
                std::ifstream in("Z:" + o.out, std::ios::binary);
                std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const size_t header = saved["wav"].boolean ? 44 : 0;
                const std::vector<uint8_t> got(file.begin() + std::min(header, file.size()), file.end());
                // The half written in the last callback may not have been sent before stop.
                const std::vector<uint8_t> expected = host.hostStream(callbacks > 1 ? callbacks - 1 : 0);
                const size_t frame = size_t(o.channels) * host.unitBytes();
                const uint8_t silence = dsd ? (o.msb ? 0x96 : 0x69) : 0;
                uint32_t underruns = 0;
                const std::string differs = compare(got, expected, frame, frame * host.unitsPerHalf(), silence, underruns);
                std::printf("format:   %s, %lld channels, %lld Hz\n", saved["format"].text.c_str(),
                            static_cast<long long>(saved["channels"].asInt()), static_cast<long long>(saved["rate"].asInt()));
                std::printf("frames:   %lld arrived, %llu written by the host in %llu buffer switches\n",
                            static_cast<long long>(saved["frames"].asInt()),
                            static_cast<unsigned long long>(expected.size() / frame * (dsd ? 32 : 1)),
                            static_cast<unsigned long long>(callbacks));
                std::printf("gaps:     %lld\n", static_cast<long long>(saved["gaps"].asInt()));
                std::printf("resends:  %lld\n", static_cast<long long>(saved["resendRequests"].asInt()));
                std::printf("underruns: %u\n", underruns);
                std::printf("bit-exact: %s\n", differs.empty() ? "yes" : ("no: " + differs).c_str());
                std::printf("file:     %s\n", o.out.c_str());
                status = differs.empty() && saved["gaps"].asInt() == 0 && host.faults.load() == 0 ? 0 : 1;
            }
        }
    }
    CoUninitialize();
    return status;
}
