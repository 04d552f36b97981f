// The finder export used from a separate program, as the control panel uses it: the DLL is
// loaded with LoadLibrary and DllVelmorafind hands out the finder. Discovery runs against the
// test target daemon (tests/target) in the test bed's private network.
#include "asio_driver/FinderCall.h"
#include "tavro/src/Paths.h"
#include "tests/asio_driver/DriverFiles.h"
#include "tests/target/TargetHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using DRIVER_TEST::applicationData;
using DRIVER_TEST::builtDriverPath;
using DRIVER_TEST::wide;
using TAVRO::Endpoint6;
using VELMORA::TargetInfoMap;

namespace {

// The product identifier of the driver: "TRVNLVLM", first character in the low byte.
const uint64_t driverProductId = 0x4d4c564c4e565254ull;

class FinderExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        HMODULE module = LoadLibraryW(wide(builtDriverPath()).c_str());
        ASSERT_NE(module, nullptr);
        auto export_ = reinterpret_cast<DllVelmorafindFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllVelmorafind")));
        ASSERT_NE(export_, nullptr);
        finder.reset(export_());
        ASSERT_NE(finder, nullptr);
    }
    void TearDown() override { harness.configure("[]"); }

    TESTTARGET::TargetHarness harness;
    std::unique_ptr<VELMORA::asio_velmora_find_call> finder;
};

TEST_F(FinderExportTest, ListsTheOutputsOfTheDriversOwnProduct)
{
    // Two targets on tvt0, of which only "Own" carries the driver's product identifier, so the
    // output of "Other" on 50003 must not be listed; the second output of "Own" has an empty name.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Own","address":"fe80::10","links":["tvt0"],"productId":)" + std::to_string(driverProductId) +
                                  R"(,"text":"own at [myaddress]",
         "outputs":[{"port":50001,"name":"Left","version":1},{"port":50002,"name":"","version":1}]},
        {"name":"Other","address":"fe80::20","links":["tvt0"],"productId":1234,
         "outputs":[{"port":50003,"name":"X","version":1}]}])"));

    TargetInfoMap out;
    // A stale entry under a loopback endpoint: a size of 2 afterwards shows that find clears the
    // map before it fills it.
    out[Endpoint6::loopback(1)] = VELMORA::TargetInfo();  // cleared first
    ASSERT_TRUE(finder->find(out, {}, 0));
    ASSERT_EQ(out.size(), 2u);
    const Endpoint6 left = harness.endpoint("fe80::10", "tvt0", 50001);
    const Endpoint6 plain = harness.endpoint("fe80::10", "tvt0", 50002);
    ASSERT_EQ(out.count(left), 1u);
    ASSERT_EQ(out.count(plain), 1u);
    EXPECT_EQ(out.at(left).targetName, "Own(Left)");
    // Outputs are numbered from 1 in the order they are configured: 50001 gives 1, 50002 gives 2.
    EXPECT_EQ(out.at(left).outputIndex, 1);
    EXPECT_EQ(out.at(left).version, 1);
    // "[myaddress]" in the target's text is replaced by its own address, in brackets.
    EXPECT_EQ(out.at(left).text, "own at [fe80::10]");
    // The target endpoint is the target's own port 19642, not the port of the output.
    EXPECT_EQ(out.at(left).target, harness.endpoint("fe80::10", "tvt0", 19642));
    EXPECT_EQ(out.at(plain).targetName, "Own") << "an output without a name is listed under the target's name";
    EXPECT_EQ(out.at(plain).outputIndex, 2);

    // The own name went to the targets with every introduction.
    for (const TESTTARGET::TargetRequest& r : harness.requests("Own", VELMORA::NAME_REQ)) EXPECT_EQ(r.payload, "Torvanell Velmora");
    // The loop above passes with no requests at all, so this checks that at least one name request
    // reached "Own".
    EXPECT_FALSE(harness.requests("Own", VELMORA::NAME_REQ).empty());
}

TEST_F(FinderExportTest, NoTargetGivesAnEmptyListAndTrue)
{
    ASSERT_TRUE(harness.configure("[]"));
    TargetInfoMap out;
    out[Endpoint6::loopback(1)] = VELMORA::TargetInfo();
    // An empty network is still a successful search: true, with the stale entry gone.
    EXPECT_TRUE(finder->find(out, {}, 0));
    EXPECT_TRUE(out.empty());
}

TEST_F(FinderExportTest, PathsIdentifiersAndServiceNames)
{
    // The settings file lies under the application data folder, while the original settings file
    // lies beside the executable.
    EXPECT_EQ(finder->getSettingPath(), applicationData() + "\\Torvanell Velmora\\setting.inf");
    std::string folder = TAVRO::executablePath();
    // The concatenation below relies on stripFileName leaving the trailing separator in the
    // folder.
    ASSERT_TRUE(TAVRO::stripFileName(folder));
    EXPECT_EQ(finder->getSettingOrgPath(), folder + "setting_org.inf");
    // Both the find identifier and the product identifier are the same "TRVNLVLM" value.
    EXPECT_EQ(finder->getFindID(), driverProductId);
    EXPECT_EQ(finder->getProductID(), driverProductId);
    EXPECT_EQ(finder->getSyncName(), "vastimoranelo/TRVNLVLM/asio_sync/");
    EXPECT_EQ(finder->getAsioName(), "TRVNLVLM_ASIO_1_100_0");
}

} // namespace
