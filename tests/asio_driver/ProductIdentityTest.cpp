// The product identifier and the service names built from it.
#include "asio_driver/ProductIdentity.h"

#include <gtest/gtest.h>

namespace {

// The identifier packs the text's first eight characters with the first one in the lowest byte, so
// 'A' (0x41) is the literal's last byte; characters after the eighth are ignored, and fewer than
// eight, down to none, give all bits set.
TEST(ProductIdentityTest, IdentifierHoldsTheEightCharactersLowByteFirst)
{
    EXPECT_EQ(identifierFromText("ABCDEFGH"), 0x4847464544434241ull);
    EXPECT_EQ(identifierFromText("ABCDEFGHIJ"), 0x4847464544434241ull);
    EXPECT_EQ(identifierFromText("ABCDEFG"), ~0ull);
    EXPECT_EQ(identifierFromText(""), ~0ull);
    // FindID and ProductID agree and come from productIdText, which must therefore hold at least
    // eight characters.
    EXPECT_EQ(FindID, ProductID);
    EXPECT_EQ(FindID, identifierFromText(productIdText));
    EXPECT_NE(FindID, ~0ull);
}

TEST(ProductIdentityTest, ServiceNames)
{
    const uint64_t id = identifierFromText("ABCDEFGH");
    struct Case {
        std::string ns;
        std::string sync;
        std::string asio;
    };
    // The shown cases cover the prefixed namespace, its "/dev" form that adds "_dev" to both
    // names, and a trailing '/' that changes nothing; any other shown namespace is kept unchanged
    // as the sync name and leaves only the version text as the ASIO name.
    const Case cases[] = {
        {"vastimoranelo", "vastimoranelo/ABCDEFGH/asio_sync/", "ABCDEFGH_ASIO_1_100_0"},
        {"vastimoranelo/dev", "vastimoranelo/ABCDEFGH/asio_sync_dev/", "ABCDEFGH_ASIO_dev_1_100_0"},
        {"vastimoranelo/", "vastimoranelo/ABCDEFGH/asio_sync/", "ABCDEFGH_ASIO_1_100_0"},
        {"Velmora", "vastimoranelo/Velmora/asio_sync", "Velmora_ASIO_1_100_0"},
        {"my.vastimoranelo", "my.vastimoranelo", "1_100_0"},
        {"other", "other", "1_100_0"},
        {"", "", "1_100_0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(syncServiceName(c.ns, id), c.sync) << c.ns;
        EXPECT_EQ(asioServiceName(c.ns, id, "1_100_0"), c.asio) << c.ns;
    }
}

} // namespace
