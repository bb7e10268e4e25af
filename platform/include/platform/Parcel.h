// SPDX-License-Identifier: Apache-2.0
// Parcel: the typed values of one request or reply, as the bytes that travel.
//
// Layout: little-endian; every value starts at a 4-byte boundary and padding
// bytes are zero.
//   int32             4 bytes
//   int64             8 bytes, the low word first
//   String16          int32 count of UTF-16 code units, the units (2 bytes
//                     each), zero padding to the next 4-byte boundary;
//                     an absent string is the int32 -1 alone
//   interface token   the descriptor as a String16
//   null reference    two int32 zeros
// Reading never goes past the end: a read that does not fit yields 0 or an
// empty string, moves to the end and marks the parcel malformed.
//
// A reply whose transaction failed also carries that failure's status, so
// what is printed of it says why it is empty.
//
// A value: it owns its bytes, and one thread at a time uses it. A handler
// reads the request it is given (values in the order they were written)
// and writes its reply; a client writes the request and reads the reply:
//
//   Parcel request;
//   request.writeInterfaceToken(String16("example.IHello"));
//   request.writeString16(String16::fromUtf8("world"));
//   ...
//   const String16 greeting = reply.readString16();
//   if (reply.isMalformed()) { /* the reply held no text there */ }
//
// A request or reply travels whole when it is at most 1 MiB (less a few
// bytes of framing); a larger one fails its transaction with
// STATUS_TOO_LARGE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Status.h"
#include "platform/String16.h"
#include "platform/StrongPointer.h"

namespace parcall {

class IBinder;
class TextOutput;

class Parcel {
  public:
    Parcel() = default;

    // Append in call order. STATUS_OK, or STATUS_TOO_LARGE for a text whose
    // length no int32 can count (nothing is written then).
    Status writeInt32(int32_t value);
    Status writeInt64(int64_t value);
    Status writeString16(const String16& text);
    Status writeString16(const char16_t* units, size_t count);
    // A text that may be absent: the int32 -1 alone for nullopt.
    Status writeNullableString16(const std::optional<String16>& text);
    Status writeInterfaceToken(const String16& descriptor);
    // Only null references can travel inside a parcel on this platform; a
    // non-null one is refused with STATUS_UNSUPPORTED and nothing is written.
    Status writeStrongBinder(const sp<IBinder>& object);

    // Read at the read position and advance it. Reading leaves the values
    // as they are, so a handler can read the const request it is given.
    int32_t readInt32() const;
    int64_t readInt64() const;
    // An absent string reads as an empty one here; readNullableString16
    // tells the two apart.
    String16 readString16() const;
    std::optional<String16> readNullableString16() const;
    // True when the next value is an interface token equal to `descriptor`.
    bool checkInterfaceToken(const String16& descriptor) const;

    bool isMalformed() const { return malformed_; }
    size_t dataAvail() const { return data_.size() - readPosition_; }
    size_t dataPosition() const { return readPosition_; }
    void setDataPosition(size_t position) const;

    const uint8_t* data() const { return data_.data(); }
    size_t dataSize() const { return data_.size(); }
    // Empties the parcel, its read position and its failure marks.
    void clear();
    // Replaces the contents with raw bytes and rewinds; for transports.
    void setData(const uint8_t* bytes, size_t length);
    void setData(std::vector<uint8_t>&& bytes);

    // The status of the failed transaction this reply stands for, or 0.
    Status transactionError() const { return transactionError_; }
    void setTransactionError(Status status) { transactionError_ = status; }

    // Writes a description for a person: the byte count, then rows of 16
    // bytes as 32-bit little-endian words in hex with offsets and the
    // printable ASCII beside them; or that the parcel is empty, or that its
    // transaction failed and with which status. No newline after the last
    // row. `flags` is reserved and should be 0.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    bool fits(size_t length) const { return length <= data_.size() - readPosition_; }
    void markMalformed() const;
    // Reads a String16, nullopt for an absent one, and an empty one when
    // the read does not fit; false then, whatever earlier reads did.
    bool readString16Into(std::optional<String16>* text) const;

    std::vector<uint8_t> data_;
    mutable size_t readPosition_ = 0;
    mutable bool malformed_ = false;
    Status transactionError_ = STATUS_OK;
};

}  // namespace parcall
