#pragma once

#include "cmdlog/api_command_info.h"

namespace tolva {

// Where a session hands the record of each call it makes, before making it.
// Records are valid only during push. Sinks are never deleted through this
// interface.
class ApiCommandInfoSink {
 public:
  virtual void push(ApiCommandInfo const& info) = 0;

 protected:
  ApiCommandInfoSink() = default;
  ApiCommandInfoSink(ApiCommandInfoSink const&) = default;
  ApiCommandInfoSink& operator=(ApiCommandInfoSink const&) = default;
  ~ApiCommandInfoSink() = default;
};

}  // namespace tolva
