#pragma once
// A view of a byte range: a pointer to the first byte and a count. It owns nothing. Sends read
// the bytes it names; the receives that take a caller's buffer write into them, so a span handed
// to a receive must name writable memory.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TAVRO {

class ByteSpan {
public:
    constexpr ByteSpan() = default;
    ByteSpan(const void* data, size_t size)
        : data_(static_cast<uint8_t*>(const_cast<void*>(data))), size_(size) {}
    // The vector's first element and its length; an empty vector gives (null, 0).
    ByteSpan(std::vector<uint8_t>& v) : ByteSpan(v.empty() ? nullptr : v.data(), v.size()) {}
    ByteSpan(const std::vector<uint8_t>& v) : ByteSpan(v.empty() ? nullptr : v.data(), v.size()) {}

    constexpr uint8_t* data() const { return data_; }
    constexpr size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace TAVRO
