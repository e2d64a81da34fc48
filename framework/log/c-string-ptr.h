// OKR_CStringPtr: the single owner of a heap copy of a zero-terminated narrow string.
// Moving hands the copy over and leaves the source empty; copying is not possible. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class OKR_CStringPtr {
  public:
    OKR_CStringPtr() = default;
    // A copy of text; null stays null.
    explicit OKR_CStringPtr(const char* text);
    explicit OKR_CStringPtr(const std::string& text);
    // A copy of the multibyte form of text.
    explicit OKR_CStringPtr(const std::u16string& text);
    OKR_CStringPtr(OKR_CStringPtr&& other) noexcept;
    OKR_CStringPtr& operator=(OKR_CStringPtr&& other) noexcept;
    OKR_CStringPtr(const OKR_CStringPtr&) = delete;
    OKR_CStringPtr& operator=(const OKR_CStringPtr&) = delete;
    ~OKR_CStringPtr();

    const char* get() const { return text_; }
    // Hands the copy to the caller, who frees it with delete[]; this object is left empty.
    char* release();
    // Frees the copy; this object is left empty.
    void reset();

  private:
    char* text_ = nullptr;
};
