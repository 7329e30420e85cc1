#include "delivery/pending_deliveries.h"

#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "delivery/delivery_board.h"

namespace vorn {

PendingDeliveries::PendingDeliveries(PendingJournal& pendingJournal, RetrySchedule retries)
    : journal(pendingJournal), schedule(std::move(retries)) {}

void PendingDeliveries::DueNow() {
  const auto longAgo = RetrySchedule::Clock::now() - std::chrono::hours(1);
  for (const auto& [p, e] : journal.Entries()) schedule.Failed(p, longAgo);
}

void PendingDeliveries::Record(const std::string& path, const PendingEntry& entry) {
  // A failed write is warned about once by the journal, which keeps the entry in memory and
  // holds back the next saved listing; the delivery goes on.
  (void)journal.Set(path, entry);
}

int PendingDeliveries::Delivered(const std::string& path, Keep keep) {
  const int failures = schedule.Failures(path);
  schedule.Forget(path);
  if (keep != Keep::kNothing) {
    (void)journal.Settle(path, keep == Keep::kUntilListed);
  } else {
    (void)journal.Done(path);
  }
  return failures;
}

std::chrono::milliseconds PendingDeliveries::Failed(const std::string& path,
                                                    std::chrono::milliseconds notBefore) {
  return schedule.Failed(path, RetrySchedule::Clock::now(), notBefore);
}

void PendingDeliveries::RecordOutcome(const std::string& path, std::string_view what,
                                      const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::kDelivered:
      if (Delivered(path, outcome.keep) > 0) {
        DeliveryBoard::Process().Forget(path);
        Logf("Pending {} done: {}", what, path);
      }
      return;
    case Outcome::Kind::kDropped:
      if (Delivered(path) > 0) DeliveryBoard::Process().Forget(path);
      return;
    case Outcome::Kind::kRefused:
      // The board keeps the refusal's line: it says why the path is not delivered.
      (void)Delivered(path);
      return;
    case Outcome::Kind::kFailed: {
      const auto wait = Failed(path, outcome.notBefore);
      DeliveryBoard::Process().Failed(path, Failures(path), wait, outcome.error);
      std::string noun(what);
      if (!noun.empty()) noun[0] = static_cast<char>(std::toupper(noun[0]));
      Logf("{} of {} kept pending: next try in {}", noun, path, FormatDuration(wait));
      return;
    }
  }
}

void PendingDeliveries::Removed(const std::string& path) {
  schedule.ForgetTree(path);
  for (const auto& [p, e] : journal.Tree(path)) (void)journal.Done(p);
}

std::vector<std::string> PendingDeliveries::CarryBeneath(const std::string& from,
                                                         const std::string& to) {
  std::vector<std::string> moved;
  for (auto& [p, e] : journal.Tree(from)) {
    if (p == from) continue;
    std::string now = to + p.substr(from.size());
    // New first: a crash between the two leaves the entry twice, never nowhere.
    (void)journal.Move(p, now);
    schedule.Forget(p);
    moved.push_back(std::move(now));
  }
  return moved;
}

}  // namespace vorn
