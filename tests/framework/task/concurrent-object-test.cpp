/*
 * Pins the reference counting of OKR_ConcurrentObject, of its weak reference and of
 * OKR_CountedPtr. The count is first driven by hand, then through counted pointers, then by four
 * threads at once. Tracked::alive is shared by the tests, so an object that one of them leaked
 * would upset the totals of the next.
 */
#include "framework/task/concurrent-object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/task/counted-ptr.h"

namespace {

// Counts live instances so the tests see exactly when an object is deleted.
struct Tracked : OKR_ConcurrentObject {
    static std::atomic<int> alive;
    Tracked() { ++alive; }
    Tracked(const Tracked& o) : OKR_ConcurrentObject(o) { ++alive; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() override { --alive; }
};
std::atomic<int> Tracked::alive{0};

TEST(ConcurrentObject, CountsAndWeakReference) {
    auto* o = new Tracked;
    EXPECT_EQ(o->referenceCount(), 0);
    EXPECT_EQ(o->weakReference()->referenceCount(), 1);

    // The object itself already holds its weak reference once, so this pointer becomes the second
    // holder.
    OKR_CountedPtr<OKR_WeakReferenceImpl> weak(o->weakReference());
    EXPECT_EQ(weak->referenceCount(), 2);

    EXPECT_EQ(o->addReference(), 1);
    EXPECT_EQ(o->addReference(), 2);
    EXPECT_EQ(o->removeReference(), 1);
    {
        OKR_ConcurrentObject* got = weak->object();  // takes a reference for us
        ASSERT_EQ(got, o);
        EXPECT_EQ(o->referenceCount(), 2);
        EXPECT_EQ(got->removeReference(), 1);
    }
    EXPECT_EQ(o->removeReference(), 0);
    // At count 0 the object still exists, but the weak reference must already refuse it, or a
    // caller could revive an object that is about to be deleted.
    EXPECT_EQ(weak->object(), nullptr);
    delete o;  // the caller that got 0 deletes
    EXPECT_EQ(Tracked::alive, 0);
    // The weak reference outlives the object and still yields null.
    EXPECT_EQ(weak->object(), nullptr);
    EXPECT_EQ(weak->referenceCount(), 1);
}

TEST(ConcurrentObject, CopySharesNothing) {
    Tracked a;
    a.addReference();
    Tracked b(a);
    EXPECT_EQ(b.referenceCount(), 0);
    EXPECT_NE(b.weakReference(), a.weakReference());
    EXPECT_EQ(b.weakReference()->referenceCount(), 1);
    b = a;  // assignment leaves the count alone
    EXPECT_EQ(b.referenceCount(), 0);
    // Both objects live on the stack, so reaching 0 here deletes nothing.
    a.removeReference();
}

TEST(CountedPtr, DeletesAtLastHolderAndHandsOverInOrder) {
    {
        OKR_CountedPtr<Tracked> p(new Tracked);
        EXPECT_EQ(p->referenceCount(), 1);
        OKR_CountedPtr<Tracked> q = p;
        EXPECT_EQ(p->referenceCount(), 2);
        q.reset(new Tracked);  // takes the new one, lets go of the old one
        EXPECT_EQ(Tracked::alive, 2);
        EXPECT_EQ(p->referenceCount(), 1);
        q.reset(q.get());  // self-reset keeps the object alive
        EXPECT_EQ(q->referenceCount(), 1);
        // p lets go of its own object, which had no other holder, so alive falls from 2 to 1.
        p = std::move(q);
        EXPECT_EQ(Tracked::alive, 1);
        EXPECT_FALSE(q);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(CountedPtr, ManyThreadsShareOneObject) {
    OKR_CountedPtr<Tracked> shared(new Tracked);
    OKR_CountedPtr<OKR_WeakReferenceImpl> weak(shared->weakReference());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared, &weak] {
            for (int i = 0; i < 2000; ++i) {
                OKR_CountedPtr<Tracked> copy = shared;
                // A successful lookup adds a reference that must be given back, and whoever brings
                // the count to 0 has to delete. While shared holds on, the count stays at 1 or
                // more here.
                if (OKR_ConcurrentObject* o = weak->object()) {
                    if (o->removeReference() == 0) delete o;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->referenceCount(), 1);
    shared.reset();
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(weak->object(), nullptr);
}

}  // namespace
