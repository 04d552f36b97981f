#pragma once
// The ASIO driver interface as hosts call it: the IASIO table, its records, error codes, message
// selectors and sample types. Windows only: on both Windows targets long is 32 bits, the
// IUnknown methods are __stdcall and the other operations are plain member functions
// (thiscall on 32-bit), the way hosts are compiled.
#include <unknwn.h>

#include <cstddef>

typedef long ASIOBool;
typedef long ASIOError;
typedef long ASIOSampleType;
typedef double ASIOSampleRate;

#include "asio_driver/AsioRecords.inc"
#include "asio_driver/AsioMessages.h"

enum : long { ASIOFalse = 0, ASIOTrue = 1 };

enum : long {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// Selectors of the driver's future operation.
enum : long {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,
    kAsioCanInputMonitor = 9,
    kAsioCanTimeInfo = 10,
    kAsioCanTimeCode = 11,
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

enum : long {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
};

enum : long { kASIOFormatInvalid = -1, kASIOPCMFormat = 0, kASIODSDFormat = 1 };

// The host casts the created object to this and calls through its table, in this order.
class IASIO : public IUnknown {
public:
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;          // 32 characters with the terminator
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0;        // 124 characters with the terminator
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* inputs, long* outputs) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* count) = 0;
    virtual ASIOError setClockSource(long index) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* infos, long channels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};

// The records as hosts lay them out, on both Windows targets.
static_assert(sizeof(long) == 4, "long is 32 bits on Windows");
static_assert(sizeof(ASIOSamples) == 8, "ASIOSamples");
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16, "ASIOClockSource");
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, type) == 16 &&
                  offsetof(ASIOChannelInfo, name) == 20,
              "ASIOChannelInfo");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8 && sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*),
              "ASIOBufferInfo");
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, systemTime) == 8 &&
                  offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, sampleRate) == 24 &&
                  offsetof(AsioTimeInfo, flags) == 32 && offsetof(AsioTimeInfo, reserved) == 36,
              "AsioTimeInfo");
static_assert(sizeof(ASIOTimeCode) == 88 && offsetof(ASIOTimeCode, timeCodeSamples) == 8 &&
                  offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20,
              "ASIOTimeCode");
static_assert(sizeof(ASIOTime) == 152 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64,
              "ASIOTime");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat");
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*), "ASIOCallbacks");

// The same records as a host built with the interface's usual 4-byte packing declares them.
// Every field a host reads or writes must sit where the driver puts it, in both builds; the
// records a host passes in arrays (buffer infos, clock sources, channel infos) and the format
// record it fills must also have the same size.
namespace AsioHostLayout {
#pragma pack(push, 4)
#include "asio_driver/AsioRecords.inc"
#pragma pack(pop)
} // namespace AsioHostLayout

#define ASIO_SAME_OFFSET(record, field)                                                                \
    static_assert(offsetof(record, field) == offsetof(AsioHostLayout::record, field),                  \
                  #record "." #field " lies where hosts with 4-byte packing read it")
#define ASIO_SAME_SIZE(record)                                                                         \
    static_assert(sizeof(record) == sizeof(AsioHostLayout::record), #record " has the hosts' size")

ASIO_SAME_SIZE(ASIOSamples);
ASIO_SAME_OFFSET(ASIOSamples, hi);
ASIO_SAME_OFFSET(ASIOSamples, lo);
ASIO_SAME_SIZE(ASIOClockSource);
ASIO_SAME_OFFSET(ASIOClockSource, index);
ASIO_SAME_OFFSET(ASIOClockSource, associatedChannel);
ASIO_SAME_OFFSET(ASIOClockSource, associatedGroup);
ASIO_SAME_OFFSET(ASIOClockSource, isCurrentSource);
ASIO_SAME_OFFSET(ASIOClockSource, name);
ASIO_SAME_SIZE(ASIOChannelInfo);
ASIO_SAME_OFFSET(ASIOChannelInfo, channel);
ASIO_SAME_OFFSET(ASIOChannelInfo, isInput);
ASIO_SAME_OFFSET(ASIOChannelInfo, isActive);
ASIO_SAME_OFFSET(ASIOChannelInfo, channelGroup);
ASIO_SAME_OFFSET(ASIOChannelInfo, type);
ASIO_SAME_OFFSET(ASIOChannelInfo, name);
ASIO_SAME_SIZE(ASIOBufferInfo);
ASIO_SAME_OFFSET(ASIOBufferInfo, isInput);
ASIO_SAME_OFFSET(ASIOBufferInfo, channelNum);
ASIO_SAME_OFFSET(ASIOBufferInfo, buffers);
ASIO_SAME_OFFSET(AsioTimeInfo, speed);
ASIO_SAME_OFFSET(AsioTimeInfo, systemTime);
ASIO_SAME_OFFSET(AsioTimeInfo, samplePosition);
ASIO_SAME_OFFSET(AsioTimeInfo, sampleRate);
ASIO_SAME_OFFSET(AsioTimeInfo, flags);
ASIO_SAME_OFFSET(AsioTimeInfo, reserved);
ASIO_SAME_OFFSET(ASIOTimeCode, speed);
ASIO_SAME_OFFSET(ASIOTimeCode, timeCodeSamples);
ASIO_SAME_OFFSET(ASIOTimeCode, flags);
ASIO_SAME_OFFSET(ASIOTimeCode, future);
// The time record is the driver's own, handed to the host; the packed one ends 4 bytes
// earlier (no padding after the time code), which no host reads.
ASIO_SAME_OFFSET(ASIOTime, reserved);
ASIO_SAME_OFFSET(ASIOTime, timeInfo);
ASIO_SAME_OFFSET(ASIOTime, timeCode);
static_assert(sizeof(AsioHostLayout::ASIOTime) <= sizeof(ASIOTime), "ASIOTime holds what hosts read");
ASIO_SAME_SIZE(ASIOIoFormat);
ASIO_SAME_OFFSET(ASIOIoFormat, formatType);
ASIO_SAME_OFFSET(ASIOIoFormat, future);
ASIO_SAME_SIZE(ASIOCallbacks);
ASIO_SAME_OFFSET(ASIOCallbacks, bufferSwitch);
ASIO_SAME_OFFSET(ASIOCallbacks, sampleRateDidChange);
ASIO_SAME_OFFSET(ASIOCallbacks, asioMessage);
ASIO_SAME_OFFSET(ASIOCallbacks, bufferSwitchTimeInfo);

#undef ASIO_SAME_OFFSET
#undef ASIO_SAME_SIZE
