/*
 * Provides the in-process COM server entry points for the driver's one class. DllGetClassObject
 * looks the CLSID up in the class table and hands out a new class factory bound to that entry. The
 * factory's CreateInstance calls the entry's create function and queries the new object for the
 * requested interface. DllCanUnloadNow allows unloading only when no LockServer lock is held, no
 * object derived from CBaseObject is alive and no module thread runs. DllMain only reports the
 * library's attach and detach, and whether the process is ending.
 */
#include "asio_driver/ClassFactoryWindows.h"

#include "asio_driver/AsioVelmora.h"
#include "asio_driver/DriverClassId.h"
#include "asio_driver/EntryGuard.h"
#include "asio_driver/ModuleThreadWindows.h"
#include "asio_driver/ProcessEndWindows.h"

#include <iterator>
#include <new>

int32_t serverLockCount = 0;

namespace {

// A single entry, with no init function.
const FactoryTemplate factoryTemplates[] = {
    {L"ZEZIVEVAZEROR", &CLSID_AsioVelmora, AsioVelmora::createInstance, nullptr},
};

HRESULT classObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    for (const FactoryTemplate& entry : factoryTemplates) {
        if (!entry.matches(clsid)) continue;
        // A new factory is made for each request, starting at a count of 0. The AddRef brings it
        // to 1, which is the caller's reference. It points into the static table, which outlives
        // it.
        CClassFactory* factory = new CClassFactory(&entry);
        *out = factory;
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT createObject(const FactoryTemplate& entry, IUnknown* outer, REFIID iid, void** out)
{
    HRESULT result = S_OK;
    // The create function reports through both its return value and result: null maps to
    // E_OUTOFMEMORY, and a failed result deletes the object it did build.
    CUnknown* object = entry.create(outer, &result);
    if (!object) return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The temporary reference keeps the object alive across the query. If the query fails, the
    // release takes the count from 1 to 0 and the object is destroyed. On success the count goes
    // 0, 1, 2, 1, leaving only the caller's reference.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(iid, out);
    object->NonDelegatingRelease();
    return result;
}

} // namespace

CClassFactory::CClassFactory(const FactoryTemplate* entry) : entry_(entry)
{
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // *out was already nulled, so a refused interface leaves the caller no dangling pointer.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return static_cast<ULONG>(++referenceCount_);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    // The factory deletes itself when its last reference goes.
    if (--referenceCount_ == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(referenceCount_);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    // COM allows an aggregating outer object to ask only for IUnknown.
    if (outer && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    return guardEntry("CreateInstance", HRESULT(E_OUTOFMEMORY), FailureText{},
                      [&] { return createObject(*entry_, outer, iid, out); });
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    // TRUE adds one and FALSE takes one away; serverLocked reads any positive count as locked.
    serverLockCount += lock ? 1 : -1;
    return S_OK;
}

bool serverLocked()
{
    return serverLockCount > 0;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    return guardEntry("DllGetClassObject", HRESULT(E_OUTOFMEMORY), FailureText{},
                      [&] { return classObject(clsid, iid, out); });
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // S_FALSE if any of the three still holds the library.
    return serverLocked() || objectCount.load() != 0 || moduleThreadsRunning() ? S_FALSE : S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // Only what the driver's release needs to know about the process's end.
    if (reason == DLL_PROCESS_ATTACH) noteLibraryAttach();
    // A non-null reserved pointer on detach means the whole process is ending, not just this
    // library being unloaded.
    if (reason == DLL_PROCESS_DETACH) noteLibraryDetach(reserved != nullptr);
    return TRUE;
}
