// The service's requests of the job dialogue (types 101 to 120), each with its body fields in wire
// order. A message object lives for one send or one receipt on one thread; it owns its part list.
// Constructors set the header type and every field to 0 or empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/msg/file-part.h"
#include "framework/msg/message-families.h"
#include "framework/msg/snmp-part.h"

// 101: the job's configuration, the answer to InitMessage.
class ConfigMessage : public OKR_TypedMessage<ConfigMessage, 101> {
    std::vector<ZOLT_SNMPPart> parts_;  // trap destinations; empty when traps are off
    int32_t maxSessions_ = 0;
    int32_t compress_ = 0;      // 0 off
    int32_t multiplexing_ = 0;  // streams per storage object
    OKR_ULong traceflags_;
    int32_t report_ = 0;
    int32_t retries_ = 0;
    int32_t tcpwait_ = 0;
    int32_t batch_ = 0;
    int32_t reserved_ = 0;    // sent as 0, never read
    int32_t blocksize_ = 0;   // bytes per data block
    int32_t blocksize2_ = 0;  // the block size again, never read
    int32_t filestodo_ = 0;
    double bytestodo_ = 0;
    int32_t redolog_ = 0;
    std::u16string logserver_;
    int32_t logserververbosity_ = 0;
    std::u16string logservernode_;
    std::u16string logserverpasswd_;
    std::u16string frontend_;  // program run before the job
    std::u16string backend_;   // program run after the job
    std::u16string runId_;     // value for BACK_RUNID
    int32_t tracePort_ = 0;    // port of the service's trace receiver

  public:
    template <class V>
    void fields(V& v) {
        v(parts_);
        v(maxSessions_);
        v(compress_);
        v(multiplexing_);
        v(traceflags_);
        v(report_);
        v(retries_);
        v(tcpwait_);
        v(batch_);
        v(reserved_);
        v(blocksize_);
        v(blocksize2_);
        v(filestodo_);
        v(bytestodo_);
        v(redolog_);
        v(logserver_);
        v(logserververbosity_);
        v(logservernode_);
        v(logserverpasswd_);
        v(frontend_);
        v(backend_);
        v(runId_);
        v(tracePort_);
    }

    OKR_PART_ACCESSORS(ZOLT_SNMPPart, parts_)
    OKR_FIELD_ACCESSORS(MaxSessions, maxSessions_)
    OKR_FIELD_ACCESSORS(Compress, compress_)
    OKR_FIELD_ACCESSORS(Multiplexing, multiplexing_)
    OKR_LONG_ACCESSORS(Traceflags, traceflags_)
    OKR_FIELD_ACCESSORS(Report, report_)
    OKR_FIELD_ACCESSORS(Retries, retries_)
    OKR_FIELD_ACCESSORS(Tcpwait, tcpwait_)
    OKR_FIELD_ACCESSORS(Batch, batch_)
    OKR_FIELD_ACCESSORS(Reserved, reserved_)
    OKR_FIELD_ACCESSORS(Blocksize, blocksize_)
    OKR_FIELD_ACCESSORS(Blocksize2, blocksize2_)
    OKR_FIELD_ACCESSORS(Filestodo, filestodo_)
    OKR_FIELD_ACCESSORS(Bytestodo, bytestodo_)
    OKR_FIELD_ACCESSORS(Redolog, redolog_)
    OKR_FIELD_ACCESSORS(Logserver, logserver_)
    OKR_FIELD_ACCESSORS(Logserververbosity, logserververbosity_)
    OKR_FIELD_ACCESSORS(Logservernode, logservernode_)
    OKR_FIELD_ACCESSORS(Logserverpasswd, logserverpasswd_)
    OKR_FIELD_ACCESSORS(Frontend, frontend_)
    OKR_FIELD_ACCESSORS(Backend, backend_)
    OKR_FIELD_ACCESSORS(RunId, runId_)
    OKR_FIELD_ACCESSORS(TracePort, tracePort_)
};

// 103: one object to save. InquireMessage (107) has the same body.
class BackupMessage : public OKR_TypedMessage<BackupMessage, 103> {
    std::vector<ZOLT_FilePart> parts_;
    std::u16string description_;  // its first 16 characters and "_<idx>" name a multiplexed object
    std::u16string server_;
    std::u16string node_;
    std::u16string password_;
    std::u16string mgmtClass_;
    int32_t idx_ = 0;  // the reply carries it back

  public:
    template <class V>
    void fields(V& v) {
        v(parts_);
        v(description_);
        v(server_);
        v(node_);
        v(password_);
        v(mgmtClass_);
        v(idx_);
    }

    OKR_PART_ACCESSORS(ZOLT_FilePart, parts_)
    OKR_FIELD_ACCESSORS(Description, description_)
    OKR_FIELD_ACCESSORS(Server, server_)
    OKR_FIELD_ACCESSORS(Node, node_)
    OKR_FIELD_ACCESSORS(Password, password_)
    OKR_FIELD_ACCESSORS(MgmtClass, mgmtClass_)
    OKR_FIELD_ACCESSORS(Idx, idx_)
};

// 107: the objects to look up for a restore.
class InquireMessage : public BackupMessage {
  public:
    static constexpr int32_t kType = 107;
    InquireMessage() { header().setType(kType); }
};

// 105: the objects to restore.
class RestoreMessage : public OKR_TypedMessage<RestoreMessage, 105> {
    std::vector<ZOLT_FilePart> parts_;
    std::u16string server_;
    std::u16string node_;
    std::u16string password_;
    int32_t idx_ = 0;
    double size_ = 0;  // kept with the run by the restore handler

  public:
    template <class V>
    void fields(V& v) {
        v(parts_);
        v(server_);
        v(node_);
        v(password_);
        v(idx_);
        v(size_);
    }

    OKR_PART_ACCESSORS(ZOLT_FilePart, parts_)
    OKR_FIELD_ACCESSORS(Server, server_)
    OKR_FIELD_ACCESSORS(Node, node_)
    OKR_FIELD_ACCESSORS(Password, password_)
    OKR_FIELD_ACCESSORS(Idx, idx_)
    OKR_FIELD_ACCESSORS(Size, size_)
    OKR_FIELD_ACCESSORS(Double, size_)
};

// 109: the objects to delete.
class DeleteMessage : public OKR_TypedMessage<DeleteMessage, 109> {
    std::vector<ZOLT_FilePart> parts_;
    int32_t idx_ = 0;
    int32_t version_ = 0;  // every version up to this one is deleted
    std::u16string backupIdPrefix_;
    std::u16string server_;
    std::u16string node_;
    std::u16string password_;

  public:
    template <class V>
    void fields(V& v) {
        v(parts_);
        v(idx_);
        v(version_);
        v(backupIdPrefix_);
        v(server_);
        v(node_);
        v(password_);
    }

    OKR_PART_ACCESSORS(ZOLT_FilePart, parts_)
    OKR_FIELD_ACCESSORS(Idx, idx_)
    OKR_FIELD_ACCESSORS(Int1, idx_)
    OKR_FIELD_ACCESSORS(Version, version_)
    OKR_FIELD_ACCESSORS(BackupIdPrefix, backupIdPrefix_)
    OKR_FIELD_ACCESSORS(Server, server_)
    OKR_FIELD_ACCESSORS(Node, node_)
    OKR_FIELD_ACCESSORS(Password, password_)
};

// 111: end of the job; the int is the job's exit code.
class StopMessage : public OKR_TypedMessage<StopMessage, 111> {
    OKR_MESSAGE_FIELDS((int32_t, code_, Code))
};

// 113: a text for the caller's output, then a code (the library reacts to 1 and 2).
class ErrorPMessage : public OKR_TypedMessage<ErrorPMessage, 113> {
    OKR_MESSAGE_FIELDS((std::u16string, text_, Text), (int32_t, code_, Code))
};

// 115: one text; never sent by itself, the base of LogMessage and PasswordMessage, whose bodies
// begin with it.
class TextMessage : public OKR_TypedMessage<TextMessage, 115> {
    OKR_MESSAGE_FIELDS((std::u16string, text_, Text))
};

// 117: a user message to log and its internal message number.
class LogMessage : public OKR_FieldMessage<LogMessage, TextMessage> {
    int32_t msgId_ = 0;

  public:
    static constexpr int32_t kType = 117;
    LogMessage() { header().setType(kType); }
    template <class V>
    void fields(V& v) {
        TextMessage::fields(v);
        v(msgId_);
    }
    OKR_FIELD_ACCESSORS(MsgId, msgId_)
};

// 119: the text, then the storage server and node whose password is to be obtained and checked.
class PasswordMessage : public OKR_FieldMessage<PasswordMessage, TextMessage> {
    std::u16string server_;
    std::u16string node_;

  public:
    static constexpr int32_t kType = 119;
    PasswordMessage() { header().setType(kType); }
    template <class V>
    void fields(V& v) {
        TextMessage::fields(v);
        v(server_);
        v(node_);
    }
    OKR_FIELD_ACCESSORS(Server, server_)
    OKR_FIELD_ACCESSORS(Node, node_)
};

// 120: one text.
class RestoreEndMessage : public OKR_OneTextMessage<RestoreEndMessage, 120> {};
