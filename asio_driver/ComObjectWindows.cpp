#include "asio_driver/ComObjectWindows.h"

std::atomic<int32_t> objectCount{0};

namespace {

// A count read back for the caller, at least 1 while the object lives.
ULONG atLeastOne(int32_t count)
{
    return static_cast<ULONG>(count) > 1u ? static_cast<ULONG>(count) : 1u;
}

} // namespace

CBaseObject::CBaseObject() noexcept
{
    ++objectCount;
}

CBaseObject::~CBaseObject()
{
    --objectCount;
}

CUnknown::CUnknown(IUnknown* outer) noexcept
    // Without an outer object the owner is this object's own non-delegating unknown, which has
    // the IUnknown table layout.
    : owner_(outer ? outer : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)))
{
}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    return atLeastOne(++referenceCount_);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const int32_t count = --referenceCount_;
    if (count == 0) {
        // Kept above 0 while the destructor runs, so that nothing inside it deletes again.
        referenceCount_ = 1;
        destroy();
        return 0;
    }
    return atLeastOne(count);
}

void CUnknown::destroy()
{
    delete this;
}

HRESULT CUnknown::getInterface(IUnknown* interfacePointer, void** out)
{
    if (!out) return E_POINTER;
    *out = interfacePointer;
    interfacePointer->AddRef();
    return S_OK;
}

bool isEqualObject(IUnknown* a, IUnknown* b)
{
    if (a == b) return true;
    IUnknown* ua = nullptr;
    IUnknown* ub = nullptr;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
    if (ua) ua->Release();
    if (ub) ub->Release();
    return ua == ub;
}

int32_t activeObjectCount()
{
    return objectCount.load();
}
