#pragma once
// Self-registration: the class entry under HKEY_CLASSES_ROOT\CLSID that COM loads the library
// through, and the driver's entry under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO that hosts list.
#include <guiddef.h>

// Results of registerDriver and unregisterDriver.
enum RegistrationResult : int {
    registrationDone = 0,
    moduleNotLoaded = -101,
    modulePathEmpty = -102,
    classIdTextFailed = -103,
    classIdAnsiFailed = -104,
};

int registerDriver(REFCLSID clsid);
int unregisterDriver(REFCLSID clsid);
