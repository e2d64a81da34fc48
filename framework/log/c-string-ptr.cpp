/*
 * Keeps one heap copy per object, made with new[] and freed with delete[]. Both move operations go
 * through release(), which empties the source, so no copy is freed twice.
 */
#include "framework/log/c-string-ptr.h"

#include <cstring>
#include <utility>

#include "framework/text/wide.h"

namespace {

// The view need not end in a zero, so one extra byte is allocated and set.
char* copyOf(std::string_view text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

OKR_CStringPtr::OKR_CStringPtr(const char* text) : text_(text ? copyOf(text) : nullptr) {}

OKR_CStringPtr::OKR_CStringPtr(const std::string& text) : text_(copyOf(text)) {}

OKR_CStringPtr::OKR_CStringPtr(const std::u16string& text) : text_(copyOf(kvz::toMultibyte(text))) {}

OKR_CStringPtr::OKR_CStringPtr(OKR_CStringPtr&& other) noexcept : text_(other.release()) {}

OKR_CStringPtr& OKR_CStringPtr::operator=(OKR_CStringPtr&& other) noexcept {
    // Without this test a self-move would free the text and keep null.
    if (this != &other) {
        reset();
        text_ = other.release();
    }
    return *this;
}

OKR_CStringPtr::~OKR_CStringPtr() {
    reset();
}

char* OKR_CStringPtr::release() {
    return std::exchange(text_, nullptr);
}

void OKR_CStringPtr::reset() {
    delete[] text_;
    text_ = nullptr;
}
