// SPDX-License-Identifier: Apache-2.0
// Intrusive strong counting for objects shared across the platform.
//
// An object derived from RefBase lives while at least one sp<> names it; the
// count sits inside the object, so a reference is one pointer and copying it
// costs one atomic increment. The count is safe from any thread; what the
// object does is not, unless it says so. Create such objects with new and
// hand them to an sp<> at once; never delete one, nor keep one on the stack.
#pragma once

#include <atomic>
#include <cstdint>

namespace parcall {

class RefBase {
  public:
    void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when the last strong reference goes.
    void decStrong() const {
        if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

  protected:
    RefBase() = default;
    virtual ~RefBase() = default;

  private:
    mutable std::atomic<int32_t> strong_{0};
};

}  // namespace parcall
