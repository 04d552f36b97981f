#pragma once
// The host's message callback and its selectors. Needs no Windows header, so that the code that
// sends the driver's messages to the host also builds natively.

// The host's asioMessage: a plain C function of the host.
typedef long (*ASIOMessageFunction)(long selector, long value, void* message, double* opt);

// Selectors of the host's asioMessage callback.
enum : long {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
};
