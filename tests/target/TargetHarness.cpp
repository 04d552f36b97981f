/*
 * Implements the host side of the test daemon's UDP harness channel: a small recursive-descent
 * JSON reader for the daemon's answers, a quoting helper for building commands, and TargetHarness,
 * which sends each command as one datagram and waits for the answer that carries the same id.
 * connect must run first, because it opens the socket and learns from hello answers which
 * interface index faces each target-side link. configure, requests and readStreamDump all go
 * through command and exchange over the interface found for tvt0.
 */
#include "tests/target/TargetHarness.h"

#include "tavro/src/Network/LocalAddress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace TESTTARGET {

namespace {

constexpr uint16_t harnessPort = 19699;
// A command is sent again after each second without its answer, until the budget runs out: a
// daemon held up on a busy machine answers late, and one that got the command twice answers the
// second from its memory without doing the command again.
// Once one command has gone unanswered for the whole budget the daemon is taken for gone, and each
// later command of the program gets three tries, so that a dead daemon fails the tests quickly.
constexpr uint32_t answerWaitUs = 1000000;
constexpr auto answerBudget = std::chrono::seconds(30);
constexpr auto goneBudget = std::chrono::seconds(3);

// Recursive-descent reader over a borrowed string: t_ is a reference, so the text must outlive the
// Parser. i_ is its only state, a cursor that each method moves past what it consumed; every
// method returns false on malformed input.
class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    // Dispatches on the first non-blank character, and anything else goes to number, which fails
    // if strtod reads nothing. Relies on out being freshly built: the false and null branches set
    // nothing beyond kind, so boolean stays false and kind stays Null.
    bool value(Json& out)
    {
        skip();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '{') return object(out);
        if (c == '[') return array(out);
        if (c == '"') {
            out.kind = Json::String;
            return string(out.text);
        }
        if (word("true")) {
            out.kind = Json::Bool;
            out.boolean = true;
            return true;
        }
        if (word("false")) {
            out.kind = Json::Bool;
            return true;
        }
        if (word("null")) return true;
        return number(out);
    }

    bool atEnd()
    {
        skip();
        return i_ == t_.size();
    }

private:
    void skip()
    {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    bool word(const char* w)
    {
        const size_t n = std::strlen(w);
        if (t_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    bool number(Json& out)
    {
        const char* start = t_.c_str() + i_;
        char* end = nullptr;
        out.number = std::strtod(start, &end);
        if (end == start) return false;
        out.kind = Json::Number;
        i_ += static_cast<size_t>(end - start);
        return true;
    }
    bool string(std::string& out)
    {
        ++i_; // opening quote
        out.clear();
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i_ + 4 > t_.size()) return false;
                // Four hex digits follow the backslash-u; for example 20ac gives 0x20AC, which the
                // three-byte branch below writes as E2 82 AC.
                const unsigned code = static_cast<unsigned>(std::strtoul(t_.substr(i_, 4).c_str(), nullptr, 16));
                i_ += 4;
                // UTF-8 of one code unit (the daemon sends the replacement character at most).
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: out += e; break;
            }
        }
        return false;
    }
    bool array(Json& out)
    {
        // A trailing comma fails: after the comma, value meets ']' and number cannot read it, so
        // [1,] is rejected.
        ++i_;
        out.kind = Json::Array;
        skip();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Json item;
            if (!value(item)) return false;
            out.items.push_back(std::move(item));
            skip();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }
    bool object(Json& out)
    {
        ++i_;
        out.kind = Json::Object;
        skip();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip();
            // Keys must be strings; a repeated key keeps the later value, since fields[key]
            // overwrites.
            if (i_ >= t_.size() || t_[i_] != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip();
            if (i_ >= t_.size() || t_[i_] != ':') return false;
            ++i_;
            Json item;
            if (!value(item)) return false;
            out.fields[key] = std::move(item);
            skip();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    const std::string& t_;
    size_t i_ = 0;
};

} // namespace

const Json& Json::operator[](const std::string& key) const
{
    // Missing keys yield one shared empty Null value, so lookups on absent fields or on a Null
    // answer can be chained without checks.
    static const Json none;
    const auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
}

bool Json::parse(const std::string& text, Json& out)
{
    // out is reset first so nothing carries over from a reused value; whitespace may follow the
    // value, but any other trailing text fails the parse.
    out = Json();
    Parser p(text);
    return p.value(out) && p.atEnd();
}

std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

TargetHarness::TargetHarness() : socket_(new TAVRO::Socket)
{
    // Command numbers of this harness alone: the daemon knows a command sent again by its sender
    // and number, and a port can come back to a later program.
    nextId_ = int64_t(std::random_device{}() & 0xFFFFFFu) << 24;
}

bool TargetHarness::connect()
{
    if (!socket_->open(TAVRO::SocketKinds::udpIPv6)) return false;
    TAVRO::Endpoint6 any;
    if (!socket_->bind(any)) return false;
    TAVRO::LocalAddressMap map;
    if (!TAVRO::getMyLinkLocalAddresV6(map)) return false;
    for (const auto& entry : map) {
        const uint16_t scope = entry.first.scope();
        // Each hello is scoped to one local interface; an interface with no daemon behind it costs
        // the full answer budget and sets daemonGone_, so the exchanges after it wait only the
        // short budget.
        const Json answer = exchange("{\"cmd\":\"hello\"", scope);
        if (answer.kind != Json::Object || !answer["ok"].boolean) continue;
        // Both maps come from the same answer, so scopeOf and linkOf stay inverse; a second
        // interface answering with the same link name replaces the first in scopes_.
        scopes_[answer["link"].text] = scope;
        links_[scope] = answer["link"].text;
    }
    return scopes_.count("tvt0") == 1 && scopes_.count("tvt1") == 1;
}

uint16_t TargetHarness::scopeOf(const std::string& link) const
{
    const auto it = scopes_.find(link);
    // 0 when connect has not found the link; endpoint and command then use scope 0.
    return it == scopes_.end() ? 0 : it->second;
}

std::string TargetHarness::linkOf(uint16_t scope) const
{
    const auto it = links_.find(scope);
    return it == links_.end() ? std::string() : it->second;
}

TAVRO::Endpoint6 TargetHarness::endpoint(const std::string& address, const std::string& link, uint16_t port) const
{
    TAVRO::Endpoint6 e;
    TAVRO::parseIPv6(e.address(), address);
    e.setPort(port);
    e.setScope(scopeOf(link));
    return e;
}

Json TargetHarness::exchange(const std::string& body, uint16_t scope)
{
    const int64_t id = nextId_++;
    // body must be an object text without its closing brace; for example {"cmd":"hello" with id 7
    // goes out as {"cmd":"hello","id":7}.
    const std::string text = body + ",\"id\":" + std::to_string(id) + "}";
    TAVRO::Endpoint6 group(0xff02, harnessPort);
    group.setScope(scope);
    std::vector<uint8_t> buffer(65536);
    // The deadline is fixed before the first send; each resend reuses the same text and id until
    // it passes.
    const auto end = std::chrono::steady_clock::now() + (daemonGone_ ? goneBudget : answerBudget);
    while (std::chrono::steady_clock::now() < end) {
        if (!socket_->sendTo(TAVRO::ByteSpan(text.data(), text.size()), group, true)) return Json();
        while (socket_->waitReadable(answerWaitUs) == 2) {
            uint32_t count = 0;
            TAVRO::Endpoint6 sender;
            socket_->receiveFrom(TAVRO::ByteSpan(buffer), count, sender);
            Json answer;
            // Empty datagrams, text that is not JSON and answers carrying another id, such as late
            // answers to earlier commands, are skipped while waiting goes on.
            if (count == 0 || !Json::parse(std::string(buffer.begin(), buffer.begin() + count), answer)) continue;
            if (answer["id"].kind == Json::Number && answer["id"].asInt() == id) return answer;
        }
    }
    // Reached only when the budget ran out; the flag is never cleared, so every later exchange
    // uses goneBudget.
    daemonGone_ = true;
    return Json();
}

Json TargetHarness::command(const std::string& body)
{
    // Every command goes over the first link; the daemon serves all links from one state.
    return exchange(body, scopeOf("tvt0"));
}

bool TargetHarness::readStreamDump(const std::string& target, const RecordVisitor& visit, std::string& error)
{
    // The daemon writes the file into a folder of its test bed's own and names it; wine's Z: drive
    // is the root of the file system.
    const Json answer = command("{\"cmd\":\"streamdump\",\"target\":" + quote(target));
    if (answer.kind != Json::Object || !answer["ok"].boolean || answer["path"].kind != Json::String) {
        error = "streamdump: " + (answer.has("error") ? answer["error"].text : std::string("no answer"));
        return false;
    }
    // For example a path /tmp/d/out.bin becomes Z:\tmp\d\out.bin, which is opened through its wide
    // form.
    std::string windowsPath = "Z:" + answer["path"].text;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    const std::filesystem::path file = std::filesystem::u8path(windowsPath);
    FILE* f = _wfopen(file.c_str(), L"rb");
    if (!f) {
        error = "cannot read " + windowsPath + " (" + std::to_string(answer["packets"].asInt()) + " packets)";
        return false;
    }
    std::vector<uint8_t> bytes;
    for (;;) {
        // Each record: u32 sequence, i64 receive time in ns, u32 size, then the datagram.
        uint8_t head[16];
        // Reading stops at the first short read, so a record cut off at the end of the file is
        // dropped silently and the call still returns true.
        if (std::fread(head, 1, 16, f) != 16) break;
        uint32_t seq32, size;
        int64_t timeNs;
        // Fields are copied in the host's byte order from offsets 0, 4 and 12; bytes is reused and
        // resized for each record.
        std::memcpy(&seq32, head, 4);
        std::memcpy(&timeNs, head + 4, 8);
        std::memcpy(&size, head + 12, 4);
        bytes.resize(size);
        if (size != 0 && std::fread(bytes.data(), 1, size, f) != size) break;
        if (size >= 16) visit(seq32, timeNs, bytes.data(), size);
    }
    std::fclose(f);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return true;
}

bool TargetHarness::configure(const std::string& targets)
{
    const Json answer = command("{\"cmd\":\"configure\",\"targets\":" + targets);
    // A missing answer has no ok field, so it fails here with an empty error text.
    if (!answer["ok"].boolean) {
        std::fprintf(stderr, "target configure failed: %s\n", answer["error"].text.c_str());
        return false;
    }
    return true;
}

std::vector<TargetRequest> TargetHarness::requests(const std::string& target, int type, int last)
{
    // last is always sent; target and type are added only when they narrow the log, an empty
    // target or a negative type asking for all.
    std::string body = "{\"cmd\":\"log\",\"last\":" + std::to_string(last);
    if (!target.empty()) body += ",\"target\":" + quote(target);
    if (type >= 0) body += ",\"type\":" + std::to_string(type);
    const Json answer = command(body);
    std::vector<TargetRequest> out;
    // A Null answer has no entries and gives an empty vector; absent fields of an entry read as 0
    // or empty, and at most four p values are taken.
    for (const Json& e : answer["entries"].items) {
        TargetRequest r;
        r.seq = e["seq"].asInt();
        r.target = e["target"].text;
        r.link = e["link"].text;
        r.via = e["via"].text;
        r.senderPort = static_cast<uint16_t>(e["port"].asInt());
        r.type = static_cast<uint16_t>(e["type"].asInt());
        r.flags = static_cast<uint16_t>(e["flags"].asInt());
        for (size_t i = 0; i < 4 && i < e["p"].items.size(); ++i) r.p[i] = static_cast<uint16_t>(e["p"][i].asInt());
        r.payload = e["payload"].text;
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace TESTTARGET
