/*
 * Declares the finder handed out by DllVelmorafind. getFindID and getProductID return the two
 * identifiers fixed at construction; the other overrides are defined in the source file.
 */
#pragma once
#include "asio_driver/FinderCall.h"

class asio_velmora_find : public VELMORA::asio_velmora_find_call {
public:
    asio_velmora_find(const std::string& folderName, const std::string& serviceNamespace, const std::string& version);

    bool find(VELMORA::TargetInfoMap& out, const std::vector<TAVRO::Endpoint6>& addresses,
              uint16_t interfaceIndex) override;
    std::string getSettingPath() override;
    std::string getSettingOrgPath() override;
    uint64_t getFindID() override { return FindID; }
    uint64_t getProductID() override { return ProductID; }
    std::string getSyncName() override;
    std::string getAsioName() override;

    uint64_t FindID;
    uint64_t ProductID;
    /* Used as the finder's own name in each search. */
    std::string folderName;
    std::string serviceNamespace;
    std::string version;
};
