// Reference-counted objects shared between threads.
//
// A counted object starts with count 0; holders take a reference with addReference
// and let go with removeReference, and the holder whose removeReference returned 0
// deletes the object (OKR_CountedPtr does this). Each object owns a weak reference:
// a separately counted record that yields the object while its count is above 0 and
// null afterwards. Object and weak reference share one recursive mutex, owned by the
// weak reference, so every count change is atomic with respect to the others.
// Copying an object shares nothing with its source.
#pragma once

#include <cstdint>
#include <mutex>

class OKR_CountableObject {
  public:
    OKR_CountableObject() = default;
    OKR_CountableObject(const OKR_CountableObject&) : count_(0) {}
    OKR_CountableObject& operator=(const OKR_CountableObject&) { return *this; }
    virtual ~OKR_CountableObject() = default;

  protected:
    int32_t count_ = 0;  // guarded by the subclass's lock
};

class OKR_ConcurrentObject;

class OKR_WeakReferenceImpl : public OKR_CountableObject {
  public:
    // Takes ownership of the mutex.
    OKR_WeakReferenceImpl(std::recursive_mutex* lock, OKR_ConcurrentObject* object);
    OKR_WeakReferenceImpl(const OKR_WeakReferenceImpl&) = delete;
    OKR_WeakReferenceImpl& operator=(const OKR_WeakReferenceImpl&) = delete;
    ~OKR_WeakReferenceImpl() override;

    int32_t addReference();
    int32_t removeReference();
    int32_t referenceCount() const;

    // The object with one reference taken for the caller, or null once it is gone.
    OKR_ConcurrentObject* object();

    // Used by the object itself while it holds the shared lock.
    void setObject(OKR_ConcurrentObject* object);

  private:
    OKR_ConcurrentObject* object_;
    std::recursive_mutex* lock_;
};

class OKR_ConcurrentObject : public OKR_CountableObject {
  public:
    OKR_ConcurrentObject();
    OKR_ConcurrentObject(const OKR_ConcurrentObject&);
    OKR_ConcurrentObject& operator=(const OKR_ConcurrentObject&) { return *this; }
    ~OKR_ConcurrentObject() override;

    int32_t addReference();
    int32_t removeReference();  // never deletes; the caller that got 0 does
    int32_t referenceCount() const;

    // Not counted for the caller: take a reference on it to keep it.
    OKR_WeakReferenceImpl* weakReference() const { return weak_; }

  private:
    OKR_WeakReferenceImpl* weak_;
    std::recursive_mutex* lock_;  // owned by weak_
};
