#pragma once
// Reads the datagrams that reach a socket until a deadline. Once the time is up, datagrams that
// are already queued are still read, but at most LateDatagramLimit of them: a host that keeps
// sending to the socket's port cannot hold the reader past its time by more than that many
// receives.

#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/Network/Socket.h"
#include "tavro/src/TimeUs.h"

#include <cstdint>
#include <vector>

namespace VELMORA {

constexpr int LateDatagramLimit = 64;

// Microseconds left until the deadline; 0 once it has passed.
uint32_t timeLeft(TAVRO::TimeUs deadline);

class DeadlineReader {
public:
    enum Result {
        WaitFailed = 0,
        TimeUp = 1,
        Received = 2,
    };

    // The deadline lies waitUs from now.
    DeadlineReader(TAVRO::Socket& socket, uint32_t waitUs);

    // Waits for the next datagram within the time left and receives it with its sender (a failed
    // receive gives an empty datagram).
    Result next(std::vector<uint8_t>& datagram, TAVRO::Endpoint6& sender);

private:
    TAVRO::Socket& socket_;
    TAVRO::TimeUs deadline_;
    int late_ = 0;
};

} // namespace VELMORA
