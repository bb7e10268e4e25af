// SPDX-License-Identifier: Apache-2.0
// sp<T> over RefBase: the strong count after copies, moves, assignments and
// drops; deletion exactly when the last reference goes; null references that
// call nothing; and conversion from a derived to a base reference.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "platform/RefBase.h"
#include "platform/StrongPointer.h"

namespace parcall {
namespace {

// Counts its own deletions in a counter the test owns.
class Tracked : public RefBase {
  public:
    explicit Tracked(int* deletions) : deletions_(deletions) {}
    ~Tracked() override { ++*deletions_; }

  private:
    int* deletions_;
};

// Deleted through a base reference, it still counts as itself.
class TrackedChild : public Tracked {
  public:
    TrackedChild(int* deletions, int* childDeletions)
        : Tracked(deletions), childDeletions_(childDeletions) {}
    ~TrackedChild() override { ++*childDeletions_; }

  private:
    int* childDeletions_;
};

// Not a RefBase: counts every call sp makes on it, in calls[0] and calls[1].
struct CallSpy {
    int* calls;
    void incStrong() const { ++calls[0]; }
    void decStrong() const { ++calls[1]; }
};

// Each case notes figures on its way (strong counts, deletions so far, calls
// on a spy, whether a moved-from reference is null); the loop adds the
// deletions after it ended. The expected figures are worked out by hand.
using Figures = std::vector<int>;
using Scenario = std::function<void(int& deletions, Figures& noted)>;

TEST(StrongPointer, CountsCallsAndDeletions) {
    const struct {
        const char* what;
        Scenario run;
        Figures figures;
    } cases[] = {
        {"a copy counts, a move does not",
         [](int& deletions, Figures& noted) {
             sp<Tracked> first = new Tracked(&deletions);
             sp<Tracked> copy(first);
             sp<Tracked> moved(std::move(copy));
             sp<Tracked> assigned;
             assigned = first;
             sp<Tracked> moveAssigned;
             moveAssigned = std::move(assigned);
             noted = {first->strongCount(), copy == nullptr, assigned == nullptr, first == moved};
             moved = nullptr;
             noted.push_back(first->strongCount());
             moveAssigned.clear();
             noted.insert(noted.end(), {first->strongCount(), deletions});
         },
         {3, 1, 1, 1, 2, 1, 0, 1}},
        {"assigned to itself, by copy and by move",
         [](int& deletions, Figures& noted) {
             sp<Tracked> only = new Tracked(&deletions);
             sp<Tracked>& alias = only;
             only = alias;
             noted.push_back(only->strongCount());
             only = std::move(alias);
             noted.insert(noted.end(),
                          {only != nullptr, only ? only->strongCount() : 0, deletions});
         },
         {1, 1, 1, 0, 1}},
        {"deleted as the last reference goes, by each way of dropping",
         [](int& deletions, Figures& noted) {
             {
                 sp<Tracked> first = new Tracked(&deletions);
                 { sp<Tracked> second = first; }
                 noted.insert(noted.end(), {deletions, first->strongCount()});
             }
             sp<Tracked> cleared = new Tracked(&deletions);
             cleared.clear();
             sp<Tracked> nulled = new Tracked(&deletions);
             nulled = nullptr;
             sp<Tracked> replaced = new Tracked(&deletions);
             sp<Tracked> other = new Tracked(&deletions);
             replaced = other;
             noted.insert(noted.end(), {deletions, other->strongCount()});
             sp<Tracked> moveReplaced = new Tracked(&deletions);
             moveReplaced = std::move(other);
             noted.insert(noted.end(), {deletions, replaced->strongCount()});
         },
         {0, 1, 4, 2, 5, 2, 6}},
        {"a reference from a raw pointer shares the count",
         [](int& deletions, Figures& noted) {
             sp<Tracked> first = new Tracked(&deletions);
             sp<Tracked> second(first.get());
             noted.push_back(first->strongCount());
             first.clear();
             noted.push_back(deletions);
         },
         {2, 0, 1}},
        // The holder's old object owns the reference being assigned; it dies
        // during the assignment and must not take the new object with it.
        {"assigned from inside the object it releases",
         [](int& deletions, Figures& noted) {
             struct Node : Tracked {
                 using Tracked::Tracked;
                 sp<Node> next;
             };
             int nextDeletions = 0;
             sp<Node> holder = new Node(&deletions);
             holder->next = new Node(&nextDeletions);
             holder = holder->next;
             noted = {deletions, nextDeletions, holder->strongCount()};
             holder->next = new Node(&deletions);
             holder = std::move(holder->next);
             noted.insert(noted.end(), {nextDeletions, deletions, holder->strongCount()});
         },
         {1, 0, 1, 1, 1, 1, 2}},
        {"a derived reference converts to a base one",
         [](int& deletions, Figures& noted) {
             int childDeletions = 0;
             sp<TrackedChild> child = new TrackedChild(&deletions, &childDeletions);
             sp<Tracked> copied = child;
             noted = {child->strongCount(), copied == child, copied != child};
             sp<TrackedChild> temporary = child;
             sp<Tracked> moved = std::move(temporary);
             noted.insert(noted.end(), {temporary == nullptr, child->strongCount()});
             child.clear();
             copied.clear();
             noted.push_back(deletions);
             moved.clear();
             noted.insert(noted.end(), {deletions, childDeletions});
         },
         {2, 1, 0, 1, 3, 0, 1, 1, 1}},
        {"one call per copy and per drop, none for a move or a null reference",
         [](int&, Figures& noted) {
             int calls[2] = {0, 0};
             CallSpy spy{calls};
             {
                 sp<CallSpy> first(&spy);
                 sp<CallSpy> copy(first);
                 sp<CallSpy> moved(std::move(copy));
                 sp<CallSpy> moveAssigned;
                 moveAssigned = std::move(moved);
                 noted = {calls[0], calls[1]};
                 sp<CallSpy> empty;
                 sp<CallSpy> emptyCopy(empty);
                 sp<CallSpy> emptyAssigned;
                 emptyAssigned = empty;
                 sp<CallSpy> emptyMoved(std::move(emptyCopy));
                 emptyMoved = std::move(emptyAssigned);
                 emptyMoved = nullptr;
                 emptyMoved.clear();
                 sp<CallSpy> fromNullPointer(static_cast<CallSpy*>(nullptr));
             }
             noted.insert(noted.end(), {calls[0], calls[1]});
         },
         {2, 0, 2, 2, 0}},
    };
    for (const auto& c : cases) {
        int deletions = 0;
        Figures noted;
        c.run(deletions, noted);
        noted.push_back(deletions);
        EXPECT_EQ(c.figures, noted) << c.what;
    }
}

}  // namespace
}  // namespace parcall
