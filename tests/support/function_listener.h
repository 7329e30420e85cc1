// A round listener made of functions, for tests: it asks the watcher for what it has a function
// for, and passes each call to that function.
#pragma once

#include <functional>
#include <utility>

#include "watch/round_listener.h"

namespace vorn::testing {

struct FunctionListener : RoundListener {
  std::function<void(RoundRemovals&)> judge;
  std::function<void(ReferenceChanges&&)> changed;
  std::function<void(bool roundEnded)> beat;

  Wants Interest() const override { return {judge != nullptr, changed != nullptr}; }
  void JudgeRemovals(RoundRemovals& round) override { judge(round); }
  void ReferenceChanged(ReferenceChanges&& delta) override { changed(std::move(delta)); }
  void Heartbeat(TreeWatcher& /*watcher*/, bool roundEnded) override {
    if (beat) beat(roundEnded);
  }
};

}  // namespace vorn::testing
