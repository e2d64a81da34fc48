// Sending one object inside a storage transaction.
//
// Constructing an Archive_Operation binds the object's management class and starts the
// object (a refusal throws OKR_Vorn::Exception, and no end of object is sent for it);
// send_block passes data and returns the API's code (partial accepts and 157 are the
// caller's to handle, nothing is thrown); destroying the operation ends the object. One
// object at a time per transaction. The transaction is not owned and must outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/object-name.h"
#include "storage/wrapper/transaction.h"

namespace OKR_Vorn {

class Send_Operation {
  public:
    virtual ~Send_Operation();
    Send_Operation(const Send_Operation&) = delete;
    Send_Operation& operator=(const Send_Operation&) = delete;

    // Sends the block's numBytes bytes; the API sets numBytes to the bytes it took.
    int16_t send_block(vlqDataBlk& block);

    uint32_t handle() const { return transaction_->handle(); }

  protected:
    explicit Send_Operation(Transaction& transaction) : transaction_(&transaction) {}
    void start(uint32_t send_type, const void* send_record, const vlqObjName& name,
               const Object_Attributes& attributes);

    Transaction* transaction_;

  private:
    bool started_ = false;  // only a started object is ended
};

// An archive object with its description (every object the system stores).
class Archive_Operation : public Send_Operation {
  public:
    Archive_Operation(Transaction& transaction, const std::u16string& description, Object_Name_Ptr name,
                      const Object_Attributes& attributes);
};

// A backup object.
class Backup_Operation : public Send_Operation {
  public:
    Backup_Operation(Transaction& transaction, Object_Name_Ptr name, const Object_Attributes& attributes);
};

}  // namespace OKR_Vorn
