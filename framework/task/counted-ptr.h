// Intrusive counted pointer over the reference-counted framework objects.
//
// Holds one reference of an object that offers addReference and removeReference
// (OKR_ConcurrentObject, OKR_WeakReferenceImpl); the holder whose removeReference
// returns 0 deletes the object. One pointer object is not itself thread-safe; the
// counts it changes are.
#pragma once

#include <utility>

template <typename T>
class OKR_CountedPtr {
  public:
    OKR_CountedPtr() = default;
    explicit OKR_CountedPtr(T* p) : p_(p) {
        if (p_) p_->addReference();
    }
    // Adopts a reference the caller already took (as the weak reference hands out).
    static OKR_CountedPtr adopt(T* p) {
        OKR_CountedPtr r;
        r.p_ = p;
        return r;
    }
    OKR_CountedPtr(const OKR_CountedPtr& o) : OKR_CountedPtr(o.p_) {}
    OKR_CountedPtr(OKR_CountedPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    OKR_CountedPtr& operator=(const OKR_CountedPtr& o) {
        reset(o.p_);
        return *this;
    }
    OKR_CountedPtr& operator=(OKR_CountedPtr&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            drop(old);
        }
        return *this;
    }
    ~OKR_CountedPtr() { drop(p_); }

    // Takes the new object first, then lets go of the old one.
    void reset(T* p = nullptr) {
        if (p) p->addReference();
        T* old = std::exchange(p_, p);
        drop(old);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    static void drop(T* p) {
        if (p && p->removeReference() == 0) delete p;
    }
    T* p_ = nullptr;
};
