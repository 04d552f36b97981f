/*
 * Builds the service names from a namespace and a product identifier. The plain namespace gets
 * fixed names. A namespace without the prefix is returned as it is, or replaced by the version for
 * the driver service. A prefixed namespace gets names made of the identifier's 8 characters and
 * its tail behind the prefix.
 */
#include "asio_driver/ProductIdentity.h"

namespace {

const std::string prefix = "vastimoranelo";
const std::string plainNamespace = "Velmora";

std::string idCharacters(uint64_t id)
{
    // Always 8 characters, with byte i of id as character i, zero bytes included.
    std::string text(8, '\0');
    for (int i = 0; i < 8; ++i) text[i] = static_cast<char>(id >> (8 * i));
    return text;
}

// The namespace from its 15th character on: the part behind the prefix and its separator.
std::string namespaceTail(const std::string& ns)
{
    return ns.size() > prefix.size() + 1 ? ns.substr(prefix.size() + 1) : std::string();
}

bool hasPrefix(const std::string& ns)
{
    return ns.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string syncServiceName(const std::string& ns, uint64_t productId)
{
    if (ns == plainNamespace) return "vastimoranelo/Velmora/asio_sync";
    if (!hasPrefix(ns)) return ns;
    std::string name = prefix + "/" + idCharacters(productId) + "/asio_sync";
    const std::string tail = namespaceTail(ns);
    if (!tail.empty()) name += "_" + tail;
    return name + "/";
}

std::string asioServiceName(const std::string& ns, uint64_t productId, const std::string& version)
{
    if (ns == plainNamespace) return "Velmora_ASIO_" + version;
    if (!hasPrefix(ns)) return version;
    std::string name = idCharacters(productId) + "_ASIO_";
    const std::string tail = namespaceTail(ns);
    if (!tail.empty()) name += tail + "_";
    return name + version;
}
