// SPDX-License-Identifier: Apache-2.0
#include "platform/serving/UserAccount.h"

#include <algorithm>
#include <cassert>

namespace parcall {

bool Amounts::isZero() const {
    return std::all_of(values_.begin(), values_.end(), [](size_t value) { return value == 0; });
}

// Releases this charge's old amounts before taking over the other's claim. The moved-from charge
// is left with no account, so its own release does nothing.
Charge& Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        account_ = other.account_;
        actor_ = other.actor_;
        amounts_ = other.amounts_;
        other.account_ = nullptr;
        other.amounts_ = Amounts();
    }
    return *this;
}

// Only the difference is booked: raising InputBytes from 100 to 250 adds 150 under this charge's
// actor, and lowering it to 40 subtracts 60.
void Charge::set(Resource resource, size_t amount) {
    assert(account_ != nullptr);
    size_t& charged = amounts_[resource];
    if (amount > charged) account_->add(actor_, resource, amount - charged);
    if (amount < charged) account_->subtract(actor_, resource, charged - amount);
    charged = amount;
}

void Charge::release() {
    if (account_ == nullptr) return;
    UserAccount& account = *account_;
    // Cleared before subtracting, so a second call (the destructor after an explicit release)
    // returns at the check above.
    account_ = nullptr;
    for (size_t kind = 0; kind < kResourceKinds; ++kind) {
        const auto resource = static_cast<Resource>(kind);
        if (amounts_[resource] != 0) account.subtract(actor_, resource, amounts_[resource]);
    }
    amounts_ = Amounts();
    assert(account.charges_ > 0);
    // The last outstanding charge reports the uid once, through becameEmpty_.
    if (--account.charges_ == 0) {
        assert(account.total_.isZero() && account.byOthers_.empty());
        account.becameEmpty_->push_back(account.uid_);
    }
}

UserAccount::~UserAccount() {
    // Every charge lives inside what it pays for, and all of that is gone
    // before the books are.
    assert(isEmpty());
}

// Other actors are found by a linear scan; an actor with nothing queued here reads as 0.
size_t UserAccount::usedByActor(uid_t actor, Resource resource) const {
    if (actor == uid_) return own_[resource];
    for (const ActorUsage& usage : byOthers_) {
        if (usage.actor == actor) return usage.amounts[resource];
    }
    return 0;
}

Charge UserAccount::charge(uid_t actor, Amounts amounts) {
    Charge charge;
    charge.account_ = this;
    charge.actor_ = actor;
    // Counted even when every amount is zero, so the account is not empty while this charge lives.
    ++charges_;
    for (size_t kind = 0; kind < kResourceKinds; ++kind) {
        const auto resource = static_cast<Resource>(kind);
        if (amounts[resource] != 0) add(actor, resource, amounts[resource]);
    }
    charge.amounts_ = amounts;
    return charge;
}

std::vector<UserAccount::ActorUsage>::iterator UserAccount::othersEntry(uid_t actor) {
    return std::find_if(byOthers_.begin(), byOthers_.end(),
                        [actor](const ActorUsage& usage) { return usage.actor == actor; });
}

// The owner's share goes to own_, and anyone else's to its byOthers_ entry, which is created on
// first use.
void UserAccount::add(uid_t actor, Resource resource, size_t amount) {
    total_[resource] += amount;
    if (actor == uid_) {
        own_[resource] += amount;
        return;
    }
    auto usage = othersEntry(actor);
    if (usage == byOthers_.end()) usage = byOthers_.insert(usage, {actor, Amounts()});
    usage->amounts[resource] += amount;
}

void UserAccount::subtract(uid_t actor, Resource resource, size_t amount) {
    assert(total_[resource] >= amount);
    total_[resource] -= amount;
    if (actor == uid_) {
        assert(own_[resource] >= amount);
        own_[resource] -= amount;
        return;
    }
    const auto usage = othersEntry(actor);
    assert(usage != byOthers_.end() && usage->amounts[resource] >= amount);
    usage->amounts[resource] -= amount;
    // Dropping an actor's entry once it holds nothing keeps byOthers_ short, and lets release
    // assert that it is empty.
    if (usage->amounts.isZero()) byOthers_.erase(usage);
}

}  // namespace parcall
