#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmdlog/api_command_info_visitor.h"

namespace tolva {

// What a vector set wrote, without the data: the element type (a
// QXVectorElementType_enum value) and the number of elements.
struct VectorParams {
  std::uint32_t elementType = 0;
  std::uint64_t count = 0;
};

// One API call of a session, described at the moment it is made, for the
// command log. Records hold views of the caller's arguments and are valid only
// during the call that pushes them; whoever keeps anything copies it.
class ApiCommandInfo {
 public:
  virtual ~ApiCommandInfo() = default;

  virtual void accept(ApiCommandInfoVisitor& visitor) const = 0;
  // The kind bit that the command-kind mask of the logger selects.
  virtual std::uint32_t flag() const = 0;
  virtual std::string asString() const = 0;
  // For a transactional set: the plain set of the same path and value, viewing
  // the same caller memory. Empty for every other kind.
  virtual std::unique_ptr<ApiCommandInfo> toStandardSet() const { return nullptr; }
};

namespace detail {

// Dispatches to the visitor's overload for T.
template <class T>
class VisitableApiCommandInfo : public ApiCommandInfo {
 public:
  void accept(ApiCommandInfoVisitor& visitor) const override { visitor.visit(static_cast<T const&>(*this)); }
};

}  // namespace detail
}  // namespace tolva
