#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include "base/logging/log_record.h"

// Only the record is used here: a record alone must pull in the switch-off, or
// records would reach Boost.Log's default console sink in programs that never
// start the log.
TEST(LogOffUntilStarted, RecordsAloneKeepTheLogOff) {
  TOLVA_LOG(status) << "must not be printed";
  EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
}
