/*
 * Bounds the receives of one exchange by a deadline: each next call waits at most the time left,
 * and once that is zero it only polls what is already queued.
 */
#include "velmora/find/DeadlineReader.h"

namespace VELMORA {

using TAVRO::TimeUs;

uint32_t timeLeft(TimeUs deadline)
{
    const TimeUs now = TimeUs::now();
    if (!TimeUs::before(now, deadline)) return 0;
    TimeUs left;
    TimeUs::difference(deadline, now, left);
    return left.value();
}

DeadlineReader::DeadlineReader(TAVRO::Socket& socket, uint32_t waitUs)
    : socket_(socket), deadline_(TimeUs::now() + TimeUs(waitUs))
{
}

DeadlineReader::Result DeadlineReader::next(std::vector<uint8_t>& datagram, TAVRO::Endpoint6& sender)
{
    const uint32_t left = timeLeft(deadline_);
    // late_ grows only on calls made after the deadline. Calls 1 to 64 past it still poll with a
    // zero wait, and the 65th returns TimeUp.
    if (left == 0 && late_++ >= LateDatagramLimit) return TimeUp;
    const int wait = socket_.waitReadable(left);
    if (wait == 0) return WaitFailed;
    if (wait == 1) return TimeUp;
    socket_.receiveFrom(datagram, sender);
    return Received;
}

} // namespace VELMORA
