/*
 * Wraps one dlopen handle, with null meaning closed. Moves and close() empty the handle as they
 * take it, so dlclose runs once per load, and dlerror is cleared before a call whose error text is
 * wanted.
 */
#include "platform/os/dynamic-library.h"

#include <dlfcn.h>

#include <utility>

namespace kvz::os {
namespace {

std::string lastDlError(const std::string& fallback) {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

DynamicLibrary DynamicLibrary::open(const std::string& file) {
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw DynamicLibraryError(lastDlError("cannot load " + file));
    return DynamicLibrary(handle);
}

std::string DynamicLibrary::fileNameFor(const std::string& name) {
    return "lib" + name + ".so";
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::symbol(const std::string& name) const {
    if (handle_ == nullptr) throw DynamicLibraryError("library not loaded: " + name);
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    // A symbol may have a null address, so null alone is no failure; only error text left by
    // dlsym, after the clearing above, is.
    if (address == nullptr) {
        const char* text = dlerror();
        if (text != nullptr) throw DynamicLibraryError(text);
    }
    return address;
}

void DynamicLibrary::close() {
    if (handle_ == nullptr) return;
    dlerror();
    // The handle is emptied before the result is checked, so the destructor does not close it
    // again after a throw.
    int rc = dlclose(std::exchange(handle_, nullptr));
    if (rc != 0) throw DynamicLibraryError(lastDlError("cannot unload the library"));
}

}  // namespace kvz::os
