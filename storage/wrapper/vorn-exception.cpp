/*
 * Builds the exception that retried acts on: each constructor has judged turn code and call into a
 * verdict once, so a catcher need not know which call failed.
 */
#include "storage/wrapper/vorn-exception.h"

#include "storage/wrapper/session.h"

namespace OKR_Vorn {

namespace {

StoreAnswer judged(int16_t rc, StoreCall call, bool first_answer) {
    const StoreAnswer a = storeAnswer(call, rc, first_answer);
    // A throw for a code that goes, or one without a code, is no fault another try mends.
    if (a == StoreAnswer::Goes) return StoreAnswer::Lasting;
    // An empty query result that was thrown all the same; as NotThere it ends retried without a
    // second try.
    if (a == StoreAnswer::NothingMatched) return StoreAnswer::NotThere;
    return a;
}

}  // namespace

// Judged as Other, a code 2 is Transient; a caller that needs NotThere must name its call.
Exception::Exception(const std::string& explanation, int16_t rc)
    : Exception(explanation, rc, StoreCall::Other) {}

Exception::Exception(uint32_t session_handle, int16_t rc) : Exception(session_handle, rc, StoreCall::Other) {}

Exception::Exception(const std::string& explanation, int16_t rc, StoreCall call)
    : handle_(0), rc_(rc), what_(explanation), answer_(judged(rc, call, true)) {}

Exception::Exception(uint32_t session_handle, int16_t rc, StoreCall call, bool first_answer)
    : handle_(session_handle), rc_(rc), answer_(judged(rc, call, first_answer)) {
    OKR_CStringPtr text = Session::MsgText(session_handle, rc);
    // A null text becomes an empty one, since a std::string must not be assigned a null pointer.
    what_ = text.get() ? text.get() : "";
    what_ += " (rc=" + std::to_string(rc) + ").";
}

}  // namespace OKR_Vorn
