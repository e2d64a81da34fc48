/*
 * Starts an object in a transaction, passes its data blocks on and ends it on destruction. The
 * derived constructors bind the management class and then call start, which sets the flag the
 * destructor relies on and reports the object to the transaction.
 */
#include "storage/wrapper/send-operation.h"

#include "framework/text/wide.h"
#include "storage/wrapper/bind-mc.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

Send_Operation::~Send_Operation() {
    // When start throws inside a derived constructor, this base is already built and its
    // destructor still runs; the flag keeps it from ending an object that never began.
    if (!started_) return;
    const int16_t rc = vlqEndSendObj(handle());
    if (rc != VLQ_RC_OK) transaction_->session().ApiOut(rc);
}

int16_t Send_Operation::send_block(vlqDataBlk& block) {
    const int16_t rc = vlqSendData(handle(), &block);
    transaction_->session().ApiOut(rc);
    return rc;
}

void Send_Operation::start(uint32_t send_type, const void* send_record, const vlqObjName& name,
                           const Object_Attributes& attributes) {
    const int16_t rc = vlqSendObj(handle(), send_type, send_record, &name, attributes.get(), nullptr);
    if (rc != VLQ_RC_OK) {
        VORN_TRACE(70, "Send_Operation::start(type,record,name,attributes)",
                   "vlqSendObj failed for " << name << " " << attributes);
        transaction_->session().ApiOut(rc);
        throw Exception(handle(), rc);
    }
    // Set before object_started(), so that an exception from there still leaves the object to be
    // ended.
    started_ = true;
    transaction_->object_started();
}

Archive_Operation::Archive_Operation(Transaction& transaction, const std::u16string& description,
                                     Object_Name_Ptr name, const Object_Attributes& attributes)
    : Send_Operation(transaction) {
    bind_archive_MC(handle(), *name);
    const std::string descr = kvz::toMultibyte(description);
    vlqSndArchiveData record{};
    record.stVersion = 1;
    // The record only borrows descr, so both locals must live until start returns.
    record.descr = descr.c_str();
    start(stArchiveMountWait, &record, *name, attributes);
}

Backup_Operation::Backup_Operation(Transaction& transaction, Object_Name_Ptr name,
                                   const Object_Attributes& attributes)
    : Send_Operation(transaction) {
    bind_backup_MC(handle(), *name);
    start(stBackupMountWait, nullptr, *name, attributes);
}

}  // namespace OKR_Vorn
