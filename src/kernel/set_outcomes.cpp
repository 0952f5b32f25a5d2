/*
 * Boils the outcomes of a batch of sets down to the one result the caller gets. For pending sets
 * the last outcome decides, so an earlier failure shows only in the log. A transaction instead
 * looks at every outcome and fails if any of its sets did.
 */
#include "kernel/set_outcomes.h"

#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"

namespace tolva {

void logSetCommandErrors(kj::Array<detail::MaybeSetOutcome> const& outcomes) {
  for (auto const& entry : outcomes) {
    if (entry.outcome.hasException()) {
      TOLVA_LOG(error) << "Setting of path '" << entry.path << "' failed";
    }
  }
}

utils::ts::ExceptionOr<SetOutcome> lastSetOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes) {
  if (outcomes.size() == 0) {
    // Not reached: the set that asks has always queued its own outcome.
    return utils::ts::ExceptionOr<SetOutcome>(SetOutcome());
  }
  // A lone failure reaches the caller in the return value; in a batch, all but the last would be
  // lost without the log.
  if (outcomes.size() >= 2) {
    logSetCommandErrors(outcomes);
  }
  return std::move(outcomes.back().outcome);
}

utils::ts::ExceptionOr<void> asyncSetsOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes) {
  if (outcomes.size() == 0) {
    return utils::ts::ok();
  }
  // With a failed first set and a successful last one, the result is success and the log alone
  // names the failed path.
  logSetCommandErrors(outcomes);
  return outcomes.back().outcome.ignoreResult();
}

utils::ts::ExceptionOr<void> examineTransactionOutcome(kj::Array<detail::MaybeSetOutcome>&& outcomes) {
  std::vector<std::exception_ptr> failures;
  for (auto const& entry : outcomes) {
    if (entry.outcome.hasException()) {
      failures.push_back(entry.outcome.exception());
    }
  }
  if (failures.empty()) {
    return utils::ts::ok();
  }
  if (failures.size() == 1) {
    return utils::ts::ExceptionOr<void>(failures.front());
  }
  std::string text = "Transaction failed for several paths: ";
  std::string notFound;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto const& entry = outcomes[i];
    if (!entry.outcome.hasException()) {
      continue;
    }
    try {
      std::rethrow_exception(entry.outcome.exception());
    } catch (ApiNotFoundException const&) {
      notFound += notFound.empty() ? entry.path : ", " + entry.path;
    } catch (Exception const& e) {
      text += "\n" + e.info();
    } catch (...) {
      return utils::ts::wrapCurrentException();
    }
  }
  // Missing paths take precedence: two of them and one server error give a result naming just the
  // two, as "a, b".
  if (!notFound.empty()) {
    return utils::ts::wrapException(ApiNotFoundException(notFound));
  }
  TOLVA_LOG(error) << text;
  return utils::ts::wrapException(ApiServerException(QX_ERROR_GENERAL, text));
}

}  // namespace tolva
