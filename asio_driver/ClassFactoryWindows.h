#pragma once
// The in-process server's class table and class factory, and the counts that decide whether
// the library may be unloaded.
#include "asio_driver/ComObjectWindows.h"

#include <cstdint>

// LockServer calls: +1 for a lock, -1 for an unlock.
extern int32_t serverLockCount;

struct FactoryTemplate {
    using CreateFunction = CUnknown* (*)(IUnknown* outer, HRESULT* result);
    using InitFunction = void (*)(bool loading, const CLSID* clsid);

    const wchar_t* name;
    const CLSID* clsid;
    CreateFunction createFunction;
    InitFunction initFunction;

    bool matches(REFCLSID other) const { return IsEqualCLSID(*clsid, other) != 0; }
    CUnknown* create(IUnknown* outer, HRESULT* result) const { return createFunction(outer, result); }
};

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const FactoryTemplate* entry);
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const FactoryTemplate* entry_;
    int32_t referenceCount_ = 0;
};

bool serverLocked();
