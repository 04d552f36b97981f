#pragma once
// Which settings file a driver object uses: the user's file, else the file that
// setting_path.inf names, else the factory file setting_org.inf beside the driver. A user file
// whose Version differs from the factory file's is replaced by a copy of the factory file.
#include <string>

struct SettingsFiles {
    std::string settingPath;       // the settings file in use
    std::string factoryPath;       // moduleFolder + "setting_org.inf"
    std::string controlPanelPath;  // moduleFolder + the factory file's ASIOControlPanel
};

// The user's settings file inside the application-data folder; "" without that folder.
std::string userSettingPathFor(const std::string& appDataFolder);

// Decides the files for a driver in moduleFolder (ending with '\') and brings an outdated
// settings file up to the factory version.
SettingsFiles resolveSettingsFiles(const std::string& userSettingPath, const std::string& moduleFolder);
