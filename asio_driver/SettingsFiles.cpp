/*
 * Picks a driver's settings file: the user's file if it loads, else the file that setting_path.inf
 * names under SettingPath if that loads, else the factory file. The control panel path is the
 * module folder plus the factory file's ASIOControlPanel. A settings file whose Version differs
 * from the factory's is overwritten with the factory content.
 */
#include "asio_driver/SettingsFiles.h"

#include "asio_driver/ProductIdentity.h"
#include "tavro/src/InfFile.h"

using TAVRO::InfFile;

std::string userSettingPathFor(const std::string& appDataFolder)
{
    if (appDataFolder.empty()) return std::string();
    return appDataFolder + "\\" + registrationName + "\\setting.inf";
}

SettingsFiles resolveSettingsFiles(const std::string& userSettingPath, const std::string& moduleFolder)
{
    SettingsFiles files;
    files.settingPath = userSettingPath;
    files.factoryPath = moduleFolder + "setting_org.inf";
    files.controlPanelPath = moduleFolder;

    bool runsOnFactoryFile = false;
    InfFile user;
    if (!user.load(files.settingPath)) {
        InfFile pointer;
        pointer.load(moduleFolder + "setting_path.inf");
        const std::string named = pointer.get("SettingPath");
        InfFile other;
        if (!named.empty() && other.load(named)) {
            files.settingPath = named;
        } else {
            files.settingPath = files.factoryPath;
            runsOnFactoryFile = true;
        }
    }

    InfFile factory;
    // Without a factory file, controlPanelPath stays the bare module folder and no version check
    // runs.
    if (!factory.load(files.factoryPath)) return files;
    files.controlPanelPath += factory.get("ASIOControlPanel");
    if (runsOnFactoryFile) return files;

    InfFile current;
    if (current.load(files.settingPath) && current.get("Version") != factory.get("Version")) {
        current.assignContent(factory);
        current.save(files.settingPath);
    }
    return files;
}
