/*
 * Turns the exception in flight into a short text and reports it to the log and to the caller's
 * buffer, without letting anything escape.
 */
#include "asio_driver/EntryGuard.h"

#include "tavro/src/Err.h"
#include "tavro/src/Log.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

namespace {

// Per-thread buffer, so the returned pointer stays valid until this thread formats another Err.
thread_local char errText[96];

} // namespace

const char* currentExceptionText() noexcept
{
    try {
        // Rethrows the active exception to sort it by type, most specific first, since
        // std::system_error derives from std::exception.
        throw;
    } catch (const TAVRO::Err& e) {
        std::snprintf(errText, sizeof errText, "error %d (%u)", static_cast<int>(e.code), static_cast<unsigned>(e.data));
        return errText;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::system_error&) {
        return "thread error";
    } catch (const std::exception&) {
        return "internal error";
    } catch (...) {
        return "unknown error";
    }
}

void reportEntryFailure(const char* where, const char* what, FailureText text) noexcept
{
    if (text.text && text.size > 0) {
        // snprintf truncates to size and always terminates the text.
        std::snprintf(text.text, text.size, "%s : %s", where, what);
    }
    try {
        TAVRO::LogMessage(3) << where << " : " << what;
    } catch (...) {
        // Nothing more can be reported without memory.
    }
}
