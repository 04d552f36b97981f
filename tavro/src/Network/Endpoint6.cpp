/*
 * Builds, compares, prints and parses Endpoint6 values, writing IPv4 peers as ::ffff:a.b.c.d.
 * endpointCompare supplies the order that EndpointLess uses for endpoint-keyed maps. The text
 * writers clear their output and emit lower-case hexadecimal IPv6 text, dotted IPv4 text and an
 * "address,port" form. parseEndpoint reads that form back, and parseEndpointIPv4 reads dotted text
 * with an optional comma and port; each returns false on text it refuses.
 */
#include "tavro/src/Network/Endpoint6.h"

#include <climits>
#include <cstdint>

namespace TAVRO {

Endpoint6::Endpoint6(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    // Bytes 0 to 9 keep their zero default, so only the 0xff pair is needed for the mapped form.
    address_[10] = 0xff;
    address_[11] = 0xff;
    address_[12] = a;
    address_[13] = b;
    address_[14] = c;
    address_[15] = d;
    setPort(port);
}

Endpoint6::Endpoint6(uint16_t firstGroup, uint16_t port)
{
    // Only group 0 and the last byte are set, so 0xfe80 gives fe80::1.
    setGroup(0, firstGroup);
    address_[15] = 1;
    setPort(port);
}

Endpoint6 Endpoint6::loopback(uint16_t port)
{
    Endpoint6 e;
    e.address_[15] = 1;
    e.setPort(port);
    return e;
}

Endpoint6 Endpoint6::ipv4Loopback()
{
    // With bytes 10 and 11 set to 0xff this is not ::1, so isLoopback returns false for it.
    return Endpoint6(127, 0, 0, 1, 0);
}

bool Endpoint6::isAddressZero() const
{
    uint8_t any = 0;
    for (uint8_t b : address_)
        any |= b;
    return any == 0;
}

bool Endpoint6::isLoopback() const
{
    for (int i = 0; i < 15; ++i)
        if (address_[i] != 0)
            return false;
    return address_[15] == 1;
}

void Endpoint6::setIPv4(uint32_t networkOrderWord)
{
    // The object may already hold an address, so bytes 0 to 9 are cleared here; memcpy keeps the
    // word's memory order, putting its first byte in byte 12.
    std::memset(address_, 0, 10);
    address_[10] = 0xff;
    address_[11] = 0xff;
    std::memcpy(address_ + 12, &networkOrderWord, 4);
}

int endpointCompare(const Endpoint6& a, const Endpoint6& b)
{
    // The port bytes are stored high byte first, so memcmp orders them numerically: 256 (01 00)
    // sorts after 255 (00 ff). The memcmp sign is folded to -1 or 1, and scope settles any
    // remaining tie.
    int c = std::memcmp(a.address_, b.address_, 16);
    if (c == 0)
        c = std::memcmp(a.port_, b.port_, 2);
    if (c != 0)
        return c < 0 ? -1 : 1;
    if (a.scope_ != b.scope_)
        return a.scope_ < b.scope_ ? -1 : 1;
    return 0;
}

namespace {

void appendHex16(std::string& out, uint16_t v)
{
    static const char digits[] = "0123456789abcdef";
    // Leading zero digits are skipped, but the last digit is always written, so 0 gives "0" and
    // 0x0a00 gives "a00".
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xf;
        if (d != 0 || started || shift == 0) {
            out.push_back(digits[d]);
            started = true;
        }
    }
}

void appendDecimal(std::string& out, unsigned v)
{
    char buf[12];
    int n = 0;
    // The do loop writes "0" for zero; digits come out lowest first and are appended in reverse,
    // so 514 is held as 4, 1, 5.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        out.push_back(buf[--n]);
}

} // namespace

void addressToText(const Endpoint6& e, std::string& out)
{
    out.clear();
    // The first run of two or more zero groups is shortened to "::".
    int runStart = -1;
    int runEnd = -1;
    // For a zero group at i, j walks to the end of its run; a lone zero is passed over by setting
    // i to j. For fe80:0:0:0:1:0:0:0 the run is groups 1 to 3, giving fe80::1:0:0:0.
    for (int i = 0; i < 8; ++i) {
        if (e.group(i) != 0)
            continue;
        int j = i;
        while (j < 8 && e.group(j) == 0)
            ++j;
        if (j - i >= 2) {
            runStart = i;
            runEnd = j;
            break;
        }
        i = j;
    }
    if (runStart < 0) {
        for (int i = 0; i < 8; ++i) {
            if (i > 0)
                out.push_back(':');
            appendHex16(out, e.group(i));
        }
        return;
    }
    for (int i = 0; i < runStart; ++i) {
        if (i > 0)
            out.push_back(':');
        appendHex16(out, e.group(i));
    }
    // A run at either end leaves that side empty, giving ::1 or fe80::.
    out += "::";
    for (int i = runEnd; i < 8; ++i) {
        if (i > runEnd)
            out.push_back(':');
        appendHex16(out, e.group(i));
    }
}

std::string groupToText(const Endpoint6& e, unsigned i)
{
    std::string out;
    appendHex16(out, e.group(i));
    return out;
}

void ipv4ToText(const Endpoint6& e, std::string& out)
{
    out.clear();
    const uint8_t* a = e.address();
    // Only bytes 12 to 15 are printed, whatever the first twelve hold.
    for (int i = 12; i < 16; ++i) {
        if (i > 12)
            out.push_back('.');
        appendDecimal(out, a[i]);
    }
}

void portToText(const Endpoint6& e, std::string& out)
{
    out.clear();
    appendDecimal(out, e.port());
}

void endpointToText(const Endpoint6& e, std::string& out)
{
    addressToText(e, out);
    out.push_back(',');
    // The port goes through its own string because portToText clears its output.
    std::string port;
    portToText(e, port);
    out += port;
}

unsigned hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    if (c >= 'a' && c <= 'f')
        return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return unsigned(c - 'A' + 10);
    return 0xFFFF;
}

bool parseIPv6(uint8_t out[16], const std::string& text)
{
    uint16_t fields[8] = {};
    int count = 0;         // fields ended so far
    int gapAt = -1;        // field count at the double colon
    unsigned value = 0;    // current field
    int digits = 0;
    bool afterColon = false;

    for (char c : text) {
        unsigned d = hexDigitValue(c);
        if (d != 0xFFFF) {
            if (digits == 4)
                return false;
            value = (value << 4) | d;
            ++digits;
            afterColon = false;
        } else if (c == ':') {
            // The first colon has already closed a field, so "::1" ends with fields 0 and 1, gapAt
            // 1 and count 2.
            if (afterColon) {
                if (gapAt >= 0)
                    return false; // a second gap, or three colons in a row
                gapAt = count;
            } else {
                if (count == 7)
                    return false; // a ninth field would follow
                fields[count++] = static_cast<uint16_t>(value);
                value = 0;
                digits = 0;
                afterColon = true;
            }
        } else {
            return false;
        }
    }
    // The last field (possibly empty) ends with the text.
    if (count == 8)
        return false;
    fields[count++] = static_cast<uint16_t>(value);

    uint16_t groups[8] = {};
    if (gapAt < 0) {
        if (count != 8)
            return false;
        for (int i = 0; i < 8; ++i)
            groups[i] = fields[i];
    } else {
        if (count > 7)
            return false;
        for (int i = 0; i < gapAt; ++i)
            groups[i] = fields[i];
        // The fields after the gap are right-aligned: for "::1", fields[1] lands in group 7 and
        // groups 1 to 6 stay zero.
        int tail = count - gapAt;
        for (int i = 0; i < tail; ++i)
            groups[8 - tail + i] = fields[gapAt + i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return true;
}

namespace {

bool parsePortText(const char* p, const char* end, uint16_t& port)
{
    uint16_t v = 0;
    for (; p != end; ++p) {
        // Only ASCII digits pass; empty text is accepted and gives port 0.
        if (*p < '0' || *p > '9')
            return false;
        v = static_cast<uint16_t>(v * 10u + unsigned(*p - '0'));
    }
    port = v;
    return true;
}

// Reads a decimal integer the way atoi does: leading white space, an optional sign, digits up to
// the first non-digit (none gives 0). Values beyond the int range saturate, as the Windows C
// runtime does. Only the characters in [p, end) are looked at.
long long atoiField(const char* p, const char* end)
{
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r'))
        ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long long v = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Clamping at INT_MAX + 1 keeps v from overflowing on long digit runs and lets a negative
        // value reach INT_MIN exactly.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return v > static_cast<long long>(INT_MAX) + 1 ? INT_MIN : -v;
    return v > INT_MAX ? INT_MAX : v;
}

} // namespace

bool parsePort(Endpoint6& e, const std::string& text)
{
    uint16_t port;
    if (!parsePortText(text.data(), text.data() + text.size(), port))
        return false;
    e.setPort(port);
    return true;
}

bool parseEndpoint(Endpoint6& e, const std::string& text)
{
    // The first comma splits address from port; the address goes straight into e and the scope is
    // left as it was, so "::1,8080" sets ::1 and port 8080.
    size_t comma = text.find(',');
    if (text.empty() || comma == std::string::npos)
        return false;
    if (!parseIPv6(e.address(), text.substr(0, comma)))
        return false;
    uint16_t port;
    if (!parsePortText(text.data() + comma + 1, text.data() + text.size(), port))
        return false;
    e.setPort(port);
    return true;
}

bool parseEndpointIPv4(Endpoint6& e, const std::string& text)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* dots[3];
    const char* p = begin;
    for (int i = 0; i < 3; ++i) {
        while (p != end && *p != '.')
            ++p;
        if (p == end)
            return false;
        dots[i] = p++;
        // After the first two dots, text must follow; after the third it may end, and the fourth
        // field then reads as 0.
        if (i < 2 && p == end)
            return false;
    }
    const char* comma = dots[2] + 1;
    while (comma != end && *comma != ',')
        ++comma;

    long long fields[5] = {
        atoiField(begin, dots[0]),
        atoiField(dots[0] + 1, dots[1]),
        atoiField(dots[1] + 1, dots[2]),
        atoiField(dots[2] + 1, comma),
        comma != end ? atoiField(comma + 1, end) : 0,
    };
    // atoiField accepts spaces, signs and trailing characters, so only a negative field is
    // refused; " 7x" reads as 7.
    for (long long f : fields)
        if (f < 0)
            return false;
    // Assigning a new Endpoint6 also resets the scope to 0.
    e = Endpoint6(static_cast<uint8_t>(fields[0]), static_cast<uint8_t>(fields[1]),
                  static_cast<uint8_t>(fields[2]), static_cast<uint8_t>(fields[3]),
                  static_cast<uint16_t>(fields[4]));
    return true;
}

} // namespace TAVRO
