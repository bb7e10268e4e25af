// SPDX-License-Identifier: Apache-2.0
// UserAccount and Charge: the books of what one user makes a process hold.
//
// Whatever a peer makes a daemon hold (its connection, the buffer of a
// request in progress, a frame queued for it, a socket waiting to be handed
// over, a registered name) is paid for by a Charge taken from a user's
// account. The charge lives inside what it pays for and gives itself back
// when that is destroyed, so nothing is released by hand and nothing can be
// released twice. Each charge names an actor: the user whose request made
// the thing. A frame queued to a peer is charged to that peer's user, with
// the sender as the actor, so that what others queue for a user is counted
// apart from what the user asked for itself.
//
// The books must balance: an amount never goes below zero, and an account
// whose charges are all back is empty. Both are asserted.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <vector>

namespace parcall {

enum class Resource : size_t {
    Connections,
    InputBytes,   // requests read and not yet served
    OutputBytes,  // frames queued to be written
    Descriptors,  // sockets queued to be handed over
    // What a handler keeps on the user's behalf beyond its connections:
    // the manager's registrations.
    Records,
};
constexpr size_t kResourceKinds = 5;

// An amount of each resource.
class Amounts {
  public:
    Amounts() = default;
    Amounts(Resource resource, size_t amount) { (*this)[resource] = amount; }
    size_t& operator[](Resource resource) { return values_[static_cast<size_t>(resource)]; }
    size_t operator[](Resource resource) const { return values_[static_cast<size_t>(resource)]; }
    bool isZero() const;

  private:
    std::array<size_t, kResourceKinds> values_{};
};

class UserAccount;

// A claim on an account, released when the charge is destroyed or set to
// another amount. Move-only: one owner, the thing it pays for.
class Charge {
  public:
    Charge() = default;
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    // Changes what is charged for `resource` (a buffer that grew or shrank).
    void set(Resource resource, size_t amount);
    void release();
    const Amounts& amounts() const { return amounts_; }

  private:
    friend class UserAccount;
    UserAccount* account_ = nullptr;
    uid_t actor_ = 0;
    Amounts amounts_;
};

class UserAccount {
  public:
    // `becameEmpty` collects the uid of an account whose last charge came
    // back, for its owner to forget once nothing refers to it.
    UserAccount(uid_t uid, std::vector<uid_t>* becameEmpty)
        : uid_(uid), becameEmpty_(becameEmpty) {}
    UserAccount(const UserAccount&) = delete;
    UserAccount& operator=(const UserAccount&) = delete;
    ~UserAccount();

    uid_t uid() const { return uid_; }
    // Everything charged here, by every actor.
    size_t used(Resource resource) const { return total_[resource]; }
    // What the user's own requests made this process hold.
    size_t usedByOwner(Resource resource) const { return own_[resource]; }
    // What `actor` queued for this user, and what all others did together.
    size_t usedByActor(uid_t actor, Resource resource) const;
    size_t usedByOthers(Resource resource) const { return total_[resource] - own_[resource]; }
    bool isEmpty() const { return charges_ == 0; }

    // Charges `amounts` to this account on `actor`'s behalf. Quotas are the
    // caller's to check first, before it allocates what is charged.
    Charge charge(uid_t actor, Amounts amounts);
    Charge charge(Resource resource, size_t amount) {
        return charge(uid_, Amounts(resource, amount));
    }

  private:
    friend class Charge;
    struct ActorUsage {
        uid_t actor;
        Amounts amounts;
    };

    void add(uid_t actor, Resource resource, size_t amount);
    void subtract(uid_t actor, Resource resource, size_t amount);
    std::vector<ActorUsage>::iterator othersEntry(uid_t actor);

    uid_t uid_;
    std::vector<uid_t>* becameEmpty_;
    size_t charges_ = 0;
    Amounts total_;
    Amounts own_;
    // What each other user queued here: a few at a time, so a vector.
    std::vector<ActorUsage> byOthers_;
};

}  // namespace parcall
