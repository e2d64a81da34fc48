// The storage wrapper's exception: a session handle, the API's 16-bit code and an
// explanation for the user.
//
// Thrown by value, caught by reference, copyable. Built from a handle and a code it
// carries the API's text of the code followed by " (rc=<code>).". It carries what its code
// means for the call that answered it (storage/wrapper/store-answer.h); without a call named,
// the code is judged as any call's, and an explanation without a store code (rc 0) is lasting.
#pragma once

#include <cstdint>
#include <string>

#include "storage/wrapper/store-answer.h"

namespace OKR_Vorn {

class Exception {
  public:
    // An explanation of the caller's own; the handle is 0.
    Exception(const std::string& explanation, int16_t rc);
    // The API's text of `rc` (looked up with `session_handle`) + " (rc=" + rc + ").".
    Exception(uint32_t session_handle, int16_t rc);
    // As above, judged as the answer of `call`.
    Exception(const std::string& explanation, int16_t rc, StoreCall call);
    Exception(uint32_t session_handle, int16_t rc, StoreCall call, bool first_answer = true);
    virtual ~Exception() = default;

    const char* what() const { return what_.c_str(); }
    int16_t rc() const { return rc_; }
    uint32_t handle() const { return handle_; }
    // What the code means: Transient, Lasting or NotThere.
    StoreAnswer answer() const { return answer_; }

  private:
    uint32_t handle_;
    int16_t rc_;
    std::string what_;
    StoreAnswer answer_;
};

}  // namespace OKR_Vorn
