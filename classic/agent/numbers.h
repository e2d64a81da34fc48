// 64-bit values in the storage API's two-word form, number text, path parts and file times.
#pragma once

#include <cstdint>
#include <string>

#include "classic/agent/layout.h"
#include "framework/task/ds64.h"

namespace kvz::classic::agent {

dsStruct64_t Int64Make(uint32_t low);
dsStruct64_t Int64AddU32(dsStruct64_t a, uint32_t v);
dsStruct64_t Int64SubU32(dsStruct64_t a, uint32_t v);
dsStruct64_t Int64Add(dsStruct64_t a, dsStruct64_t b);
dsStruct64_t Int64Sub(dsStruct64_t a, dsStruct64_t b);
int Int64Compare(dsStruct64_t a, dsStruct64_t b);
void Int64ShiftRight(dsStruct64_t* a, unsigned bits);
void Int64ShiftLeft(dsStruct64_t* a, unsigned bits);
dsStruct64_t Int64Mul(dsStruct64_t a, dsStruct64_t b, int* overflow);
dsStruct64_t Int64Div(dsStruct64_t a, dsStruct64_t b, dsStruct64_t* remainder);
// The output text, or nullptr (nothing written) for a radix other than 10.
char* Int64ToText(dsStruct64_t a, char* out, int radix);
dsStruct64_t Int64FromText(const char* text, int radix);
double Int64AsDouble(uint32_t high, uint32_t low);
dsStruct64_t Int64FromDouble(double d);

// "1234567" -> "1,234,567"; out holds at least 49 characters.
void FormatThousands(const char* digits, char* out);

const char* FileNamePart(const std::string& path);
const char* DirectoryPart(const std::string& path);
const char* AfterColon(const std::string& path);
const char* DrivePart(const std::string& path);

// The drive text and the birth, access and write times of the file into the record; 0 or -1.
int ntGetFileAttrib(const std::string& name, ObjectInfo* info);
// The access and write times of the record onto the file open on fd; 0 or -1.
int ntSetFileAttrib(int fd, const ObjectInfo& info);

}  // namespace kvz::classic::agent
