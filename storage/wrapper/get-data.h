// Reading one archive object back: the get-data bracket over its id, the retrieve of the
// object inside it, and its data in caller-sized pieces.
//
// GetData is constructed live (or throws OKR_Vorn::Exception) and ends the bracket when
// destroyed. Misuse (begin on a live bracket, end on a dead one) is an internal error of
// ours: logged and thrown as OKR_AssertionText, never a store code that a retry would ask again. The
// operations keep no buffers: the caller's data block receives the bytes. No locks; the session and the
// bracket are not owned and must outlive what is built on them.
#pragma once

#include <cstdint>

#include "framework/task/ds64.h"
#include "storage/wrapper/session.h"

namespace OKR_Vorn {

class GetData {
  public:
    GetData(Session& session, const dsStruct64_t& object_id);
    virtual ~GetData();
    GetData(const GetData&) = delete;
    GetData& operator=(const GetData&) = delete;

    int16_t begin(const dsStruct64_t& object_id);
    int16_t end();

    Session& session() const { return *session_; }
    uint32_t handle() const { return session_->handle(); }
    bool live() const { return live_; }

  private:
    Session* session_;
    bool live_ = false;
    vlqU64 object_id_{};  // the API reads the list until the bracket ends
    vlqGetList list_{};
};

class Get_Operation {
  public:
    explicit Get_Operation(GetData& bracket) : bracket_(&bracket) {}
    virtual ~Get_Operation() = default;
    Get_Operation(const Get_Operation&) = delete;
    Get_Operation& operator=(const Get_Operation&) = delete;

    // 2200: the block holds data and more follows; 121: this was the last piece. The
    // library sets numBytes. Any other code throws.
    int16_t receive_block(vlqDataBlk& block);

  protected:
    GetData* bracket_;
};

// Starts reading the object inside the bracket; a refusal throws.
class Retrieve_Operation : public Get_Operation {
  public:
    Retrieve_Operation(GetData& bracket, const dsStruct64_t& object_id);
};

}  // namespace OKR_Vorn
