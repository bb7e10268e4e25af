// SPDX-License-Identifier: Apache-2.0
// Vector<T>: the platform's growable array, a thin face over std::vector.
// A value: it owns its items; one thread at a time uses it. Index it below
// size(), or go through it with a range for.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace parcall {

template <typename T>
class Vector {
  public:
    size_t size() const { return items_.size(); }
    bool isEmpty() const { return items_.empty(); }
    const T& operator[](size_t index) const { return items_[index]; }
    void add(T item) { items_.push_back(std::move(item)); }
    void reserve(size_t count) { items_.reserve(count); }

    typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }

  private:
    std::vector<T> items_;
};

}  // namespace parcall
