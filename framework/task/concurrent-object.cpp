/*
 * Counts references to objects shared between threads and lets a weak record hand out the object
 * only while it is counted. Both sides lock the same recursive mutex, because their methods call
 * each other while holding it. The first addReference publishes the object in its weak record, and
 * the removeReference that reaches 0 withdraws it.
 */
#include "framework/task/concurrent-object.h"

OKR_WeakReferenceImpl::OKR_WeakReferenceImpl(std::recursive_mutex* lock, OKR_ConcurrentObject* object)
    : object_(object), lock_(lock) {}

OKR_WeakReferenceImpl::~OKR_WeakReferenceImpl() {
    delete lock_;
}

int32_t OKR_WeakReferenceImpl::addReference() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return ++count_;
}

int32_t OKR_WeakReferenceImpl::removeReference() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return --count_;
}

int32_t OKR_WeakReferenceImpl::referenceCount() const {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return count_;
}

OKR_ConcurrentObject* OKR_WeakReferenceImpl::object() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    if (object_ == nullptr) return nullptr;
    // Counting under the same lock as the null test keeps another thread from dropping the last
    // reference in between.
    object_->addReference();  // the lock is recursive
    return object_;
}

void OKR_WeakReferenceImpl::setObject(OKR_ConcurrentObject* object) {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    object_ = object;
}

OKR_ConcurrentObject::OKR_ConcurrentObject() : OKR_CountableObject(), lock_(new std::recursive_mutex) {
    // Starts with a null object, so the weak record yields nothing until a first holder has
    // counted the object.
    weak_ = new OKR_WeakReferenceImpl(lock_, nullptr);
    weak_->addReference();  // the object's own reference
}

OKR_ConcurrentObject::OKR_ConcurrentObject(const OKR_ConcurrentObject& other)
    : OKR_CountableObject(other), lock_(new std::recursive_mutex) {
    weak_ = new OKR_WeakReferenceImpl(lock_, nullptr);
    weak_->addReference();
}

OKR_ConcurrentObject::~OKR_ConcurrentObject() {
    int32_t left;
    {
        std::lock_guard<std::recursive_mutex> guard(*lock_);
        weak_->setObject(nullptr);
        left = weak_->removeReference();
    }
    // Runs after the guard's scope has ended, since unlocking a mutex that was already deleted
    // would be undefined. If weak holders remain, the last of them deletes the record.
    if (left == 0) delete weak_;  // deletes the shared mutex too
}

int32_t OKR_ConcurrentObject::addReference() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    weak_->setObject(this);
    return ++count_;
}

int32_t OKR_ConcurrentObject::removeReference() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    const int32_t n = --count_;
    // Withdrawn in the same locked step as the count, so no weak holder can revive an object its
    // last holder is about to delete.
    if (n == 0) weak_->setObject(nullptr);
    return n;
}

int32_t OKR_ConcurrentObject::referenceCount() const {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return count_;
}
