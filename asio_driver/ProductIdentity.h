#pragma once
// The names and identifiers of this driver: the registration name, the product identifier that
// discovery compares with every target's, and the service names built from it.
#include <cstdint>
#include <string>

// Names the settings folder, the registry entries and the driver towards targets.
constexpr const char* registrationName = "Torvanell Velmora";
// The version text of the library.
constexpr const char* driverVersionText = "1_100_0";
constexpr const char* serviceNamespace = "vastimoranelo";
// The product identifier: 8 ASCII characters.
constexpr const char* productIdText = "TRVNLVLM";

// Character i of the text in bits 8i to 8i+7; all ones for a text shorter than 8 characters.
constexpr uint64_t identifierFromText(const char* text)
{
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        if (text[i] == '\0') return ~0ull;
        id |= uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return id;
}

// Both made from productIdText; discovery compares FindID with every target's identifier.
constexpr uint64_t FindID = identifierFromText(productIdText);
constexpr uint64_t ProductID = identifierFromText(productIdText);

// The stream and the driver service names for a namespace and the 8 characters of productId.
std::string syncServiceName(const std::string& serviceNamespace, uint64_t productId);
std::string asioServiceName(const std::string& serviceNamespace, uint64_t productId, const std::string& version);
