#include "tavro/src/LogSink.h"
#include "tavro/src/Network/Socket.h"

namespace TAVRO {

LogSink::LogSink() : socket_(new Socket) {}

LogSink::~LogSink()
{
    delete socket_;  // closes it
}

bool LogSink::isOpen() const
{
    return socket_->isOpen();
}

bool logOpen(LogSink* sink, uint16_t port)
{
    if (!sink) return false;
    Socket& socket = *sink->socket_;
    if (socket.isOpen()) return true;
    Endpoint6 local = Endpoint6::loopback(0);
    if (!socket.open(SocketKinds::udpIPv6) || !socket.bind(local) || !socket.setBlocking(false)) {
        // A half-made socket would count as open and make every later attempt succeed
        // without a usable socket: close it so that the next logOpen tries again.
        socket.close();
        return false;
    }
    sink->destination_ = Endpoint6::loopback(port);
    return true;
}

void logTransmit(LogSink& sink, const char* line, size_t length)
{
    Socket* socket = sink.socket();
    if (!socket->isOpen()) return;
    // One datagram, one send call, no retry; a failure leaves its error in the socket.
    socket->sendTo(ByteSpan(line, length), sink.destination(), false);
}

} // namespace TAVRO
