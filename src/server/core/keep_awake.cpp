/*
 * Compares what is wanted with the hold kept in `awake_` and acts only when the two differ.
 */
#include "server/core/keep_awake.h"

#include <utility>

#include "server/core/app.h"
#include "server/core/preferences.h"

namespace brevant {

KeepAwake::KeepAwake(App& app, HoldAwake holdAwake) : app_(app), holdAwake_(std::move(holdAwake)) {}

void KeepAwake::apply(Locked& /*lock*/) {
  bool wanted = app_.cfg().KeepAwake && !app_.stopping() &&
                preferences(app_.store().Data).get("keepAwake").asBool();
  // An empty `holdAwake_` would throw when called, so it is tested first and no hold is made.
  if (wanted && !awake_ && holdAwake_) {
    auto hold = holdAwake_();
    if (!hold) {
      if (hold.error().Code != platform::kHoldUnavailable) {
        app_.logf(platform::kKeepAwakeRefused, hold.error().Message.c_str());
      } else if (!toldUnavailable_) {
        // A PC without the means stays without them: said once, not at every try.
        app_.logger().line(platform::kKeepAwakeUnavailable);
        toldUnavailable_ = true;
      }
      return;
    }
    awake_ = std::move(*hold);
  } else if (!wanted && awake_) {
    // Released while `awake_` still owns it; the reset then makes `held` false and lets a later
    // call ask again.
    awake_->release();
    awake_.reset();
  }
}

bool KeepAwake::held(Locked& /*lock*/) const { return awake_ != nullptr; }

}  // namespace brevant
