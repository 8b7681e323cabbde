// KeepAwake: while an object of it lives, the display is kept from blanking and the screen saver
// from starting (the X screen saver is suspended). Without an X display it does nothing: that is
// not an error. Not thread-safe: one owner creates and destroys it.
#pragma once

#include <memory>

namespace orvanta::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

// Suspends the X screen saver of $DISPLAY until the returned object is destroyed.
std::unique_ptr<KeepAwake> hold_keep_awake();

}  // namespace orvanta::platform
