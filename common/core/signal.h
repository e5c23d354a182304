// Process signals delivered to channels, for programs that stop cleanly on
// an interrupt.
//
//   core::Chan<int> sigs(1);
//   core::SignalNotify interrupt(sigs, {SIGINT});
//   std::optional<int> sig;
//   core::Select(core::OnRecv(sigs, &sig), core::OnRecv(quit, &q));
//
// While at least one SignalNotify names a signal, the signal is caught and
// its number is sent to every channel registered for it, without blocking:
// a channel that is full (or closed) misses it. When the last registration
// of a signal goes, the signal's earlier disposition is restored, so with
// nobody listening an interrupt ends the process as it would have.
//
// Delivery runs on one thread of the package, which exists exactly while
// some registration exists: the first registration starts it and the last
// one to go stops and joins it. Registrations may be made and dropped from
// any thread.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/core/channel.h"

namespace core {

class SignalNotify {
 public:
  // Registers `ch` for the signals (which must be catchable).
  SignalNotify(Chan<int> ch, std::initializer_list<int> signals);
  // Stop().
  ~SignalNotify();
  SignalNotify(const SignalNotify&) = delete;
  SignalNotify& operator=(const SignalNotify&) = delete;

  // Unregisters; no signal reaches the channel after it returns. Later
  // calls do nothing.
  void Stop();

 private:
  Chan<int> ch_;
  std::vector<int> signals_;
  bool stopped_ = false;
};

}  // namespace core
