// SPDX-License-Identifier: Apache-2.0
#include "platform/Parcel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/TextOutput.h"

namespace parcall {
namespace {

// Values are laid out in 4-byte words: each write appends whole words, and string bytes are padded
// up to the next multiple.
constexpr size_t kWordSize = 4;
constexpr size_t kBytesPerRow = 16;

// Rounds up to a multiple of kWordSize by adding 3 and clearing the low two bits, which works
// because kWordSize is a power of two: 6 becomes 8, 8 stays 8, 0 stays 0.
size_t paddedLength(size_t length) {
    return (length + kWordSize - 1) & ~(kWordSize - 1);
}

// Least significant byte first, the same order loadLittleEndian and the string writer use.
void storeLittleEndian32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t loadLittleEndian(const uint8_t* at, size_t count) {
    uint32_t value = 0;
    // Walks from the last byte down so that at[0] ends lowest: bytes 34 12 with count 2 give
    // 0x1234.
    for (size_t i = count; i-- > 0;) value = (value << 8) | at[i];
    return value;
}

// Prints one dump row: the offset, up to four words as hexadecimal values (so each word's bytes
// appear reversed), then the bytes as text; count is 1 to 16, and the widest row fits in 96
// characters.
void printRow(TextOutput& out, const uint8_t* bytes, size_t offset, size_t count) {
    char line[96];
    int used = std::snprintf(line, sizeof line, "\n  0x%04zx:", offset);
    for (size_t word = 0; word < kBytesPerRow; word += kWordSize) {
        // How many bytes of this word exist: with count 6, word 0 has 4, word 4 has 2, and words 8
        // and 12 have none.
        const size_t present = word < count ? std::min(kWordSize, count - word) : 0;
        if (present == 0) {
            // Nine spaces, the width of a space and eight digits, keep the text column aligned on
            // a short last row.
            used += std::snprintf(line + used, sizeof line - used, "         ");
        } else {
            // A short last word shows only its bytes, right-aligned, so that
            // no digit stands for a byte the parcel does not have.
            used += std::snprintf(line + used, sizeof line - used, " %*s%0*x",
                                  static_cast<int>(2 * (kWordSize - present)), "",
                                  static_cast<int>(2 * present),
                                  loadLittleEndian(bytes + word, present));
        }
    }
    line[used++] = ' ';
    line[used++] = '\'';
    for (size_t i = 0; i < count; ++i) {
        // Only printable ASCII, 0x20 to 0x7E, is shown as itself; every other byte becomes '.', so
        // the data cannot put control characters on the output.
        line[used++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    line[used++] = '\'';
    out.print(line, static_cast<size_t>(used));
}

}  // namespace

// Appends one word and cannot fail, so the status is always STATUS_OK.
Status Parcel::writeInt32(int32_t value) {
    const size_t at = data_.size();
    data_.resize(at + kWordSize);
    storeLittleEndian32(&data_[at], static_cast<uint32_t>(value));
    return STATUS_OK;
}

Status Parcel::writeInt64(int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    // The low word goes first, the order readInt64 reassembles.
    writeInt32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    return writeInt32(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
}

Status Parcel::writeString16(const String16& text) {
    return writeString16(text.data(), text.size());
}

Status Parcel::writeString16(const char16_t* units, size_t count) {
    // This limit keeps the count within the int32 prefix, and 2 * count within int32 as well.
    if (count > INT32_MAX / 2) return STATUS_TOO_LARGE;
    // The prefix counts UTF-16 units, not bytes, and no terminator follows the units.
    writeInt32(static_cast<int32_t>(count));
    const size_t at = data_.size();
    // The new bytes start as zero, so the padding is zero: 3 units take 6 bytes plus 2 of padding.
    data_.resize(at + paddedLength(2 * count), 0);
    for (size_t i = 0; i < count; ++i) {
        data_[at + 2 * i] = static_cast<uint8_t>(units[i]);
        data_[at + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    return STATUS_OK;
}

Status Parcel::writeNullableString16(const std::optional<String16>& text) {
    // An absent string is written as the count -1 with no data, which readString16Into turns back
    // into an empty optional.
    return text ? writeString16(*text) : writeInt32(-1);
}

Status Parcel::writeInterfaceToken(const String16& descriptor) {
    return writeString16(descriptor);
}

Status Parcel::writeStrongBinder(const sp<IBinder>& object) {
    // Only a null object can be written, as two zero words; anything else is refused before any
    // byte is appended.
    if (object != nullptr) return STATUS_UNSUPPORTED;
    writeInt32(0);
    return writeInt32(0);
}

void Parcel::markMalformed() const {
    malformed_ = true;
    // Moving to the end means every later read starts with no data left.
    readPosition_ = data_.size();
}

int32_t Parcel::readInt32() const {
    if (!fits(kWordSize)) {
        markMalformed();
        return 0;
    }
    const uint32_t value = loadLittleEndian(&data_[readPosition_], kWordSize);
    readPosition_ += kWordSize;
    return static_cast<int32_t>(value);
}

int64_t Parcel::readInt64() const {
    // Both words or neither: a value cut short is not half read.
    if (!fits(2 * kWordSize)) {
        markMalformed();
        return 0;
    }
    // Both reads succeed, since the check above found 8 bytes.
    const uint64_t low = static_cast<uint32_t>(readInt32());
    const uint64_t high = static_cast<uint32_t>(readInt32());
    return static_cast<int64_t>(high << 32 | low);
}

bool Parcel::readString16Into(std::optional<String16>* text) const {
    *text = String16();
    if (!fits(kWordSize)) {
        markMalformed();
        return false;
    }
    const int32_t count = readInt32();
    // -1 is the absent marker that writeNullableString16 writes.
    if (count == -1) {
        text->reset();
        return true;
    }
    // Compared as halves so that no product can overflow a 32-bit size_t.
    if (count < 0 || static_cast<size_t>(count) > dataAvail() / 2) {
        markMalformed();
        return false;
    }
    std::u16string units(static_cast<size_t>(count), u'\0');
    // With count 3, six bytes are read and the position moves on 8, or only 6 when just 6 bytes
    // are left.
    const uint8_t* at = data_.data() + readPosition_;
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(at[2 * i] | (at[2 * i + 1] << 8));
    }
    // A writer that left out the padding after the last value loses nothing.
    readPosition_ += std::min(paddedLength(2 * units.size()), dataAvail());
    *text = String16(std::move(units));
    return true;
}

String16 Parcel::readString16() const {
    // An absent string and a failed read both give an empty string.
    return readNullableString16().value_or(String16());
}

std::optional<String16> Parcel::readNullableString16() const {
    std::optional<String16> text;
    readString16Into(&text);
    return text;
}

bool Parcel::checkInterfaceToken(const String16& descriptor) const {
    // An absent token is an empty one here, as readString16 has it.
    std::optional<String16> token;
    // A failed read gives false whatever the descriptor is.
    return readString16Into(&token) && token.value_or(String16()) == descriptor;
}

void Parcel::setDataPosition(size_t position) const {
    // A position past the end becomes the end.
    readPosition_ = std::min(position, data_.size());
}

// Resets the contents, the read state and the recorded transaction error.
void Parcel::clear() {
    data_.clear();
    readPosition_ = 0;
    malformed_ = false;
    transactionError_ = STATUS_OK;
}

void Parcel::setData(const uint8_t* bytes, size_t length) {
    // Copies the bytes and reads again from the start; the recorded transaction error is kept.
    data_.assign(bytes, bytes + length);
    readPosition_ = 0;
    malformed_ = false;
}

void Parcel::setData(std::vector<uint8_t>&& bytes) {
    data_ = std::move(bytes);
    readPosition_ = 0;
    malformed_ = false;
}

// Prints a header with the failed transaction's status, if there is one, and the size, then a hex
// dump in 16-byte rows; flags is not used.
void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    char header[96];
    int used;
    if (transactionError_ != STATUS_OK) {
        used = std::snprintf(header, sizeof header, "Parcel(transaction failed: %s (%d), ",
                             statusName(transactionError_), transactionError_);
    } else {
        used = std::snprintf(header, sizeof header, "Parcel(");
    }
    if (data_.empty()) {
        used += std::snprintf(header + used, sizeof header - used, "empty)");
    } else {
        used += std::snprintf(header + used, sizeof header - used, "%zu bytes)", data_.size());
    }
    out.print(header, static_cast<size_t>(used));
    for (size_t offset = 0; offset < data_.size(); offset += kBytesPerRow) {
        // The last row gets what is left: 20 bytes print a row of 16 at 0x0000 and a row of 4 at
        // 0x0010.
        printRow(out, &data_[offset], offset, std::min(kBytesPerRow, data_.size() - offset));
    }
}

}  // namespace parcall
