#pragma once
// CRC-16 with the reflected polynomial 0xA001, initial value 0xFFFF and final XOR 0xFFFF
// (check value 0xB4C8 over "123456789").

#include "tavro/src/Network/ByteSpan.h"

#include <cstdint>

namespace VELMORA {

class Crc16 {
public:
    Crc16() = default;
    uint16_t reset()
    {
        state_ = 0xFFFF;
        return state_;
    }
    void update(TAVRO::ByteSpan bytes);
    uint16_t final() const { return static_cast<uint16_t>(state_ ^ 0xFFFF); }
    uint16_t value() const { return state_; }

private:
    uint16_t state_ = 0xFFFF;
};

} // namespace VELMORA
