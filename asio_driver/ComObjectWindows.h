#pragma once
// Reference counting for the driver's COM objects: the process-wide count of live objects that
// decides with the server lock count whether the library may be unloaded, and the
// non-delegating unknown that lets an object be aggregated.
#include <unknwn.h>

#include <atomic>
#include <cstdint>

// Live objects derived from CBaseObject; changed atomically only.
extern std::atomic<int32_t> objectCount;

// The IUnknown of an object as seen from inside an aggregate.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CBaseObject {
public:
    CBaseObject() noexcept;
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // outer: the aggregating object's unknown, or null for a plain object.
    explicit CUnknown(IUnknown* outer) noexcept;
    virtual ~CUnknown();

    IUnknown* owner() const { return owner_; }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    // Hands out an interface of this object, AddRef'd.
    static HRESULT getInterface(IUnknown* interfacePointer, void** out);
    // The object's end, once its last reference has gone: it is deleted. An object whose end
    // cannot run on the releasing thread hands it elsewhere, or leaves it.
    virtual void destroy();

private:
    IUnknown* owner_;
    std::atomic<int32_t> referenceCount_{0};
};

// True when both pointers reach the same object's IUnknown.
bool isEqualObject(IUnknown* a, IUnknown* b);
int32_t activeObjectCount();
