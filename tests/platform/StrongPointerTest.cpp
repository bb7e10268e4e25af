// SPDX-License-Identifier: Apache-2.0
// sp<T> over RefBase: the strong count after copies, moves, assignments and
// drops; deletion exactly when the last reference goes; null references that
// call nothing; and conversion from a derived to a base reference.
#include <gtest/gtest.h>

#include <utility>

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

class TrackedChild : public Tracked {
  public:
    TrackedChild(int* deletions, int* childDeletions)
        : Tracked(deletions), childDeletions_(childDeletions) {}
    ~TrackedChild() override { ++*childDeletions_; }

  private:
    int* childDeletions_;
};

// Not a RefBase: records every call sp makes on it.
struct CallSpy {
    static int increments;
    static int decrements;
    void incStrong() const { ++increments; }
    void decStrong() const { ++decrements; }
};
int CallSpy::increments = 0;
int CallSpy::decrements = 0;

class StrongPointer : public ::testing::Test {
  protected:
    void SetUp() override { CallSpy::increments = CallSpy::decrements = 0; }
    int deletions = 0;
};

TEST_F(StrongPointer, CopyCountsAndMoveDoesNot) {
    sp<Tracked> first = new Tracked(&deletions);
    EXPECT_EQ(1, first->strongCount());

    sp<Tracked> copy(first);
    EXPECT_EQ(2, first->strongCount());

    sp<Tracked> moved(std::move(copy));
    EXPECT_EQ(2, first->strongCount());
    EXPECT_TRUE(copy == nullptr);
    EXPECT_TRUE(first == moved);

    sp<Tracked> assigned;
    assigned = first;
    EXPECT_EQ(3, first->strongCount());

    sp<Tracked> moveAssigned;
    moveAssigned = std::move(assigned);
    EXPECT_EQ(3, first->strongCount());
    EXPECT_TRUE(assigned == nullptr);

    moved = nullptr;
    EXPECT_EQ(2, first->strongCount());
    moveAssigned.clear();
    EXPECT_EQ(1, first->strongCount());
    EXPECT_EQ(0, deletions);
}

TEST_F(StrongPointer, SelfAssignmentKeepsTheObjectAndItsCount) {
    sp<Tracked> only = new Tracked(&deletions);
    sp<Tracked>& alias = only;

    only = alias;
    EXPECT_EQ(1, only->strongCount());
    only = std::move(alias);
    ASSERT_TRUE(only);
    EXPECT_EQ(1, only->strongCount());
    EXPECT_EQ(0, deletions);
}

TEST_F(StrongPointer, DeletedExactlyWhenTheLastReferenceGoes) {
    {
        sp<Tracked> first = new Tracked(&deletions);
        { sp<Tracked> second = first; }
        EXPECT_EQ(0, deletions);
        EXPECT_EQ(1, first->strongCount());
    }
    EXPECT_EQ(1, deletions);

    sp<Tracked> cleared = new Tracked(&deletions);
    cleared.clear();
    EXPECT_EQ(2, deletions);

    sp<Tracked> nulled = new Tracked(&deletions);
    nulled = nullptr;
    EXPECT_EQ(3, deletions);

    sp<Tracked> replaced = new Tracked(&deletions);
    sp<Tracked> other = new Tracked(&deletions);
    replaced = other;
    EXPECT_EQ(4, deletions);
    EXPECT_EQ(2, other->strongCount());

    sp<Tracked> moveReplaced = new Tracked(&deletions);
    moveReplaced = std::move(other);
    EXPECT_EQ(5, deletions);
    EXPECT_EQ(2, replaced->strongCount());
}

TEST_F(StrongPointer, ReferenceFromARawPointerSharesTheIntrusiveCount) {
    sp<Tracked> first = new Tracked(&deletions);
    sp<Tracked> second(first.get());
    EXPECT_EQ(2, first->strongCount());
    first.clear();
    EXPECT_EQ(0, deletions);
    second.clear();
    EXPECT_EQ(1, deletions);
}

TEST_F(StrongPointer, AssigningFromInsideTheReleasedObject) {
    // The holder's old object owns the reference being assigned; it dies
    // during the assignment and must not take the new object with it.
    struct Node : Tracked {
        using Tracked::Tracked;
        sp<Node> next;
    };
    int nextDeletions = 0;
    sp<Node> holder = new Node(&deletions);
    holder->next = new Node(&nextDeletions);

    holder = holder->next;
    EXPECT_EQ(1, deletions);
    EXPECT_EQ(0, nextDeletions);
    EXPECT_EQ(1, holder->strongCount());

    holder->next = new Node(&deletions);
    holder = std::move(holder->next);
    EXPECT_EQ(1, nextDeletions);
    EXPECT_EQ(1, deletions);
    EXPECT_EQ(1, holder->strongCount());
}

TEST_F(StrongPointer, NullReferencesCallNothing) {
    {
        sp<CallSpy> empty;
        sp<CallSpy> copy(empty);
        sp<CallSpy> assigned;
        assigned = empty;
        sp<CallSpy> moved(std::move(copy));
        moved = std::move(assigned);
        moved = nullptr;
        moved.clear();
        sp<CallSpy> fromNullPointer(static_cast<CallSpy*>(nullptr));
    }
    EXPECT_EQ(0, CallSpy::increments);
    EXPECT_EQ(0, CallSpy::decrements);
}

TEST_F(StrongPointer, OneCallPerCopyAndPerDropNoneForAMove) {
    CallSpy spy;
    {
        sp<CallSpy> first(&spy);
        EXPECT_EQ(1, CallSpy::increments);
        sp<CallSpy> copy(first);
        EXPECT_EQ(2, CallSpy::increments);
        sp<CallSpy> moved(std::move(copy));
        sp<CallSpy> moveAssigned;
        moveAssigned = std::move(moved);
        EXPECT_EQ(2, CallSpy::increments);
        EXPECT_EQ(0, CallSpy::decrements);
    }
    EXPECT_EQ(2, CallSpy::increments);
    EXPECT_EQ(2, CallSpy::decrements);
}

TEST_F(StrongPointer, DerivedConvertsToBase) {
    int childDeletions = 0;
    sp<TrackedChild> child = new TrackedChild(&deletions, &childDeletions);

    sp<Tracked> copied = child;
    EXPECT_EQ(2, child->strongCount());
    EXPECT_TRUE(copied == child);
    EXPECT_FALSE(copied != child);

    sp<TrackedChild> temporary = child;
    sp<Tracked> moved = std::move(temporary);
    EXPECT_TRUE(temporary == nullptr);
    EXPECT_EQ(3, child->strongCount());

    child.clear();
    copied.clear();
    EXPECT_EQ(0, deletions);
    moved.clear();
    // Deleted through the base with the derived destructor.
    EXPECT_EQ(1, deletions);
    EXPECT_EQ(1, childDeletions);
}

}  // namespace
}  // namespace parcall
