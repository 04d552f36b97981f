#pragma once
// The one guard of every entry point that a host or another program calls: the exports, the
// class factory and each IASIO operation. It runs the body, and when anything is thrown below
// it (an Err, a thread that cannot start, a failed allocation) it answers with the entry's
// failure value, keeps a short text for the host where the entry has one, and writes one log
// line. No exception leaves the library.
#include <cstddef>
#include <utility>

// Where to keep the text of a failure (null for entries without one).
struct FailureText {
    char* text = nullptr;
    size_t size = 0;
};

// Logs "<where> : <what>" at severity 3 and copies what into the text; never throws.
void reportEntryFailure(const char* where, const char* what, FailureText text) noexcept;
// The text of the exception being handled; call only inside a catch block.
const char* currentExceptionText() noexcept;

template <class Result, class Body>
Result guardEntry(const char* where, Result failure, FailureText text, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        reportEntryFailure(where, currentExceptionText(), text);
    }
    return failure;
}

// For entries without a result.
template <class Body>
void guardEntry(const char* where, FailureText text, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        reportEntryFailure(where, currentExceptionText(), text);
    }
}
