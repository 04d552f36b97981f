// Which settings file a driver object uses, and the replacement of an outdated one by the
// factory file, as a table of folders on disk.
#include "asio_driver/SettingsFiles.h"

#include "tavro/src/InfFile.h"
#include "tests/asio_driver/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

using DRIVER_TEST::readText;
using DRIVER_TEST::writeText;

namespace {

// Which of the three files the resolved setting path must name.
enum class Chosen { user, named, factory };

// An empty optional means that file is not written for the case.
struct FilesCase {
    const char* what;
    std::optional<std::string> user;     // the user's setting.inf
    std::optional<std::string> pointer;  // setting_path.inf; "@named" stands for the named file's path
    std::optional<std::string> named;    // the file setting_path.inf names
    std::optional<std::string> factory;  // setting_org.inf
    Chosen chosen;
    bool replaced;                       // the chosen file now holds the factory's contents
};

class SettingsFilesTest : public DRIVER_TEST::SettingsFolder {};

TEST_F(SettingsFilesTest, TheFileInUseAndItsVersionCheck)
{
    const std::string v2 = "Version=2\r\nCycleTime=2000\r\n";
    const std::string v3 = "Version=3\r\nCycleTime=3000\r\nASIOControlPanel=panel\\cp.exe\r\n";
    // The user's file wins when it exists and loads, then the file that setting_path.inf names if
    // that file exists, else the factory file. A chosen file is replaced when it has Version 2 or
    // no Version against the factory's 3, and never without a factory file.
    const FilesCase cases[] = {
        {"nothing at all", {}, {}, {}, {}, Chosen::factory, false},
        {"first run: factory only", {}, {}, {}, v3, Chosen::factory, false},
        {"older user file", v2, {}, {}, v3, Chosen::user, true},
        {"user file of the factory version", "Version=3\r\nCycleTime=1\r\n", {}, {}, v3, Chosen::user, false},
        {"user file without Version", "CycleTime=1\r\n", {}, {}, v3, Chosen::user, true},
        {"neither has a Version", "CycleTime=1\r\n", {}, {}, "CycleTime=9\r\n", Chosen::user, false},
        {"user file, no factory file", v2, {}, {}, {}, Chosen::user, false},
        {"setting_path.inf names a file", {}, "SettingPath=@named", v2, v3, Chosen::named, true},
        {"named file of the factory version", {}, "SettingPath=@named", "Version=3\r\n", v3, Chosen::named, false},
        {"setting_path.inf names a missing file", {}, "SettingPath=@missing", {}, v3, Chosen::factory, false},
        {"setting_path.inf without the key", {}, "Other=1", v2, v3, Chosen::factory, false},
        {"unreadable user file", std::string("Version=1\x01\r\n"), "SettingPath=@named", v2, v3, Chosen::named, true},
        {"user file wins over setting_path.inf", v2, "SettingPath=@named", v2, v3, Chosen::user, true},
    };
    int n = 0;
    for (const FilesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own folders, e.g. "case0module", so files from an
        // earlier case cannot be found by a later one.
        const std::string base = "case" + std::to_string(n++);
        const std::string module = driverFolder(base + "module");
        const std::string user = driverFolder(base + "user") + "setting.inf";
        const std::string named = driverFolder(base + "other") + "named.inf";
        const std::string factory = module + "setting_org.inf";
        if (c.user) writeText(user, *c.user);
        if (c.named) writeText(named, *c.named);
        if (c.factory) writeText(factory, *c.factory);
        if (c.pointer) {
            std::string text = *c.pointer;
            const size_t at = text.find('@');
            // "@named" becomes the named file's path; any other marker, such as "@missing",
            // becomes that path plus ".x", which no case writes.
            if (at != std::string::npos) text = text.substr(0, at) + (text.substr(at) == "@named" ? named : named + ".x");
            writeText(module + "setting_path.inf", text);
        }

        // Resolution may rewrite the chosen file, so the content checks must come after it.
        const SettingsFiles files = resolveSettingsFiles(user, module);

        const std::string expected = c.chosen == Chosen::user ? user : c.chosen == Chosen::named ? named : factory;
        EXPECT_EQ(files.settingPath, expected);
        EXPECT_EQ(files.factoryPath, factory);
        // Only v3 has an ASIOControlPanel key, and its relative value is joined to the module
        // folder; every other case expects the bare module folder.
        EXPECT_EQ(files.controlPanelPath, c.factory && *c.factory == v3 ? module + "panel\\cp.exe" : module);
        if (c.chosen == Chosen::factory) {
            // Falling back to the factory file must not create a user file.
            EXPECT_EQ(c.user.has_value(), std::filesystem::exists(user)) << "no user file is made";
            continue;
        }
        const std::string original = c.chosen == Chosen::user ? *c.user : *c.named;
        if (c.replaced) {
            // A replaced file is compared through InfFile's equality rather than as raw text.
            TAVRO::InfFile now, wanted;
            ASSERT_TRUE(now.load(expected));
            ASSERT_TRUE(wanted.load(factory));
            EXPECT_TRUE(now == wanted) << readText(expected);
        } else {
            // A file that is not replaced keeps its exact bytes.
            EXPECT_EQ(readText(expected), original);
        }
        // The factory file itself must stay as written.
        if (c.factory) {
            EXPECT_EQ(readText(factory), *c.factory);
        }
    }
}

TEST_F(SettingsFilesTest, TheUserFileLiesInTheDriversFolderOfTheApplicationData)
{
    // The user's file sits in the driver's own subfolder of the application data folder; an empty
    // folder gives an empty path, not a relative one.
    EXPECT_EQ(userSettingPathFor("C:\\Users\\me\\AppData\\Roaming"),
              "C:\\Users\\me\\AppData\\Roaming\\Torvanell Velmora\\setting.inf");
    EXPECT_EQ(userSettingPathFor(""), "");
}

} // namespace
