// SPDX-License-Identifier: Apache-2.0
#include "svcdemo/TransactionLogger.h"

#include "platform/TextOutput.h"

namespace parcall::demo {

// Each request byte becomes two lowercase hex digits, high nibble first (0x1F gives "1f"). The
// line is flushed before the inner object runs, so it is out before any reply exists.
Status TransactionLogger::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                          uint32_t flags) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string line =
        name_ + " code=" + std::to_string(code) + " flags=" + std::to_string(flags) + " data=";
    line.reserve(line.size() + 2 * data.dataSize() + 1);
    for (size_t i = 0; i < data.dataSize(); ++i) {
        line.push_back(kHexDigits[data.data()[i] >> 4]);
        line.push_back(kHexDigits[data.data()[i] & 0xF]);
    }
    line.push_back('\n');
    aout.print(line.data(), line.size());
    aout.flush();
    return inner_->sendTransaction(code, data, reply, flags);
}

}  // namespace parcall::demo
