// Trace dumps of the vendor interfaces' records, bounded text copies and the environment trace,
// shared by both front ends.
//
// Every printer appends one line (indentation, name, "=", value) without a line break to the
// caller's text and returns it; a record dump appends its fields' lines and a closing "}". Levels
// indent by 3 blanks, at most 32. Pointers print as "0x" and 16 hex digits; null pointers print
// only that and are never dereferenced. The printers keep no state.
#pragma once

#include <cstdint>
#include <string>

#include "blapi/okr.h"
#include "dbvendor/lfmvnd-records.h"
#include "platform/qx4db/qx4-vendor.h"

namespace kvzvendor {

std::string TraceIndent(unsigned level);

std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint32_t value);
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, int32_t value);
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint16_t value);
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, int16_t value);
std::string& TraceUnsigned(std::string& t, unsigned level, const char* name, uint64_t value);
std::string& TraceDouble(std::string& t, unsigned level, const char* name, double value);
std::string& TracePointer(std::string& t, unsigned level, const char* name, const void* value);
std::string& TraceIntPointer(std::string& t, unsigned level, const char* name, const int32_t* value);
std::string& TraceIntArray(std::string& t, unsigned level, const char* name, const int32_t* values,
                           int count);
std::string& TraceChar(std::string& t, unsigned level, const char* name, const char* value);
std::string& TraceString(std::string& t, unsigned level, const char* name, const char* value,
                         unsigned bound = 256);
std::string& TraceHexBytes(std::string& t, unsigned level, const char* name, const char* value,
                           unsigned count);

std::string& TraceOkrReturn(std::string& t, unsigned level, const char* name, const Return* r);
std::string& TraceOkrSignalHandler(std::string& t, unsigned level, const char* name,
                                   const OkrSignalHandler* r);
std::string& TraceOkrCallback(std::string& t, unsigned level, const char* name, const OkrCallback* r);
std::string& TraceOkrInitInput(std::string& t, unsigned level, const char* name, const OkrInitInput* r);
std::string& TraceOkrInitOutput(std::string& t, unsigned level, const char* name, const OkrInitOutput* r);
// An object description list (bkObj entries printed as o_flag and o_name): entries up to the one
// whose flag is 1, or up to the index bound.
std::string& TraceOkrInfoArray(std::string& t, unsigned level, const char* name, const bkObj* r, int bound);
std::string& TraceBkObj(std::string& t, unsigned level, const char* name, const bkObj* r);
std::string& TraceQX4SessionInfo(std::string& t, unsigned level, const char* name, const QX4SessionInfo* r);
std::string& TraceVendorSessionInfo(std::string& t, unsigned level, const char* name,
                                    const VendorSessionInfo* r);
std::string& TraceSessionInitInput(std::string& t, unsigned level, const char* name,
                                   const SessionInitInput* r);
std::string& TraceSessionInitOutput(std::string& t, unsigned level, const char* name,
                                    const SessionInitOutput* r);
std::string& TraceDataBuffer(std::string& t, unsigned level, const char* name, const DataBuffer* r);
std::string& TraceReturnCode(std::string& t, unsigned level, const char* name, const ReturnCode* r);
std::string& TraceLfmVndProperty(std::string& t, unsigned level, const char* name, const LfmVndProperty* r);
// A chain printed up to depth records deep; a depth of 0 or less prints the pointer only.
std::string& TraceLfmVndFileInfo(std::string& t, unsigned level, const char* name, const LfmVndFileInfo* r,
                                 int depth);
std::string& TraceLfmVndFileList(std::string& t, unsigned level, const char* name, const LfmVndFileList* r,
                                 int bound);
std::string& TraceLfmVndQueryQualifier(std::string& t, unsigned level, const char* name,
                                       const LfmVndQueryQualifier* r);

// The value of an environment variable, or "not set".
std::string GetEnvOrNotSet(const char* name);
// One trace line NAME=value per steering variable, at verbosity 60 of the current log context.
void TraceEnvironment();

// Bounded copies: at most n - 1 characters and a terminating zero, the rest of the n bytes zeroed;
// n 0 does nothing. SafeStrCat's n is the room behind the current end; SafeStrCatLimit's the total.
char* SafeStrCopy(char* dst, const char* src, size_t n);
char* SafeStrCat(char* dst, const char* src, size_t n);
char* SafeStrCatLimit(char* dst, const char* src, size_t n);
int32_t IntMin(int32_t a, int32_t b);
int32_t IntMax(int32_t a, int32_t b);

}  // namespace kvzvendor
