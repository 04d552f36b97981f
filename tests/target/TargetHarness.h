#pragma once
// Client side of the test target daemon's harness channel (tests/target/README.md), for the
// Windows test programs: learns which host interface faces which target-side link, sets up
// scenarios and reads the daemon's request log.
//
// Add tests/target/TargetHarness.cpp to a test's SOURCES and require the fixture
// `velmora_target`.

#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/Network/Socket.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TESTTARGET {

// A small JSON value, enough for the harness answers.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t i) const { return items.at(i); }
    int64_t asInt() const { return static_cast<int64_t>(number); }
    size_t size() const { return kind == Array ? items.size() : fields.size(); }
    bool has(const std::string& key) const { return fields.count(key) != 0; }

    // Parses text; false for malformed input.
    static bool parse(const std::string& text, Json& out);
};

// Escapes a string for a JSON text, quotes included.
std::string quote(const std::string& s);

// One request that a target received.
struct TargetRequest {
    int64_t seq = 0;
    std::string target;
    std::string link;
    std::string via; // "multicast", "control" or "sink"
    uint16_t senderPort = 0;
    uint16_t type = 0;
    uint16_t flags = 0;
    uint16_t p[4] = {};
    std::string payload;
};

class TargetHarness {
public:
    TargetHarness();

    // Says hello on every local link-local interface; false when the daemon does not answer on
    // both links. After it: scopeOf, linkOf, linkAddress.
    bool connect();
    // The host interface index that faces a target-side link ("tvt0", "tvt1").
    uint16_t scopeOf(const std::string& link) const;
    std::string linkOf(uint16_t scope) const;
    // Replaces the scenario: `targets` is a JSON array of target objects.
    bool configure(const std::string& targets);
    // The requests logged for one target name ("" for all), optionally of one type (-1: all).
    std::vector<TargetRequest> requests(const std::string& target, int type = -1, int last = 100000);
    // A command object (JSON text without "id"); the answer, or a Null value after no answer.
    Json command(const std::string& body);
    // Has the target write its recording of the stream at output 1 of `target` to a file in its test
    // bed's own folder and reads it back through wine's Z: drive: `visit` gets each recorded datagram (at least
    // a header) in arrival order with its 32-bit sequence number and kernel receive time. False,
    // with `error`, when the dump fails or cannot be read.
    using RecordVisitor = std::function<void(uint32_t seq32, int64_t timeNs, const uint8_t* datagram, size_t size)>;
    bool readStreamDump(const std::string& target, const RecordVisitor& visit, std::string& error);

    // A target-side address as an endpoint on the host interface that faces `link`.
    TAVRO::Endpoint6 endpoint(const std::string& address, const std::string& link, uint16_t port) const;

private:
    Json exchange(const std::string& body, uint16_t scope);

    std::unique_ptr<TAVRO::Socket> socket_;
    std::map<std::string, uint16_t> scopes_;
    std::map<uint16_t, std::string> links_;
    int64_t nextId_ = 1;
    bool daemonGone_ = false; // a command went unanswered for the whole budget
};

} // namespace TESTTARGET
