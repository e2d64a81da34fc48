#include "storage/wrapper/vorn-exception.h"

#include "storage/wrapper/session.h"

namespace OKR_Vorn {

Exception::Exception(const std::string& explanation, int16_t rc) : handle_(0), rc_(rc), what_(explanation) {}

Exception::Exception(uint32_t session_handle, int16_t rc) : handle_(session_handle), rc_(rc) {
    OKR_CStringPtr text = Session::MsgText(session_handle, rc);
    what_ = text.get() ? text.get() : "";
    what_ += " (rc=" + std::to_string(rc) + ").";
}

}  // namespace OKR_Vorn
