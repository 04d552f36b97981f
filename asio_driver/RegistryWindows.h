#pragma once
// Small helpers over the ANSI registry functions, in the process's own registry view.
#include <windows.h>

// -1 for a null path, 0 when the key does not open, 1 when it does.
int registryKeyExists(HKEY root, const char* subkey);
// root\parent\name; 0 when it exists or was created, -1 on failure.
int createRegistryKey(HKEY root, const char* parent, const char* name);
// A REG_SZ value with its terminator; 0 when written, -1 otherwise.
int setRegistryString(HKEY root, const char* subkey, const char* valueName, const char* text);
// The default value of HKEY_CLASSES_ROOT\subkey when it fits size bytes (at most 360): 0, else -1.
int readRegistryDefault(const char* subkey, char* buffer, DWORD size);
// Deletes root\parent\name and every key below it, deepest first. -1 when the parent does not
// open or nothing could be listed, else 0.
int deleteKeyTree(HKEY root, const char* parent, const char* name);
