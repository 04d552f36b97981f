#pragma once
// A fresh folder under the system's temporary folder for one test, removed again at its end.
// Several test programs (both architectures, other checkouts) may run at once: every run gets a
// folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace TAVRO_TEST {

#ifdef _WIN32
constexpr char pathSeparator = '\\';
#else
constexpr char pathSeparator = '/';
#endif

class TempFolder : public ::testing::Test {
protected:
    explicit TempFolder(const char* prefix) : prefix_(prefix) {}

    void SetUp() override
    {
        namespace fs = std::filesystem;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = fs::temp_directory_path() / (prefix_ + name + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        folder_ = root_.u8string();
        if (folder_.back() != pathSeparator) folder_ += pathSeparator;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
    std::string folder_;  // UTF-8, ends with the separator

private:
    std::string prefix_;
};

} // namespace TAVRO_TEST
