// Stands in for the control-panel program in the tests: started without parameters, it writes
// the text of control_panel_edit.inf (beside itself) over the user's settings file, as a user
// who saved changed settings would; without that file it changes nothing. Then it ends, or, while
// control_panel_hold lies beside it, stays open as a user who has not yet closed it (it says so
// with control_panel_open beside it, which it removes as it ends).
#include <windows.h>
#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <string>

int main()
{
    char module[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    std::string folder(module, n);
    folder.erase(folder.find_last_of('\\') + 1);
    if (GetFileAttributesA((folder + "control_panel_hold").c_str()) != INVALID_FILE_ATTRIBUTES) {
        const std::string open = folder + "control_panel_open";
        std::ofstream(open, std::ios::binary).close();
        while (GetFileAttributesA((folder + "control_panel_hold").c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(10);
        DeleteFileA(open.c_str());
    }
    std::ifstream edit(folder + "control_panel_edit.inf", std::ios::binary);
    if (!edit) return 0;
    const std::string text((std::istreambuf_iterator<char>(edit)), std::istreambuf_iterator<char>());
    char appData[MAX_PATH];
    if (!SHGetSpecialFolderPathA(nullptr, appData, CSIDL_APPDATA, FALSE)) return 1;
    std::ofstream(std::string(appData) + "\\Torvanell Velmora\\setting.inf", std::ios::binary) << text;
    return 0;
}
