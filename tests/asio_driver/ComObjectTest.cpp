// The reference-counting base of the driver's COM objects and the process-wide object count.
#include "asio_driver/ComObjectWindows.h"

#include <gtest/gtest.h>

namespace {

// Counts Counted destructions; NonDelegatingUnknown zeroes it first, so only its own object is
// counted.
int destroyed = 0;

struct Counted : CUnknown {
    Counted() : CUnknown(nullptr) {}
    ~Counted() override { ++destroyed; }
};

// A plain IUnknown whose QueryInterface for IID_IUnknown answers `identity`.
struct Fake : IUnknown {
    // Defaults to the object itself; pointing it at another Fake gives the two one identity.
    IUnknown* identity = this;
    int queries = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        ++queries;
        *out = identity;
        return S_OK;
    }
    // Constant counts and no deletion, since these Fakes live on the stack.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(ComObjectTest, AnObjectCountsOnceWhileItLives)
{
    const int32_t before = activeObjectCount();
    {
        Counted object;
        EXPECT_EQ(activeObjectCount(), before + 1);
        // Built with a null outer object, the object is its own owner through its non-delegating
        // interface.
        EXPECT_EQ(object.owner(), reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(&object)));
    }
    EXPECT_EQ(activeObjectCount(), before);
}

TEST(ComObjectTest, NonDelegatingUnknown)
{
    destroyed = 0;
    Counted* object = new Counted;
    // The successful query below adds a second reference, so the first Release returns 1 and only
    // the second destroys the object.
    EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
    void* out = nullptr;
    ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<INonDelegatingUnknown*>(object));
    // A nonzero pointer beforehand shows that a failed query clears the out-parameter.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(object->NonDelegatingRelease(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObjectTest, IsEqualObjectComparesTheIdentities)
{
    Fake a, b, c;
    EXPECT_TRUE(isEqualObject(&a, &a));
    // The same pointer on both sides is answered without calling QueryInterface.
    EXPECT_EQ(a.queries, 0);
    b.identity = &a;
    EXPECT_TRUE(isEqualObject(&a, &b));
    EXPECT_FALSE(isEqualObject(&a, &c));
}

} // namespace
