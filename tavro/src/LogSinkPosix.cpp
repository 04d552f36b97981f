// Native stand-in: the sanitizer build has no log socket, so lines reach only the callback.
#include "tavro/src/LogSink.h"

namespace TAVRO {

LogSink::LogSink() = default;

LogSink::~LogSink() = default;

bool LogSink::isOpen() const
{
    return false;
}

bool logOpen(LogSink*, uint16_t)
{
    return false;
}

void logTransmit(LogSink&, const char*, size_t) {}

} // namespace TAVRO
