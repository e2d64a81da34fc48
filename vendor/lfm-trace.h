// Text dumps of the records that cross the log-file vendor interface, for its trace lines, and the
// bounded text copy of its control block.
//
// Every dumper appends to the caller's text and returns it: a value line is the indentation of its
// level (3 blanks a level, at most 32), the name, "=" and the value; a record is its address, then
// "->{", its fields one level deeper each on a line of its own, and "}" at the record's level. A null
// pointer prints its address only; nothing is read through it. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "blapi/okr.h"
#include "vendor/lfm-vendor.h"

namespace lfm_trace {

std::string indent(unsigned level);
std::string& unsignedLine(std::string& text, unsigned level, const char* name, uint32_t value);
std::string& doubleLine(std::string& text, unsigned level, const char* name, double value);
std::string& pointerLine(std::string& text, unsigned level, const char* name, const void* value);
std::string& intArrayLine(std::string& text, unsigned level, const char* name, const int32_t* values,
                          int count);
std::string& stringLine(std::string& text, unsigned level, const char* name, const char* value,
                        size_t bound = 256);

std::string& okrReturn(std::string& text, unsigned level, const char* name, const Return* record);
std::string& okrInitInput(std::string& text, unsigned level, const char* name, const OkrInitInput* record);
std::string& okrInitOutput(std::string& text, unsigned level, const char* name, const OkrInitOutput* record);
// A bkObj array up to its end item (flag 1) or the entry of index `bound`.
std::string& bkObjArray(std::string& text, unsigned level, const char* name, const bkObj* array, int bound);
std::string& property(std::string& text, unsigned level, const char* name, const LfmVndProperty* record);
// A chain printed `depth` records deep; a depth of 0 or less prints the address only.
std::string& fileInfo(std::string& text, unsigned level, const char* name, const LfmVndFileInfo* record,
                      int depth);
// The list with at most `bound` (and at most number_given) records of its chain.
std::string& fileList(std::string& text, unsigned level, const char* name, const LfmVndFileList* record,
                      int bound);
std::string& queryQualifier(std::string& text, unsigned level, const char* name,
                            const LfmVndQueryQualifier* record);

// Copies at most n - 1 characters of src (null: none) into dst and zero-fills the rest of the n
// characters; n 0 leaves dst untouched.
char* boundedCopy(char* dst, const char* src, size_t n);

}  // namespace lfm_trace
