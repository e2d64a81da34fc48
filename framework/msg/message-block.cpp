/*
 * Appends typed values to the end of a UTF-16 string and takes them back through a cursor that
 * moves past what was read. Typed reads go through readValue, which checks the keyword and finds
 * the terminator before a parser sees the value. A nested block is written by copying its finished
 * text in, and read by lending it the parent's string and then taking over its cursor. Lists build
 * on both: the count comes first and is kept in listCount_, which drives the loop that reads the
 * elements.
 */
#include "framework/msg/message-block.h"

#include "framework/msg/base64-encoder.h"
#include "framework/text/numbers.h"
#include "framework/text/wide.h"

namespace {

constexpr std::u16string_view kInt = u":int";
constexpr std::u16string_view kUInt = u":uint";
constexpr std::u16string_view kLong = u":long";
constexpr std::u16string_view kULong = u":ulong";
constexpr std::u16string_view kDouble = u":double";
constexpr std::u16string_view kText = u":text";
constexpr std::u16string_view kBool = u":bool";
constexpr std::u16string_view kBase64 = u":base64";
// Texts are written unescaped, so a text ends at this sequence and not at the first brace: a}b
// travels as :text{a}b}:tend{}.
constexpr std::u16string_view kTextEnd = u"}:tend{}";

// The shortest list element, ":part{}", bounds how many elements a text can hold.
constexpr size_t kShortestElement = 7;

const char* const kReadFailed = "Error: read from unicode socket failed";

}  // namespace

OKR_MessageBlock& endBlock(OKR_MessageBlock& block, int mode) {
    if (mode == 1)
        block.writableText().push_back(u'}');
    else
        block.stepOver();
    return block;
}

OKR_MessageBlock::OKR_MessageBlock(std::u16string_view keyword) : text_(std::make_shared<std::u16string>()) {
    setKeyword(keyword);
    beginEncode();
}

OKR_MessageBlock::~OKR_MessageBlock() = default;

std::u16string& OKR_MessageBlock::writableText() {
    // Other holders of the string keep the old content. cursor_ and start_ stay right because the
    // copy has the same characters at the same offsets.
    if (text_.use_count() > 1) text_ = std::make_shared<std::u16string>(*text_);
    return *text_;
}

void OKR_MessageBlock::encode() {}
void OKR_MessageBlock::decode() {}

void OKR_MessageBlock::setKeyword(std::u16string_view keyword) {
    keyword_ = u":";
    keyword_.append(keyword);
}

void OKR_MessageBlock::beginEncode() {
    text_ = std::make_shared<std::u16string>(keyword_ + u"{");
    start_ = 0;
    skipOpening();
}

void OKR_MessageBlock::skipOpening() {
    // Counted from start_ and not from the cursor, so a later call rewinds to the first field.
    // With start_ 10 and keyword :list the cursor becomes 16.
    size_t behind = start_ + keyword_.size() + 1;
    if (behind > text_->size()) failStream("message text ends inside a block opening");
    cursor_ = behind;
}

void OKR_MessageBlock::clearError() {
    lastErrorCode_ = 0;
    lastErrorText_.clear();
}

void OKR_MessageBlock::setError(int32_t code, std::u16string text) {
    lastErrorCode_ = code;
    lastErrorText_ = std::move(text);
}

int32_t OKR_MessageBlock::getLastError() {
    int32_t code = lastErrorCode_;
    clearError();
    return code;
}

int32_t OKR_MessageBlock::getLastError(std::u16string& text) {
    text = lastErrorText_;
    return getLastError();
}

std::u16string_view OKR_MessageBlock::encodedText() const {
    return std::u16string_view(*text_).substr(std::min(start_, text_->size()));
}

void OKR_MessageBlock::setReceivedText(std::u16string text) {
    text_ = std::make_shared<std::u16string>(std::move(text));
    start_ = 0;
    cursor_ = std::min(keyword_.size() + 1, text_->size());
}

void OKR_MessageBlock::failStream(const char* reason) {
    // Recorded before the throw, so that an enclosing block can copy code and text while the
    // exception passes. The reason travels only in the exception.
    setError(kErrorStream, kvz::widen(kReadFailed));
    throw OKR_MessageStreamException(reason);
}

// Writing.

void OKR_MessageBlock::appendValue(std::u16string_view keyword, std::u16string_view valueText) {
    writableText().append(keyword).append(1, u'{').append(valueText).append(1, u'}');
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(int32_t value) {
    appendValue(kInt, kvz::toWideDecimal(static_cast<long long>(value)));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(uint32_t value) {
    // 3000000000 is written as -1294967296; the uint32_t reader parses it as signed and casts it
    // back to the same bits.
    appendValue(kUInt, kvz::toWideDecimal(static_cast<long long>(static_cast<int32_t>(value))));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(OKR_Long value) {
    appendValue(kLong, kvz::toWideDecimal(static_cast<long long>(value.value)));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(OKR_ULong value) {
    appendValue(kULong, kvz::toWideDecimal(static_cast<unsigned long long>(value.value)));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(double value) {
    appendValue(kDouble, kvz::widen(kvz::toFixed(value, 1)));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(std::u16string_view value) {
    writableText().append(kText).append(1, u'{').append(value).append(kTextEnd);
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(bool value) {
    appendValue(kBool, value ? u"true" : u"false");
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator<<(OKR_MessageBlock& child) {
    child.encode();
    // The base encode adds nothing, so a plain block contributes the text it already holds. A
    // fresh one gives just its opening, which writeListOpening relies on.
    writableText().append(child.encodedText());
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::writeBase64(const uint8_t* bytes, size_t length) {
    writableText().append(kBase64).append(1, u'{');
    writableText().append(OKR_Base64Encoder().encode(bytes, length, 1));
    writableText().append(1, u'}');
    return *this;
}

// Reading.

std::u16string_view OKR_MessageBlock::readValue(std::u16string_view keyword, const char* errorText,
                                                bool isText) {
    std::u16string_view all(*text_);
    if (cursor_ > all.size() || all.size() - cursor_ < keyword.size())
        failStream("message text ends where a value should stand");
    // The piece is cut to the length of the expected keyword: asking for :int where :text{ stands
    // reports :tex.
    std::u16string_view found = all.substr(cursor_, keyword.size());
    if (found != keyword) {
        setError(kErrorWrongType, kvz::widen(errorText) + std::u16string(found));
        throw OKR_IllegalParameterException(std::u16string(keyword), std::u16string(found));
    }
    size_t valueStart = cursor_ + keyword.size() + 1;  // the character behind the keyword is taken as "{"
    size_t terminator = isText ? all.find(kTextEnd, cursor_) : all.find(u'}', cursor_);
    // For :int{5} at cursor 0, valueStart is 5 and terminator 6, which gives the value 5 and
    // cursor 7. In :int} the brace at 4 lies before valueStart, and without the second test the
    // length below would wrap.
    if (terminator == std::u16string_view::npos || terminator < valueStart)
        failStream("value without its terminator in the message text");
    cursor_ = terminator + (isText ? kTextEnd.size() : 1);
    return all.substr(valueStart, terminator - valueStart);
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(int32_t& value) {
    value = kvz::parseInt32(readValue(kInt, "Error: parameter is not an integer value. Keyword = ", false));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(uint32_t& value) {
    value = static_cast<uint32_t>(kvz::parseInt32(
        readValue(kUInt, "Error: parameter is not an unsigned integer value. Keyword = ", false)));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(OKR_Long& value) {
    value.value =
        kvz::parseInt32(readValue(kLong, "Error: parameter is not a long value. Keyword = ", false));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(OKR_ULong& value) {
    value.value = kvz::parseUint32(
        readValue(kULong, "Error: parameter is not an unsigned long value. Keyword = ", false));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(double& value) {
    value = kvz::parseDouble(readValue(kDouble, "Error: parameter is not a double value. Keyword = ", false));
    return *this;
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(std::u16string& value) {
    value = std::u16string(readValue(kText, "Error: parameter is not a string value. Keyword = ", true));
    return *this;
}

bool OKR_MessageBlock::readBool() {
    return readValue(kBool, "Error: parameter is not a bool value. Keyword = ", false) == u"true";
}

std::vector<uint8_t> OKR_MessageBlock::readBase64() {
    std::u16string_view value =
        readValue(kBase64, "Error: parameter is not a base64 value. Keyword = ", false);
    std::vector<uint8_t> bytes;
    if (!OKR_Base64Encoder().decode(value, bytes)) failStream("bytes value is not valid base64");
    return bytes;
}

size_t OKR_MessageBlock::readBase64(uint8_t* buffer, size_t capacity) {
    std::vector<uint8_t> bytes = readBase64();
    // By now the cursor has passed the value, so a caller cannot simply repeat the read with a
    // larger buffer.
    if (bytes.size() > capacity) failStream("bytes value larger than its buffer");
    std::copy(bytes.begin(), bytes.end(), buffer);
    return bytes.size();
}

OKR_MessageBlock& OKR_MessageBlock::operator>>(OKR_MessageBlock& child) {
    // The child drops its own text and reads in place from this cursor. A plain block's decode
    // does nothing, so only its opening is consumed; a subclass must leave its cursor behind its
    // closing brace, since this block continues from there.
    child.text_ = text_;
    child.start_ = cursor_;
    try {
        child.skipOpening();
        child.decode();
    } catch (...) {
        // The reader of this block sees the failure of the part it asked for.
        setError(child.lastErrorCode_, child.lastErrorText_);
        throw;
    }
    // Reached only on success; after a failure this cursor still stands before the child's
    // opening.
    cursor_ = child.cursor_;
    return *this;
}

void OKR_MessageBlock::decodeMessage(OKR_MessageBlock& message) {
    message.text_ = text_;
    message.start_ = cursor_;
    message.cursor_ = cursor_;
    try {
        message.decode();
    } catch (...) {
        setError(message.lastErrorCode_, message.lastErrorText_);
        throw;
    }
    cursor_ = message.cursor_;
}

void OKR_MessageBlock::stepOver(size_t units) {
    if (cursor_ > text_->size() || text_->size() - cursor_ < units)
        failStream("message text ends inside a block");
    cursor_ += units;
}

// Lists.

void OKR_MessageBlock::writeListOpening(size_t count) {
    listCount_ = static_cast<int32_t>(count);
    *this << OKR_MessageBlock(u"list") << OKR_MessageBlock(u"parts") << listCount_ << endBlock;
}

int32_t OKR_MessageBlock::readListCount() {
    OKR_MessageBlock list(u"list");
    OKR_MessageBlock parts(u"parts");
    *this >> list >> parts;
    int32_t count = 0;
    *this >> count;
    // Passes the brace that closes :parts{, leaving the cursor at the first element, or at the
    // list's closing brace when the count is 0.
    stepOver();
    size_t left = text_->size() - cursor_;
    // With 20 characters left, at most 20 / 7 = 2 elements fit, so a count of 3 fails before an
    // element loop starts.
    if (count < 0 || static_cast<size_t>(count) > left / kShortestElement) {
        // Drops the count of an earlier list, so that a later readList does not loop on it.
        listCount_ = 0;
        failStream("list count does not fit in the message text");
    }
    listCount_ = count;
    return count;
}

template <class T, class Read>
void OKR_MessageBlock::readValueList(std::vector<T>& values, Read read) {
    // Grown element by element: only what the text really holds is allocated.
    values.clear();
    // One block serves the whole loop, since >> gives it the text and a new start each time. For
    // :part{:int{7}} at 0 the cursor goes to 6 behind the opening, to 13 behind the value and to
    // 14 behind the part's brace.
    OKR_MessageBlock part(u"part");
    for (int32_t i = 0; i < listCount_; ++i) {
        *this >> part;
        T value{};
        read(value);
        values.push_back(std::move(value));
        stepOver();
    }
    // Passes the list's own brace. If an element fails, the exception skips this and values keeps
    // the elements read before it.
    stepOver();
}

namespace {
template <class T>
void writeValueList(OKR_MessageBlock& block, const std::vector<T>& values) {
    // A value is built in its own part block and then copied in. T selects the << overload and so
    // the keyword, :long for OKR_Long. An empty vector leaves the whole list as
    // :list{:parts{:int{0}}}.
    for (const T& value : values) {
        OKR_MessageBlock part(u"part");
        part << value << endBlock;
        block << part;
    }
    block << endBlock;
}
}  // namespace

void OKR_MessageBlock::writeList(const std::vector<int32_t>& values) {
    writeListOpening(values.size());
    writeValueList(*this, values);
}
void OKR_MessageBlock::writeList(const std::vector<OKR_Long>& values) {
    writeListOpening(values.size());
    writeValueList(*this, values);
}
void OKR_MessageBlock::writeList(const std::vector<double>& values) {
    writeListOpening(values.size());
    writeValueList(*this, values);
}
void OKR_MessageBlock::writeList(const std::vector<std::u16string>& values) {
    writeListOpening(values.size());
    writeValueList(*this, values);
}

void OKR_MessageBlock::readList(std::vector<int32_t>& values) {
    // The lambda reads from this block and not from the part, because it is this cursor that has
    // moved behind the part's opening and that stepOver continues from.
    readValueList(values, [this](int32_t& v) { *this >> v; });
}
void OKR_MessageBlock::readList(std::vector<OKR_Long>& values) {
    readValueList(values, [this](OKR_Long& v) { *this >> v; });
}
void OKR_MessageBlock::readList(std::vector<double>& values) {
    readValueList(values, [this](double& v) { *this >> v; });
}
void OKR_MessageBlock::readList(std::vector<std::u16string>& values) {
    readValueList(values, [this](std::u16string& v) { *this >> v; });
}
