// The driver DLL as hosts and installers meet it: regsvr32 in and out of the registry, a host
// that finds the driver under SOFTWARE\ASIO, creates it through COM with the CLSID as interface
// and calls through the IASIO table, the class factory reached with LoadLibrary, and the
// settings the driver object resolves from the user's and the factory files; initialised against
// the test target's Sink, the requests it refuses and the figures it reports. Nothing of the
// driver's own code is linked in: only its interface declaration.
#include "asio_driver/Asio.h"
#include "asio_driver/DriverClassId.h"
#include "tavro/src/InfFile.h"
#include "tests/asio_driver/DriverFiles.h"
#include "tests/asio_driver/LogReceiver.h"
#include "tests/asio_driver/SettingsTestSupport.h"
#include "tests/asio_driver/TestHost.h"
#include "tests/target/TargetHarness.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace DRIVER_TEST;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN64
// The DLL name and the registry view of the other architecture follow the bitness of the test
// build, so each build registers and looks up only its own copy of the driver.
const char* const dllName = "asio_torvanell_x64.dll";
// From a 64-bit process KEY_WOW64_32KEY opens the 32-bit registry view, and the reverse from a
// 32-bit one; the registration test uses it to check that this build's keys stay out of that view.
const REGSAM otherView = KEY_WOW64_32KEY;
#else
const char* const dllName = "asio_torvanell_w32.dll";
const REGSAM otherView = KEY_WOW64_64KEY;
#endif
const std::string classKey = std::string("CLSID\\") + driverClassIdText;
// The key under HKEY_LOCAL_MACHINE where a host finds the driver's CLSID and description.
const std::string driverKey = "SOFTWARE\\ASIO\\Torvanell Velmora";

// Parses the text form of the class id; a failed parse is recorded through EXPECT_EQ and the test
// goes on with whatever the call left in clsid.
CLSID driverClassId()
{
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(wide(driverClassIdText).c_str(), &clsid), S_OK);
    return clsid;
}

using CanUnloadFunction = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Looks the DLL up among the modules already loaded instead of loading it, so the answer reflects
// the objects and locks of the copy COM or LoadLibrary brought in; E_FAIL when that copy is not
// loaded or has no DllCanUnloadNow export.
HRESULT canUnloadNow()
{
    HMODULE module = GetModuleHandleA(dllName);
    if (!module) return E_FAIL;
    // Casting through void* turns the FARPROC that GetProcAddress returns into the exact function
    // pointer type.
    auto f = reinterpret_cast<CanUnloadFunction>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return f ? f() : E_FAIL;
}

// An aggregating object that counts what its inner object forwards to it.
struct Outer : IUnknown {
    // Each AddRef that the aggregated inner object forwards to its outer object.
    ULONG addRefs = 0;
    // Each Release forwarded the same way.
    ULONG releases = 0;
    // Refuses every interface, so any query answered in the aggregation test has to come from the
    // inner object itself.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Reports one more than the forwarded count, so a caller never sees the count fall to a value
    // that would mean destruction.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++addRefs + 1; }
    // Always answers 1: the object lives on the stack and must not look released to the inner
    // object.
    ULONG STDMETHODCALLTYPE Release() override { return ++releases, 1; }
};

// Each test gets a fresh temporary folder with the given prefix; folder_ is where the DLL and its
// factory file are installed.
class DriverHostTest : public TAVRO_TEST::TempFolder {
protected:
    DriverHostTest() : TempFolder("asio-host-") {}

    void SetUp() override
    {
        TempFolder::SetUp();
        // COM has to be initialised on the test thread before CoCreateInstance; the driver
        // registers itself with ThreadingModel Apartment.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        // The per-user settings folder the driver reads; it is cleared before each test so a user
        // file from an earlier test cannot change the figures the next one expects.
        userFolder = applicationData() + "\\Torvanell Velmora\\";
        fs::remove_all(fs::u8path(userFolder));
        // driverPath is the installed copy, not the built DLL, so registration and the factory
        // file refer to the temporary folder.
        driverPath = install(folder_);
    }
    void TearDown() override
    {
        // Unregistering even when a test never registered is harmless: the registration test shows
        // /u returns 0 with nothing registered.
        regsvr32("/u \"" + driverPath + "\"");
        CoUninitialize();
        fs::remove_all(fs::u8path(userFolder));
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing, because the loaded DLL
        // file cannot be deleted while it is in use.
        fs::remove_all(root_, ignored);  // the DLL stays loaded in this process
    }

    // Copies the DLL and a factory settings file into folder; the DLL's path.
    std::string install(const std::string& folder)
    {
        // Installing into a new subfolder gives a second file path, which registration treats as a
        // different file.
        fs::create_directories(fs::u8path(folder));
        const std::string path = folder + dllName;
        // overwrite_existing lets the same folder be installed again without failing.
        fs::copy_file(fs::u8path(builtDriverPath()), fs::u8path(path), fs::copy_options::overwrite_existing);
        // The factory settings file sits beside the DLL, where the driver object looks for
        // setting_org.inf.
        writeText(folder + "setting_org.inf", factoryText);
        return path;
    }

    // Follows a host's route: reads the CLSID string from the driver's key, parses it and passes
    // it to CoCreateInstance as both the class and the interface id; returns null when creation
    // fails.
    IASIO* createAsHostDoes()
    {
        // Registration must have run first, or the CLSID value does not exist.
        const std::string text = stringValue(HKEY_LOCAL_MACHINE, driverKey, "CLSID");
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(wide(text).c_str(), &clsid), S_OK) << text;
        IASIO* driver = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver)),
                  S_OK);
        return driver;
    }

    // The four figures in call order, so index 2 is the preferred size that several tests check.
    std::vector<long> bufferSizes(IASIO* driver)
    {
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        return {minSize, maxSize, preferred, granularity};
    }

    // Version=3 is the version the driver accepts as current; a user file built from this text is
    // kept, and its preferred size of 77 is the figure the latency examples multiply.
    const std::string factoryText = "Version=3\r\nASIOBufferSizeMin=3\r\nASIOBufferSizeMax=5000\r\nASIOBufferSizePre=77\r\n";
    std::string userFolder;
    std::string driverPath;
};

TEST_F(DriverHostTest, Regsvr32WritesAndRemovesBothEntriesInTheProcessView)
{
    // regsvr32 answers with its exit code; 0 means the DLL's registration entry point succeeded.
    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey, nullptr), "Torvanell Velmora");
    // The stored server path is in lower case, so the comparison lowers the installed path as
    // well.
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr), lowerCase(driverPath));
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(stringValue(HKEY_LOCAL_MACHINE, driverKey, "CLSID"), driverClassIdText);
    EXPECT_EQ(stringValue(HKEY_LOCAL_MACHINE, driverKey, "Description"), "Torvanell Velmora");
    // The other architecture's view does not see this build.
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, driverKey, otherView));
    // The class entry is looked for under HKEY_LOCAL_MACHINE directly, where it must exist only in
    // the process's own view.
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\" + classKey, otherView));
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\" + classKey));

    ASSERT_EQ(regsvr32("/u \"" + driverPath + "\""), 0);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, classKey));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, driverKey));
    // The shared parent key of all drivers stays after unregistering; only this driver's subkey
    // goes.
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO"));
    // Nothing registered: still done.
    EXPECT_EQ(regsvr32("/u \"" + driverPath + "\""), 0);
}

// The same file registered again keeps the class tree as it stands, extra subkeys and stored path
// included, while the driver key is written anew; another file replaces the class tree.
TEST_F(DriverHostTest, ReRegistrationKeepsTheClassEntryOfTheSameFileAndRewritesItForAnother)
{
    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    HKEY extra = nullptr;
    // A three-level subkey that registration of the same file must leave in place.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (classKey + "\\Extra\\Deeper\\Deepest").c_str(), &extra), ERROR_SUCCESS);
    RegCloseKey(extra);
    HKEY driver = nullptr;
    // A subkey of the driver key that every registration must remove.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (driverKey + "\\Stray").c_str(), &driver), ERROR_SUCCESS);
    RegCloseKey(driver);
    // A stored path that differs in letter case only counts as the same file.
    std::string upper = driverPath;
    // Casting to unsigned char keeps toupper defined for bytes above 127 in the path.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // RegSetValueA writes the default value of the InprocServer32 subkey, the server path
    // registration compares against.
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, (classKey + "\\InprocServer32").c_str(), REG_SZ, upper.c_str(),
                           static_cast<DWORD>(upper.size())),
              ERROR_SUCCESS);

    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, classKey + "\\Extra\\Deeper\\Deepest"));
    // The upper-case path survives, which shows the class tree was not rewritten.
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr), upper);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, driverKey + "\\Stray"));
    EXPECT_EQ(stringValue(HKEY_LOCAL_MACHINE, driverKey, "CLSID"), driverClassIdText);

    const std::string moved = install(folder_ + "Moved Folder\\");
    // The moved copy differs by more than letter case, so its registration clears Extra and writes
    // its own lower-case path.
    ASSERT_EQ(regsvr32("\"" + moved + "\""), 0);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, classKey + "\\Extra"));
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", nullptr), lowerCase(moved));
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, classKey, nullptr), "Torvanell Velmora");

    // Unregistering removes a class tree with subkeys of subkeys.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (classKey + "\\Extra\\Deeper").c_str(), &extra), ERROR_SUCCESS);
    // A deeper tree again, so that unregistering has to remove subkeys of subkeys.
    RegCloseKey(extra);
    ASSERT_EQ(regsvr32("/u \"" + moved + "\""), 0);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, classKey));
}

// Once created, the object holds the module; only its last Release lets the DLL report that it can
// unload.
TEST_F(DriverHostTest, AHostCreatesTheDriverAndCallsThroughTheTable)
{
    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    IASIO* driver = createAsHostDoes();
    ASSERT_NE(driver, nullptr);
    // S_FALSE while any object of the DLL is alive.
    EXPECT_EQ(canUnloadNow(), S_FALSE);

    // A new object starts with one reference, so AddRef answers 2 and Release returns it to 1.
    EXPECT_EQ(driver->AddRef(), 2u);
    EXPECT_EQ(driver->Release(), 1u);
    IUnknown* unknown = nullptr;
    // QueryInterface adds a reference, which the Release right after gives back.
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown->Release(), 1u);
    IASIO* again = nullptr;
    // Asking for the CLSID as an interface yields the same pointer, which is how hosts reach the
    // IASIO table.
    ASSERT_EQ(driver->QueryInterface(driverClassId(), reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, driver);
    EXPECT_EQ(again->Release(), 1u);
    // Preset to a non-null value so the check sees the refused query clear the out pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Operations that answer now, with their arguments in place.
    char name[32];
    // Filling with 'x' first means STREQ passes only if the driver wrote a terminator at the
    // start.
    memset(name, 'x', sizeof name);
    driver->getDriverName(name);
    EXPECT_STREQ(name, "");
    char text[124];
    memset(text, 'x', sizeof text);
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(driver->getDriverVersion(), 1);
    // Minimum, maximum and preferred come from the factory file written by install; granularity is
    // -1.
    EXPECT_EQ(bufferSizes(driver), (std::vector<long>{3, 5000, 77, -1}));
    long in = 5, out = 5;
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 0);
    // Before init the output latency is six blocks of the preferred size: 6 x 77 = 462.
    EXPECT_EQ(out, 6 * 77) << "six ring blocks of the preferred size, no Sink yet";
    // Operations without a target yet answer their failure values.
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(driver->canSampleRate(48000.0), ASE_NoClock);
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    // The failed calls leave the preferred size as the factory file set it.
    EXPECT_EQ(bufferSizes(driver)[2], 77);

    // The last reference gone, the module has no object left and may unload.
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(DriverHostTest, TheClassFactoryThroughLoadLibrary)
{
    // Loaded by path without registration: DllGetClassObject works without any registry entry.
    HMODULE module = LoadLibraryW(wide(driverPath).c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(getClassObject, nullptr);
    const CLSID clsid = driverClassId();

    IClassFactory* factory = nullptr;
    // An unknown class answers CLASS_E_CLASSNOTAVAILABLE, the known class with an interface other
    // than IClassFactory answers E_NOINTERFACE.
    EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(getClassObject(clsid, IID_IDispatch, reinterpret_cast<void**>(&factory)), E_NOINTERFACE);
    ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);

    IASIO* driver = nullptr;
    // The CLSID serves as the IASIO interface id here too.
    ASSERT_EQ(factory->CreateInstance(nullptr, clsid, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(driver->AddRef(), 2u);
    EXPECT_EQ(driver->Release(), 1u);
    IUnknown* plain = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&plain)), S_OK);
    // An object created for IUnknown also starts at one reference, so a single Release destroys
    // it.
    EXPECT_EQ(plain->Release(), 0u);
    // Preset to non-null so the check sees the refused creation clear it.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(driver->Release(), 0u);
    // The factory still holds a reference at this point, yet the module may unload: factory
    // references do not count, only objects and LockServer.
    EXPECT_EQ(canUnloadNow(), S_OK) << "every object made above is gone";

    // Aggregated: the inner object's IASIO answers through its outer object.
    Outer outer;
    // Under aggregation only IUnknown may be asked for; the inner object's IASIO is reached
    // afterwards through its IUnknown.
    EXPECT_EQ(factory->CreateInstance(&outer, clsid, reinterpret_cast<void**>(&driver)), E_NOINTERFACE);
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // The IASIO interface of an aggregated object forwards reference counting to the outer object:
    // one AddRef here, one Release below.
    ASSERT_EQ(inner->QueryInterface(clsid, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(outer.addRefs, 1u);
    driver->Release();
    EXPECT_EQ(outer.releases, 1u);
    // The inner object still lives, held by inner, so the module cannot unload yet.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // The inner IUnknown keeps its own count, which this Release takes to zero.
    EXPECT_EQ(inner->Release(), 0u);

    // A server lock alone keeps the module from unloading until it is released.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(DriverHostTest, TheDriverObjectResolvesItsSettingsFiles)
{
    // Each case creates the object through the registry, so registration comes first.
    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    const std::string userFile = userFolder + "setting.inf";
    struct Case {
        const char* what;
        const char* user;        // null: no user file
        const char* pathTarget;  // null: no setting_path.inf
        long preferred;
        bool userReplaced;
    };
    // A user file with Version=2 is outdated and is replaced by the factory file, so 77 applies;
    // with Version=3 its 128 applies; setting_path.inf beside the DLL names another file whose 64
    // applies while no user file is made.
    const Case cases[] = {
        {"factory file only", nullptr, nullptr, 77, false},
        {"outdated user file", "Version=2\r\nASIOBufferSizePre=128\r\n", nullptr, 77, true},
        {"current user file", "Version=3\r\nASIOBufferSizePre=128\r\n", nullptr, 128, false},
        {"setting_path.inf", nullptr, "Version=3\r\nASIOBufferSizePre=64\r\n", 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no user folder and no setting_path.inf, so no file from the
        // previous case is read.
        fs::remove_all(fs::u8path(userFolder));
        fs::remove(fs::u8path(folder_ + "setting_path.inf"));
        if (c.user) {
            fs::create_directories(fs::u8path(userFolder));
            writeText(userFile, c.user);
        }
        if (c.pathTarget) {
            writeText(folder_ + "named.inf", c.pathTarget);
            // setting_path.inf holds the full path of the file to read instead.
            writeText(folder_ + "setting_path.inf", "SettingPath=" + folder_ + "named.inf\r\n");
        }
        IASIO* driver = createAsHostDoes();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(bufferSizes(driver)[2], c.preferred);
        driver->Release();
        if (c.user) {
            TAVRO::InfFile now, factory;
            ASSERT_TRUE(now.load(userFile));
            ASSERT_TRUE(factory.load(folder_ + "setting_org.inf"));
            // The parsed contents are compared rather than the bytes, so the replaced file need
            // not match the factory file's line endings.
            EXPECT_EQ(now == factory, c.userReplaced) << readText(userFile);
        } else {
            // Neither the factory-only case nor the setting_path.inf case writes a user file.
            EXPECT_FALSE(fs::exists(fs::u8path(userFile))) << "no user file is made";
        }
    }
}

TEST_F(DriverHostTest, DebugInfBesideTheSettingsFileSwitchesTheLogOn)
{
    ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    // The receiver has to be bound before the driver object starts logging.
    LogReceiver receiver;
    ASSERT_TRUE(receiver.bound);
    fs::create_directories(fs::u8path(userFolder));
    // A current user file, so debug.inf beside it is the only switch under test.
    writeText(userFolder + "setting.inf", "Version=3\r\n");

    IASIO* driver = createAsHostDoes();
    ASSERT_NE(driver, nullptr);
    driver->Release();
    // Without debug.inf the first object logs nothing.
    EXPECT_TRUE(receiver.lines().empty()) << "nothing is logged without debug.inf";

    // debug.inf in the same folder as setting.inf turns logging on for objects created afterwards.
    writeText(userFolder + "debug.inf", "Debug=enable\r\n");
    driver = createAsHostDoes();
    ASSERT_NE(driver, nullptr);
    char name[32];
    driver->getDriverName(name);
    // A second object of the process logs through the same sink.
    IASIO* second = createAsHostDoes();
    ASSERT_NE(second, nullptr);
    second->getDriverName(name);
    second->Release();
    driver->Release();
    // Lines arrive in creation order: each object logs its settings loads and its version at
    // creation, then its getDriverName call, before the releases add their teardown lines.
    std::vector<std::string> lines = receiver.lines();
    // COM loaded the DLL by its registered path, which is in lower case.
    for (std::string& line : lines)
        if (line.compare(0, 17, "settingOrgPath : ") == 0) line = lowerCase(line);
    std::vector<std::string> expected = {
        "LoadInf : " + userFolder + "setting.inf",
        "load debug: " + userFolder + "debug.inf",
        "settingorgpath : " + lowerCase(folder_) + "setting_org.inf",
        "Velmora ASIO DLL : 1_100_0",
        "getDriverName ",
        "LoadInf : " + userFolder + "setting.inf",
        "load debug: " + userFolder + "debug.inf",
        "settingorgpath : " + lowerCase(folder_) + "setting_org.inf",
        "Velmora ASIO DLL : 1_100_0",
        "getDriverName ",
    };
    // Each release stops and disposes, whether or not anything ran.
    const std::vector<std::string> teardown = {"stop", "SyncBuffer::disconnect", "disposeBuffers", "stop",
                                               "SyncBuffer::disconnect"};
    // Two releases, so the teardown sequence appears twice after both objects' creation lines.
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), teardown.begin(), teardown.end());
    EXPECT_EQ(lines, expected);
    // Both objects send from a single port, the one log sink of the process.
    EXPECT_EQ(receiver.senderPorts.size(), 1u);
}

// The driver initialised against the test target's Sink, driven by the project's test host.
class DriverTargetTest : public DriverHostTest {
protected:
    void SetUp() override
    {
        DriverHostTest::SetUp();
        // The target daemon must answer on both links before any test can configure a Sink.
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        // Each test creates the driver through the registry, so it registers once here.
        ASSERT_EQ(regsvr32("\"" + driverPath + "\""), 0);
    }
    void TearDown() override
    {
        // An empty target list, so the next test starts with no Sink configured.
        harness.configure("[]");
        DriverHostTest::TearDown();
    }

    // One target with one output: PCM and DSD capability words and its LATENCY_ANS numbers.
    bool sink(uint64_t pcm, uint64_t dsdLsb, const std::string& latency = "{}")
    {
        // The summary word takes pcm's second byte and adds a fixed pattern only when a DSD
        // capability word is given.
        const uint64_t summary = (pcm & 0xFF00) | (dsdLsb ? 0x110000 : 0);
        // One target on link tvt0 with one output on port 50140, whose capability words and
        // latency answer are the arguments.
        return harness.configure(
            "[{\"name\":\"L\",\"address\":\"fe80::63\",\"links\":[\"tvt0\"],\"productId\":5569921724882244180,"
            "\"outputs\":[{\"port\":50140,\"name\":\"Out\",\"version\":1,\"latency\":" + latency +
            ",\"caps\":{\"summary\":" + std::to_string(summary) + ",\"pcm\":" + std::to_string(pcm) +
            ",\"lsb\":" + std::to_string(dsdLsb) + "}}]}]");
    }
    // The factory text comes first, so the user file is current at Version=3 and is kept, with the
    // extra lines added to it.
    void userSettings(const std::string& lines)
    {
        fs::create_directories(fs::u8path(userFolder));
        // setting.inf in the user folder is the file the driver reads before the factory file.
        writeText(userFolder + "setting.inf", factoryText + lines);
    }
    // A stream of the given channels, rate and buffer size whose writer leaves the buffers
    // untouched; the tests look only at callbacks and figures.
    static HOSTTEST::StreamPlan plan(std::vector<long> channels, double rate, long bufferSize, bool dsd = false)
    {
        HOSTTEST::StreamPlan p;
        p.channels = std::move(channels);
        p.rate = rate;
        p.bufferSize = bufferSize;
        p.dsd = dsd;
        p.writer = [](uint8_t* const*, int, uint32_t, uint32_t, uint64_t) {};
        return p;
    }
    // The input latency is always 0, which every call checks; the output latency is returned.
    static long outputLatency(IASIO* driver)
    {
        long in = -1, out = -1;
        EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, 0);
        return out;
    }
    static long sampleType(IASIO* driver)
    {
        ASIOChannelInfo info{};
        EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
        return info.type;
    }

    TESTTARGET::TargetHarness harness;
};

// The capability words passed to sink(); eight32 is stereo32 with one more bit set.
constexpr uint64_t stereo32 = 0x2 | 0x800 | (0xAull << 32) | (0xCull << 32) | (0x14ull << 32);
constexpr uint64_t eight32 = stereo32 | 0x10;
constexpr uint64_t dsd64Lsb = 0x2 | 0x10000 | 0x2000000 | 0x100000 | 0x400000 | (0x202ull << 32);

TEST_F(DriverTargetTest, CreateBuffersRefusesWhatTheFillCouldNotServeAndKeepsNothingOfIt)
{
    ASSERT_TRUE(sink(eight32, dsd64Lsb));
    HOSTTEST::TestHost host;
    // create answers an empty string on success, or a description of what failed.
    ASSERT_EQ(host.create(), "");
    IASIO* driver = host.driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    // A copy of the host's callback record with bufferSwitch cleared, to be refused.
    ASIOCallbacks full = host.callbackRecord();
    ASIOCallbacks noSwitch = full;
    noSwitch.bufferSwitch = nullptr;
    struct Case {
        const char* what;
        bool dsd;
        long outputs;
        long bufferSize;
        ASIOCallbacks* callbacks;
        ASIOError result;
    };
    // 16384 + 8 is a whole number of bytes but not of 32-bit words, 16384 + 32 is both; 8 outputs
    // of 2^24 frames at 4 bytes need 2^29 bytes and are refused, while 2^24 one-bit samples need
    // 2^21 bytes per channel and are made.
    const Case cases[] = {
        {"no bufferSwitch", false, 2, 512, &noSwitch, ASE_InvalidParameter},
        {"a DSD size of whole bytes but not words", true, 2, 16384 + 8, &full, ASE_InvalidParameter},
        {"a DSD size of whole words", true, 2, 16384 + 32, &full, ASE_OK},
        {"8 x 2^24 frames of 32 bits wrap the ring block", false, 8, 1 << 24, &full, ASE_InvalidParameter},
        {"8 x 2^24 one-bit samples", true, 8, 1 << 24, &full, ASE_OK},
        {"no callbacks record: made, start refuses", false, 2, 512, nullptr, ASE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASIOIoFormat format{};
        format.formatType = c.dsd ? kASIODSDFormat : kASIOPCMFormat;
        // The format is set before every createBuffers, which works because each case disposes its
        // buffers at the end.
        ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        // An input entry in front, then the outputs.
        std::vector<ASIOBufferInfo> infos(size_t(c.outputs) + 1, ASIOBufferInfo{});
        infos[0].isInput = ASIOTrue;
        for (long k = 0; k < c.outputs; ++k) infos[size_t(k) + 1].channelNum = k;
        EXPECT_EQ(driver->createBuffers(infos.data(), long(infos.size()), c.bufferSize, c.callbacks), c.result);
        ASIOChannelInfo info{};
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        // A refused call leaves the channel inactive; a made one leaves it active until
        // disposeBuffers.
        EXPECT_EQ(info.isActive, c.result == ASE_OK ? ASIOTrue : ASIOFalse);
        if (c.result != ASE_OK) {
            // A refused call hands no buffer pointer back to the host.
            for (const ASIOBufferInfo& entry : infos) EXPECT_EQ(entry.buffers[0], nullptr);
        }
        if (!c.callbacks) {
            // Buffers made without a callbacks record cannot stream, so start refuses.
            EXPECT_EQ(driver->start(), ASE_NotPresent);
        }
        // Disposing each time lets the next case switch the format, which is refused while buffers
        // exist.
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }

    // A time-info host without bufferSwitchTimeInfo is called through bufferSwitch.
    host.callbackRecord().bufferSwitchTimeInfo = nullptr;
    // Two outputs at 48 kHz in blocks of 256 frames.
    HOSTTEST::StreamPlan p = plan({0, 1}, 48000, 256);
    p.timeInfo = true;
    // Keeps the driver initialised above, whose callback record was just changed.
    p.renewDriver = false; // the driver the test initialised itself
    ASSERT_EQ(host.prepare(p), "");
    ASSERT_EQ(driver->start(), ASE_OK);
    // The stream has to reach eight callbacks even though bufferSwitchTimeInfo is missing.
    EXPECT_TRUE(host.waitForCallbacks(8, 20000));
    EXPECT_EQ(driver->stop(), ASE_OK);
    // firstFault describes the first fault the host saw in a callback.
    EXPECT_EQ(host.faults.load(), 0u) << host.firstFault;
}

TEST_F(DriverTargetTest, TheFormatSwitchesOnlyWithoutBuffers)
{
    ASSERT_TRUE(sink(stereo32, dsd64Lsb));
    HOSTTEST::TestHost host;
    ASSERT_EQ(host.create(), "");
    // A reference, so driver follows host.driver when prepare replaces the driver.
    IASIO*& driver = host.driver;
    ASSERT_EQ(host.prepare(plan({0, 1}, 48000, 256)), "");
    ASIOIoFormat dsd{}, pcm{}, now{};
    dsd.formatType = kASIODSDFormat;
    pcm.formatType = kASIOPCMFormat;

    // With buffers, also while they stream: refused, and the stream and the format stay.
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForCallbacks(4, 20000));
    // While streaming, a switch to DSD is refused with ASE_InvalidMode.
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_InvalidMode);
    // Four more callbacks after the refusal show the stream was not disturbed.
    EXPECT_TRUE(host.waitForCallbacks(host.callbacks.load() + 4, 20000)) << "the stream goes on";
    // Setting the format already in use is accepted even with buffers.
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS) << "the format in use";
    EXPECT_EQ(driver->stop(), ASE_OK);
    // Stopped but with buffers still made, the switch stays refused.
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_InvalidMode);
    ASSERT_EQ(driver->future(kAsioGetIoFormat, &now), ASE_SUCCESS);
    EXPECT_EQ(now.formatType, kASIOPCMFormat);
    EXPECT_EQ(sampleType(driver), 18);
    // The refused switches leave the preferred size at the factory file's 77.
    EXPECT_EQ(bufferSizes(driver)[2], 77);

    // Without buffers it switches, and DSD buffers hold the other switch back in turn.
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    // Without buffers the switch succeeds and the channel reports the DSD sample type.
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
    EXPECT_EQ(sampleType(driver), 32);
    ASSERT_EQ(host.prepare(plan({0, 1}, 2822400, 2048, true)), "");
    // DSD buffers block the switch back to PCM as PCM buffers blocked the switch to DSD.
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &pcm), ASE_InvalidMode);
    EXPECT_EQ(sampleType(driver), 32);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    ASSERT_EQ(driver->setSampleRate(48000), ASE_OK); // a DSD rate would report DSD samples still
    EXPECT_EQ(sampleType(driver), 18);
}

TEST_F(DriverTargetTest, TheOutputLatencyIsTheRingAndTheDoubleBufferPlusTheSinksLatency)
{
    struct Case {
        const char* what;
        const char* settings;
        const char* latency;   // the Sink's LATENCY_ANS: current or granted, and hw, in 100 us
        double rate;
        bool dsd;
        long bufferSize;
        long beforeBuffers;    // ring blocks x preferred size + the Sink's microseconds in frames
        long withBuffers;      // ring blocks x buffer size + the same
    };
    // Before buffers the ring is counted in preferred sizes, with buffers in the buffer size;
    // disposing returns to the first figure.
    const Case cases[] = {
        // 6 blocks; (25 + 15) x 100 us at 48 kHz = 192 frames.
        {"PCM, the Sink's current latency", "", "{\"current\":25,\"hw\":15}", 48000, false, 256,
         6 * 77 + 192, 6 * 256 + 192},
        // 3 x 2 blocks (multiplier 2 at DSD64); 5000 us asked, (70 + 3) x 100 us granted at
        // 2822400 Hz = 20603.52 one-bit samples.
        {"DSD, a granted latency", "SyncBufferCount=3\r\nASIOBufferMulti=enable\r\nLatencyBuffer=5000\r\n",
         "{\"grant\":70,\"hw\":3}", 2822400, true, 2048, 6 * 77 * 32 + 20604, 6 * 2048 + 20604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty string leaves the user file at the factory values.
        userSettings(c.settings);
        ASSERT_TRUE(sink(stereo32, dsd64Lsb, c.latency));
        HOSTTEST::TestHost host;
        ASSERT_EQ(host.create(), "");
        IASIO* driver = host.driver;
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOIoFormat format{};
        format.formatType = c.dsd ? kASIODSDFormat : kASIOPCMFormat;
        ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        ASSERT_EQ(driver->setSampleRate(c.rate), ASE_OK);
        // Checked after setSampleRate, since the Sink's latency is converted at the current rate.
        EXPECT_EQ(outputLatency(driver), c.beforeBuffers);
        HOSTTEST::StreamPlan p = plan({0, 1}, c.rate, c.bufferSize, c.dsd);
        p.renewDriver = false; // the driver the test initialised itself
        ASSERT_EQ(host.prepare(p), "");
        // The same Sink latency added to six blocks of the buffer size.
        EXPECT_EQ(outputLatency(driver), c.withBuffers);
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
        // Disposing brings the figure back to the preferred size.
        EXPECT_EQ(outputLatency(driver), c.beforeBuffers);
    }
}

} // namespace
