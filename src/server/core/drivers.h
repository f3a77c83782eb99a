// The registry of agent drivers by provider (`Drivers`), held by `App`: the server's main
// registers one driver per provider and the program upkeep; callers find the driver of a provider
// or of a conversation here, and an optional ability (driver.h) only where the driver's
// capabilities name it.
#pragma once

#include <array>
#include <memory>

#include "base/value.h"
#include "server/core/driver.h"
#include "server/core/provider.h"

namespace brevant {

class Drivers {
 public:
  Drivers() = default;
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;
  // Destroys the drivers in the order of kProviders.
  ~Drivers() { clear(); }

  // Registers the provider's driver, replacing (and destroying) the one before.
  void add(Provider p, std::unique_ptr<Driver> driver) { slot(p) = std::move(driver); }
  // Takes the provider's driver out of the registry (tests that own a driver for a while).
  std::unique_ptr<Driver> take(Provider p) { return std::move(slot(p)); }
  // Drops every driver.
  void clear() {
    for (Provider p : kProviders) slot(p).reset();
  }

  // The provider's driver; null when none is registered.
  Driver* get(Provider p) const { return drivers_[index(p)].get(); }
  // The driver of the conversation's provider (providerOf); Claude's when that provider has
  // none registered.
  Driver* of(const Value& conversation) const {
    Driver* d = get(providerOf(conversation));
    return d ? d : get(Provider::Claude);
  }

  // What the provider's agent can do: its driver's answer, or the agent's own capabilities
  // when no driver is registered.
  Capabilities capabilities(Provider p) const {
    Driver* d = get(p);
    return d ? d->capabilities() : brevant::capabilitiesOf(p);
  }
  // What the agent of the conversation's driver (`of`) can do.
  Capabilities capabilitiesFor(const Value& conversation) const {
    Driver* d = of(conversation);
    return d ? d->capabilities() : brevant::capabilitiesOf(providerOf(conversation));
  }

  // The provider's optional ability `A` (a class of driver.h): null when no driver is
  // registered or its capabilities do not name the ability.
  template <typename A>
  A* ability(Provider p) const {
    return abilityIn<A>(get(p));
  }
  // The ability of the conversation's driver (`of`).
  template <typename A>
  A* abilityOf(const Value& conversation) const {
    return abilityIn<A>(of(conversation));
  }

  // Whether the provider's own sign-in from the page is under way (`PageSignIn`); false
  // when its driver has none.
  bool signingIn(Locked& lock, Provider p) const {
    PageSignIn* signIn = ability<PageSignIn>(p);
    return signIn && signIn->signingIn(lock);
  }

  // The upkeep that installs and updates the agent programs (one for every agent), which the
  // server's main registers beside the drivers; null: none, and a missing program is only
  // reported. It belongs to the server's components, which go before the registry.
  void keepPrograms(AgentPrograms* upkeep) { upkeep_ = upkeep; }
  AgentPrograms* programUpkeep() const { return upkeep_; }

  // Runs fn(provider, driver) for every registered driver.
  template <typename Fn>
  void each(Fn&& fn) const {
    for (Provider p : kProviders) {
      if (Driver* d = get(p)) fn(p, *d);
    }
  }

 private:
  template <typename A>
  static A* abilityIn(Driver* d) {
    if (d == nullptr || !(d->capabilities().*A::kCapability)) return nullptr;
    return (d->*A::kAccessor)();
  }
  static size_t index(Provider p) { return p == Provider::Codex ? 1 : 0; }
  std::unique_ptr<Driver>& slot(Provider p) { return drivers_[index(p)]; }

  std::array<std::unique_ptr<Driver>, kProviders.size()> drivers_;
  AgentPrograms* upkeep_ = nullptr;
};

}  // namespace brevant
