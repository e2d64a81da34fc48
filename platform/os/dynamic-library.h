// A shared library loaded at run time (dlopen/dlsym/dlclose).
//
// Owns one dlopen handle: move-only, closed on destruction or close(). Failures throw
// DynamicLibraryError with the text of dlerror. Loading, lookup and closing may happen on any
// thread; one object is not to be used by two threads at once.
#pragma once

#include <stdexcept>
#include <string>

namespace kvz::os {

class DynamicLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DynamicLibrary {
  public:
    // Loads a library by file name or path (RTLD_NOW | RTLD_LOCAL).
    static DynamicLibrary open(const std::string& file);
    // "kvzor" gives "libkvzor.so", the Linux form of the system's "kvzor.dll".
    static std::string fileNameFor(const std::string& name);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The address of a symbol; throws when it is not there.
    void* symbol(const std::string& name) const;
    template <class F>
    F function(const std::string& name) const {
        return reinterpret_cast<F>(symbol(name));
    }

    bool isOpen() const { return handle_ != nullptr; }
    // Unloads the library; throws with dlerror's text when that fails (the handle is gone anyway).
    void close();

  private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace kvz::os
