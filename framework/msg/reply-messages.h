// The replies and reports of a library run and of the password tool (types 201 to 239), each with
// its body fields in wire order. A message object lives for one send or one receipt on one thread.
// Constructors set the header type and every field to 0 or empty.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/msg/file-outcome.h"
#include "framework/msg/message-families.h"

// 201: the first message on every connection.
class InitMessage : public OKR_TypedMessage<InitMessage, 201> {
    std::u16string programVersion_;  // "%d%d%d%d" of the four version digits
    int32_t int1_ = 0;               // user id for the service's storage set-up
    int32_t int2_ = 0;               // second id, kept with the job's parameters
    OKR_Long long1_;                 // reserved
    std::u16string db_;              // "BLAPI" or "BACKINT"
    std::u16string sid_;
    std::u16string description_;
    std::u16string function_;  // "backup", "restore", "inquire" or "password"
    std::u16string text6_;     // spare
    std::u16string text7_;     // spare
    std::u16string biType_;    // backup type of a BACKINT caller
    std::u16string profile_;
    std::u16string in_file_;
    std::u16string out_file_;
    std::u16string text12_;  // trace file name
    std::u16string biCaller_;
    std::u16string biBackup_;
    std::u16string biRequest_;
    std::u16string vlqiDir_;
    std::u16string vlqiConfig_;
    std::u16string vlqiLog_;
    std::u16string workingDir_;

  public:
    template <class V>
    void fields(V& v) {
        v(programVersion_);
        v(int1_);
        v(int2_);
        v(long1_);
        v(db_);
        v(sid_);
        v(description_);
        v(function_);
        v(text6_);
        v(text7_);
        v(biType_);
        v(profile_);
        v(in_file_);
        v(out_file_);
        v(text12_);
        v(biCaller_);
        v(biBackup_);
        v(biRequest_);
        v(vlqiDir_);
        v(vlqiConfig_);
        v(vlqiLog_);
        v(workingDir_);
    }

    OKR_FIELD_ACCESSORS(ProgramVersion, programVersion_)
    OKR_FIELD_ACCESSORS(Int1, int1_)
    OKR_FIELD_ACCESSORS(Int2, int2_)
    OKR_LONG_ACCESSORS(Long1, long1_)
    OKR_FIELD_ACCESSORS(Db, db_)
    OKR_FIELD_ACCESSORS(Sid, sid_)
    OKR_FIELD_ACCESSORS(Description, description_)
    OKR_FIELD_ACCESSORS(Function, function_)
    OKR_FIELD_ACCESSORS(Text6, text6_)
    OKR_FIELD_ACCESSORS(Text7, text7_)
    OKR_FIELD_ACCESSORS(BiType, biType_)
    OKR_FIELD_ACCESSORS(Profile, profile_)
    OKR_FIELD_ACCESSORS(In_file, in_file_)
    OKR_FIELD_ACCESSORS(Out_file, out_file_)
    OKR_FIELD_ACCESSORS(Text12, text12_)
    OKR_FIELD_ACCESSORS(TraceFile, text12_)
    OKR_FIELD_ACCESSORS(BiCaller, biCaller_)
    OKR_FIELD_ACCESSORS(BiBackup, biBackup_)
    OKR_FIELD_ACCESSORS(BiRequest, biRequest_)
    OKR_FIELD_ACCESSORS(VlqiDir, vlqiDir_)
    OKR_FIELD_ACCESSORS(VlqiConfig, vlqiConfig_)
    OKR_FIELD_ACCESSORS(VlqiLog, vlqiLog_)
    OKR_FIELD_ACCESSORS(WorkingDir, workingDir_)
};

// 203: configuration applied, pipelines built. 221: the run has shut down (last message).
class Config_OK_Message : public OKR_EmptyBodyMessage<Config_OK_Message, 203> {};
class Stop_OK_Message : public OKR_EmptyBodyMessage<Stop_OK_Message, 221> {};

// The idx of the request that finished successfully.
class Backup_OK_Message : public OKR_IdxMessage<Backup_OK_Message, 205> {};
class Restore_OK_Message : public OKR_IdxMessage<Restore_OK_Message, 209> {};
class Inquire_OK_Message : public OKR_IdxMessage<Inquire_OK_Message, 213> {};
class Delete_OK_Message : public OKR_IdxMessage<Delete_OK_Message, 217> {};

// A request failed for one object. Int2 says what the failure means for the object it names
// (framework/msg/file-outcome.h); kTargetRefused (kObjectGivenUp) names one not to be tried again.
class Backup_Err_Message : public OKR_FailureMessage<Backup_Err_Message, 207> {};
class Restore_Err_Message : public OKR_FailureMessage<Restore_Err_Message, 211> {};
constexpr int32_t kTargetRefused = kvz::outcome::kObjectGivenUp;

class Inquire_Err_Message : public OKR_FiveIntsTextMessage<Inquire_Err_Message, 215> {};
class Delete_Err_Message : public OKR_FiveIntsTextMessage<Delete_Err_Message, 219> {};
// The password tool's check failed: int1 the storage API's code, the text its error text.
class Password_Err_Message : public OKR_FiveIntsTextMessage<Password_Err_Message, 237> {};

class ErrorMessage : public OKR_OneTextMessage<ErrorMessage, 223> {};
// Only its text travels, over the trace channel.
class TraceMessage : public OKR_OneTextMessage<TraceMessage, 227> {};
class OpenMessage : public OKR_OneTextMessage<OpenMessage, 233> {};
class InfoMessage : public OKR_OneTextMessage<InfoMessage, 239> {};

// 225: progress of one object. The members lie in another order than the wire's.
class ProgressMessage : public OKR_TypedMessage<ProgressMessage, 225> {
    int32_t marker_ = 12345;
    int32_t idByte_ = 0;  // top byte of the progress record's id
    std::u16string filename_;
    double bytes_ = 0;  // processed so far
    double double2_ = 0;
    double totalSize_ = 0;
    OKR_ULong startTime_;
    OKR_ULong endTime_;

  public:
    template <class V>
    void fields(V& v) {
        v(marker_);
        v(idByte_);
        v(bytes_);
        v(filename_);
        v(double2_);
        v(totalSize_);
        v(startTime_);
        v(endTime_);
    }

    OKR_FIELD_ACCESSORS(Marker, marker_)
    OKR_FIELD_ACCESSORS(IdByte, idByte_)
    OKR_FIELD_ACCESSORS(Filename, filename_)
    OKR_FIELD_ACCESSORS(Bytes, bytes_)
    OKR_FIELD_ACCESSORS(Double2, double2_)
    OKR_FIELD_ACCESSORS(TotalSize, totalSize_)
    OKR_LONG_ACCESSORS(StartTime, startTime_)
    OKR_LONG_ACCESSORS(EndTime, endTime_)
};

// 229: one object an inquire found.
class InquiredMessage : public OKR_TypedMessage<InquiredMessage, 229> {
    std::u16string server_;
    std::u16string backupId_;
    std::u16string filename_;
    std::u16string text4_;
    std::u16string text5_;
    double size_ = 0;
    std::array<uint32_t, 5> restoreOrder_{};  // the five numbers of the inquire result record

  public:
    template <class V>
    void fields(V& v) {
        v(server_);
        v(backupId_);
        v(filename_);
        v(text4_);
        v(text5_);
        v(size_);
        v(restoreOrder_);
    }

    OKR_FIELD_ACCESSORS(Server, server_)
    OKR_FIELD_ACCESSORS(BackupId, backupId_)
    OKR_FIELD_ACCESSORS(Filename, filename_)
    OKR_FIELD_ACCESSORS(Text4, text4_)
    OKR_FIELD_ACCESSORS(Text5, text5_)
    OKR_FIELD_ACCESSORS(Size, size_)
    // Word 0 to 4 in the record's order; another index reads 0 and sets nothing.
    uint32_t getRestoreOrder(int index) const {
        return index >= 0 && index < 5 ? restoreOrder_[static_cast<size_t>(index)] : 0;
    }
    void setRestoreOrder(int index, uint32_t value) {
        if (index >= 0 && index < 5) restoreOrder_[static_cast<size_t>(index)] = value;
    }
};

// 231: two texts.
class DeletedMessage : public OKR_TypedMessage<DeletedMessage, 231> {
    std::u16string text1_;
    std::u16string text2_;

  public:
    template <class V>
    void fields(V& v) {
        v(text1_);
        v(text2_);
    }
    OKR_FIELD_ACCESSORS(Text1, text1_)
    OKR_FIELD_ACCESSORS(Text2, text2_)
};

// 235: the password check succeeded: the server, then the checked password.
class Password_OK_Message : public OKR_TypedMessage<Password_OK_Message, 235> {
    std::u16string vornserver_;
    std::u16string password_;

  public:
    template <class V>
    void fields(V& v) {
        v(vornserver_);
        v(password_);
    }
    OKR_FIELD_ACCESSORS(Vornserver, vornserver_)
    OKR_FIELD_ACCESSORS(Server, vornserver_)
    OKR_FIELD_ACCESSORS(Password, password_)
};
