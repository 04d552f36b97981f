#pragma once
// The driver's class identifier: the same in both builds, in the class table, in the registry,
// and the interface identifier under which the driver object hands out IASIO.
#include <guiddef.h>

const CLSID CLSID_AsioVelmora = {0x87fc2d1c, 0xfc09, 0x4ad9, {0x8a, 0x4d, 0xd7, 0x51, 0x82, 0x13, 0xb0, 0xd0}};
// Its registry text form.
constexpr const char* driverClassIdText = "{87FC2D1C-FC09-4AD9-8A4D-D7518213B0D0}";
