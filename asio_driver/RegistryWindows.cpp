/*
 * Opens registry keys for each call and closes them before returning. deleteKeyTree builds a
 * deepest-first list with collectKeyTree, in which each entry holds an open handle and its
 * parent's handle, and deletes each key by name relative to that parent. Each helper returns -1
 * for failure.
 */
#include "asio_driver/RegistryWindows.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD nameRoom = 360;

struct KeyNode {
    HKEY parent;
    HKEY key;
    std::string name;
};

// Lists the key parent\name and all its subkeys, every key after all of its descendants. A key
// that does not open with full access is left out, so that the deletion of its ancestors fails.
void collectKeyTree(HKEY parent, const std::string& name, std::vector<KeyNode>& list)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char subkey[nameRoom];
    for (DWORD index = 0; RegEnumKeyA(key, index, subkey, nameRoom) == ERROR_SUCCESS; ++index) {
        collectKeyTree(key, subkey, list);
    }
    // Pushed after its subkeys, so this key's handle, which they use as their parent, stays open
    // until they are deleted.
    list.push_back(KeyNode{parent, key, name});
}

} // namespace

int registryKeyExists(HKEY root, const char* subkey)
{
    if (!subkey) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegCloseKey(key);
    return 1;
}

int createRegistryKey(HKEY root, const char* parent, const char* name)
{
    const std::string full = std::string(parent) + "\\" + name;
    // An existing key counts as success and is left unchanged.
    if (registryKeyExists(root, full.c_str()) == 1) return 0;
    HKEY parentKey = nullptr;
    if (RegOpenKeyExA(root, parent, 0, KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS) return -1;
    HKEY key = nullptr;
    const LONG created = RegCreateKeyA(parentKey, name, &key);
    RegCloseKey(parentKey);
    if (created != ERROR_SUCCESS) return -1;
    RegCloseKey(key);
    return 0;
}

int setRegistryString(HKEY root, const char* subkey, const char* valueName, const char* text)
{
    if (!subkey) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return -1;
    const LONG written = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                        static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(key);
    return written == ERROR_SUCCESS ? 0 : -1;
}

int readRegistryDefault(const char* subkey, char* buffer, DWORD size)
{
    if (!subkey) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD type = 0;
    DWORD length = 0;
    int result = -1;
    // The first query only sizes the value: a value over 360 bytes, or one that leaves no room for
    // a terminator, gives -1.
    if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &length) == ERROR_SUCCESS && type == REG_SZ &&
        length <= nameRoom && length < size) {
        // Reads at most size-1 bytes and terminates at the byte count returned: for a 50-byte
        // value read into 361 bytes, a zero also goes to buffer[50].
        length = size - 1;
        if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) ==
            ERROR_SUCCESS) {
            buffer[length < size ? length : size - 1] = '\0';
            result = 0;
        }
    }
    RegCloseKey(key);
    return result;
}

int deleteKeyTree(HKEY root, const char* parent, const char* name)
{
    HKEY parentKey = nullptr;
    if (RegOpenKeyExA(root, parent, 0, KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS) return -1;
    std::vector<KeyNode> list;
    collectKeyTree(parentKey, name, list);
    for (const KeyNode& node : list) {
        RegCloseKey(node.key);
        // Each handle is closed just before its own key is deleted; its parent's handle is still
        // open, since the parent comes later in the list.
        RegDeleteKeyA(node.parent, node.name.c_str());
    }
    RegCloseKey(parentKey);
    // An empty list means the key itself did not open with full access.
    return list.empty() ? -1 : 0;
}
