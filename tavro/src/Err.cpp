/*
 * Constructing an Err stores its four fields and at once prints one flushed report line to
 * standard error; a null file prints as empty.
 */
#include "tavro/src/Err.h"

#include <cinttypes>
#include <cstdio>

namespace TAVRO {

Err::Err(const char* file_, int32_t line_, int32_t code_, uint32_t data_)
    : file(file_), line(line_), code(code_), data(data_)
{
    std::fprintf(stderr, "\nTAVRO ASSERT[%s]Line:%" PRId32 "[code:%" PRId32 " Data:%" PRIu32 "]\n",
                 file ? file : "", line, code, data);
    std::fflush(stderr);
}

} // namespace TAVRO
