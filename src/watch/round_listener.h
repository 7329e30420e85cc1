// The one listener of a watcher's rounds (durable mode and the watch run's status): the watcher
// calls it at three defined points of each round, all on the thread that runs the rounds. What
// each may call back is checked: a call the rule forbids ends the process with a line naming
// both (tree_watcher.h lists what the heartbeat may call).
#pragma once

#include "watch/listed_entry.h"
#include "watch/round_removals.h"

namespace vorn {

class TreeWatcher;

class RoundListener {
 public:
  // What the listener wants to see of a round. Each costs the round work, so a listener asks
  // only for what it uses; asked again at every round.
  struct Wants {
    bool removals = false;          // JudgeRemovals
    bool referenceChanges = false;  // ReferenceChanged
  };

  virtual ~RoundListener() = default;
  virtual Wants Interest() const { return {}; }

  // Inside a round, before the per-round cap picks what is delivered: every removal the round
  // found. Those marked hold are not delivered and stay in the reference as present, like
  // changes beyond the cap, so later rounds find them again. Must not call the watcher.
  virtual void JudgeRemovals(RoundRemovals& /*round*/) {}

  // Inside a round that changed the reference, at its end: how it changed, so that a copy of
  // the reference can follow it entry by entry. Must not call the watcher.
  virtual void ReferenceChanged(ReferenceChanges&& /*changes*/) {}

  // After every round (roundEnded true) and about once a second while a hand-over waits for the
  // event loop (false). May call only the watcher's look-ups and Close (see tree_watcher.h).
  virtual void Heartbeat(TreeWatcher& /*watcher*/, bool /*roundEnded*/) {}
};

}  // namespace vorn
