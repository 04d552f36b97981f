#pragma once
// The base library's exception record, thrown by value. Constructing one writes its report
// line to standard error.
#include <cstdint>

namespace TAVRO {

struct Err {
    const char* file;  // source file that raised it
    int32_t line;      // line of the raising statement
    int32_t code;
    uint32_t data;

    Err(const char* file, int32_t line, int32_t code, uint32_t data);
};

} // namespace TAVRO
