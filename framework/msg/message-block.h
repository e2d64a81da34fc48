// A keyword block of the control protocol's text, with a read cursor.
//
// The text is UTF-16 code units; the cursor, the start and every length count code units. Writers
// append typed values (":int{5}", ":text{...}:tend{}" ...) and nested blocks at the end of the text;
// readers take them back in the same order from the cursor, checking only each value's type keyword.
// A child that decodes part of a parent's text, and a copy of a block, share the text instead of
// copying it; the first write to a shared text copies it. A block belongs to one thread at a time.
//
// Failures of reading: a value of another type records error 100 and throws
// OKR_IllegalParameterException, the cursor unchanged. A structurally broken text (a value without
// its terminator, a read past the end, a list count or bytes value that cannot fit in the rest of the
// text) records error 101 and throws OKR_MessageStreamException. No other exception comes out of a
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/msg/illegal-parameter-exception.h"
#include "framework/msg/message-stream-exception.h"

// A 32-bit signed "long" value (":long{...}"); a plain int32_t travels as ":int{...}".
struct OKR_Long {
    int32_t value = 0;
    friend bool operator==(OKR_Long, OKR_Long) = default;
};
// A 32-bit unsigned "long" value (":ulong{...}"); a plain uint32_t travels as ":uint{...}".
struct OKR_ULong {
    uint32_t value = 0;
    friend bool operator==(OKR_ULong, OKR_ULong) = default;
};

class OKR_MessageBlock;
// A stream manipulator: mode 1 when writing, 0 when reading.
using OKR_Manipulator = OKR_MessageBlock& (*)(OKR_MessageBlock&, int mode);
// Writing appends "}" (closes the block being encoded); reading steps over one character.
OKR_MessageBlock& endBlock(OKR_MessageBlock& block, int mode);

class OKR_MessageBlock {
  public:
    static constexpr int32_t kErrorWrongType = 100;
    static constexpr int32_t kErrorStream = 101;

    explicit OKR_MessageBlock(std::u16string_view keyword);
    // Copies share the text until one of them writes.
    OKR_MessageBlock(const OKR_MessageBlock& other) = default;
    OKR_MessageBlock& operator=(const OKR_MessageBlock& other) = default;
    virtual ~OKR_MessageBlock();

    // Write and read this block's own fields; the base does nothing.
    virtual void encode();
    virtual void decode();

    void setKeyword(std::u16string_view keyword);  // stores ":" + keyword
    const std::u16string& getKeyword() const { return keyword_; }

    // Restarts the text as the keyword and "{", start 0, cursor behind the brace.
    void beginEncode();
    // Cursor = start + keyword length + 1 (behind this block's "{"); the skipped text is not compared.
    void skipOpening();

    void clearError();
    void setError(int32_t code, std::u16string text);
    // Returns the recorded error code and clears it (the text too, after copying it out).
    int32_t getLastError();
    int32_t getLastError(std::u16string& text);

    const std::u16string& getText() const { return *text_; }
    std::u16string_view encodedText() const;  // from start to the end
    size_t getCursor() const { return cursor_; }
    size_t getStart() const { return start_; }
    // Replaces the text with a received one; start 0, cursor behind this block's opening.
    void setReceivedText(std::u16string text);

    // Writing.
    OKR_MessageBlock& operator<<(int32_t value);
    OKR_MessageBlock& operator<<(uint32_t value);  // printed as signed: 4294967295 travels as -1
    OKR_MessageBlock& operator<<(OKR_Long value);
    OKR_MessageBlock& operator<<(OKR_ULong value);
    OKR_MessageBlock& operator<<(double value);  // one decimal travels
    OKR_MessageBlock& operator<<(std::u16string_view value);
    OKR_MessageBlock& operator<<(const char16_t* value) { return *this << std::u16string_view(value); }
    OKR_MessageBlock& operator<<(bool value);
    OKR_MessageBlock& operator<<(OKR_MessageBlock& child);  // child's encode, then its text
    OKR_MessageBlock& operator<<(OKR_MessageBlock&& child) { return *this << child; }
    OKR_MessageBlock& operator<<(OKR_Manipulator manipulator) { return manipulator(*this, 1); }
    // A 64-bit long or a narrow text has no wire form; these catch them at compile time.
    OKR_MessageBlock& operator<<(long) = delete;
    OKR_MessageBlock& operator<<(unsigned long) = delete;
    OKR_MessageBlock& operator<<(long long) = delete;
    OKR_MessageBlock& operator<<(unsigned long long) = delete;
    OKR_MessageBlock& operator<<(const char*) = delete;
    // ":base64{" + the base64 text with line breaks + "}".
    OKR_MessageBlock& writeBase64(const uint8_t* bytes, size_t length);

    // Reading.
    OKR_MessageBlock& operator>>(int32_t& value);
    OKR_MessageBlock& operator>>(uint32_t& value);
    OKR_MessageBlock& operator>>(OKR_Long& value);
    OKR_MessageBlock& operator>>(OKR_ULong& value);
    OKR_MessageBlock& operator>>(double& value);
    OKR_MessageBlock& operator>>(std::u16string& value);
    OKR_MessageBlock& operator>>(OKR_MessageBlock& child);  // child decodes from this text
    OKR_MessageBlock& operator>>(OKR_Manipulator manipulator) { return manipulator(*this, 0); }
    OKR_MessageBlock& operator>>(long&) = delete;
    OKR_MessageBlock& operator>>(unsigned long&) = delete;
    bool readBool();
    std::vector<uint8_t> readBase64();
    // Decodes into the caller's buffer; a value that does not fit in capacity fails like a broken
    // text (error 101), without writing. Returns the byte count.
    size_t readBase64(uint8_t* buffer, size_t capacity);

    // Hands this block's text to message, which decodes from the cursor; the cursor then follows.
    void decodeMessage(OKR_MessageBlock& message);

    // Lists: ":list{:parts{:int{N}}" + N elements + "}". An element of a value list is a block
    // ":part{" + one value + "}"; an element of a part list is the part's own block.
    void setListCount(int32_t count) { listCount_ = count; }
    int32_t getListCount() const { return listCount_; }
    void writeList(const std::vector<int32_t>& values);
    void writeList(const std::vector<OKR_Long>& values);
    void writeList(const std::vector<double>& values);
    void writeList(const std::vector<std::u16string>& values);
    template <class Part>
    void writeListParts(std::vector<Part>& parts) {
        writeListOpening(parts.size());
        for (Part& part : parts) *this << part;
        *this << endBlock;
    }
    // A part list under the name of the value lists' writer.
    template <class Part>
    requires std::is_base_of_v<OKR_MessageBlock, Part>
    void writeList(std::vector<Part>& parts) { writeListParts(parts); }
    // Reads the list opening and its count (also kept as the list count). A negative count, or one
    // that the rest of the text cannot hold, fails like a broken text.
    int32_t readListCount();
    // Read the list count's elements (after readListCount), then the list's closing character.
    void readList(std::vector<int32_t>& values);
    void readList(std::vector<OKR_Long>& values);
    void readList(std::vector<double>& values);
    void readList(std::vector<std::u16string>& values);
    template <class Part>
    void readListParts(std::vector<Part>& parts) {
        // Grown element by element: only what the text really holds is allocated.
        parts.clear();
        for (int32_t i = 0; i < listCount_; ++i) {
            Part part;
            *this >> part;
            parts.push_back(std::move(part));
        }
        stepOver();
    }

    // Framing over a connected socket descriptor (the caller keeps it). sendToSocket encodes this
    // block and sends ":length{N}" + text + two zero bytes, all as big-endian UTF-16, in one send;
    // readFromSocket reads one frame into the text and calls decode. Both block until done (a
    // frame that stops half-way fails after 600 s without a byte, see peer-read.h); a
    // failure records error 101 and throws OKR_MessageStreamException. Several senders on one socket
    // must serialise their calls.
    void sendToSocket(int socket);
    void readFromSocket(int socket);

    // The largest message text accepted from a peer, in bytes (default 64 MiB); process-wide.
    static void setFrameLimit(uint32_t bytes);
    static uint32_t frameLimit();

    // [[noreturn]] helper for subclasses and the framing: records error 101, throws.
    [[noreturn]] void failStream(const char* reason);

  protected:
    void writeListOpening(size_t count);
    void stepOver(size_t units = 1);

  private:
    friend OKR_MessageBlock& endBlock(OKR_MessageBlock& block, int mode);
    template <class T, class Read>
    void readValueList(std::vector<T>& values, Read read);
    // The value text of a typed value at the cursor, after checking its keyword; the cursor moves
    // behind the value's terminator.
    std::u16string_view readValue(std::u16string_view keyword, const char* errorText, bool isText);
    void appendValue(std::u16string_view keyword, std::u16string_view valueText);
    // The text for appending; a text shared with a copy or a child is copied first.
    std::u16string& writableText();

    std::shared_ptr<std::u16string> text_;
    size_t cursor_ = 0;
    size_t start_ = 0;
    std::u16string keyword_;
    int32_t lastErrorCode_ = 0;
    std::u16string lastErrorText_;
    int32_t listCount_ = 0;
};
