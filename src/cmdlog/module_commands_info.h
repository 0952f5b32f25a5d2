#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utils/module_names.h"
#include "cmdlog/api_commands_info.h"

namespace tolva {

// Calls on measurement modules. They carry one kind bit of their own, above the
// session's kinds, so that a mask can leave them out as a group.
inline constexpr std::uint32_t moduleCommandFlag = 0x80000000;

class ModuleSetDoubleVectorInfo final
    : public detail::PathCommand<ModuleSetDoubleVectorInfo, moduleCommandFlag, "module set double vector"> {
  using PathCommand::PathCommand;
};
class ModuleSetComplexVectorInfo final
    : public detail::PathCommand<ModuleSetComplexVectorInfo, moduleCommandFlag, "module set complex vector"> {
  using PathCommand::PathCommand;
};
class ModuleSetDoubleInfo final
    : public detail::PathValueCommand<ModuleSetDoubleInfo, double, moduleCommandFlag, "module set double"> {
  using PathValueCommand::PathValueCommand;
};
class ModuleSetIntInfo final
    : public detail::PathValueCommand<ModuleSetIntInfo, std::int64_t, moduleCommandFlag, "module set int"> {
  using PathValueCommand::PathValueCommand;
};
class ModuleSetStringInfo final
    : public detail::PathValueCommand<ModuleSetStringInfo, std::string_view, moduleCommandFlag, "module set string"> {
  using PathValueCommand::PathValueCommand;
};
class ModuleGetInfo final : public detail::PathCommand<ModuleGetInfo, moduleCommandFlag, "module get"> {
  using PathCommand::PathCommand;
};
class ModuleGetDoubleInfo final
    : public detail::PathCommand<ModuleGetDoubleInfo, moduleCommandFlag, "module get double"> {
  using PathCommand::PathCommand;
};
class ModuleGetIntInfo final : public detail::PathCommand<ModuleGetIntInfo, moduleCommandFlag, "module get int"> {
  using PathCommand::PathCommand;
};
class ModuleGetStringInfo final
    : public detail::PathCommand<ModuleGetStringInfo, moduleCommandFlag, "module get string"> {
  using PathCommand::PathCommand;
};
class ModuleSubscribeInfo final
    : public detail::PathCommand<ModuleSubscribeInfo, moduleCommandFlag, "module subscribe"> {
  using PathCommand::PathCommand;
};
class ModuleUnsubscribeInfo final
    : public detail::PathCommand<ModuleUnsubscribeInfo, moduleCommandFlag, "module unsubscribe"> {
  using PathCommand::PathCommand;
};
class ModuleExecuteInfo final : public detail::CommandKind<ModuleExecuteInfo, moduleCommandFlag, "module execute"> {};
class ModuleStartInfo final : public detail::CommandKind<ModuleStartInfo, moduleCommandFlag, "module start"> {};
class ModuleFinishInfo final : public detail::CommandKind<ModuleFinishInfo, moduleCommandFlag, "module finish"> {};
class ModuleStopInfo final : public detail::CommandKind<ModuleStopInfo, moduleCommandFlag, "module stop"> {};
class ModuleTriggerInfo final : public detail::CommandKind<ModuleTriggerInfo, moduleCommandFlag, "module trigger"> {};

class ModuleSaveInfo final : public detail::CommandKind<ModuleSaveInfo, moduleCommandFlag, "module save"> {
 public:
  explicit ModuleSaveInfo(std::string_view fileName) : fileName(fileName) {}
  std::string_view const fileName;
};

class ModuleReadInfo final : public detail::CommandKind<ModuleReadInfo, moduleCommandFlag, "module read"> {};
class ModuleFinishedInfo final
    : public detail::CommandKind<ModuleFinishedInfo, moduleCommandFlag, "module finished"> {};
class ModuleStoppedInfo final : public detail::CommandKind<ModuleStoppedInfo, moduleCommandFlag, "module stopped"> {};
class ModuleProgressInfo final
    : public detail::CommandKind<ModuleProgressInfo, moduleCommandFlag, "module progress"> {};
class ModuleSetComplexInfo final
    : public detail::PathValueCommand<ModuleSetComplexInfo, CommandComplex, moduleCommandFlag, "module set complex"> {
  using PathValueCommand::PathValueCommand;
};

class ModuleCreateInfo final : public detail::CommandKind<ModuleCreateInfo, moduleCommandFlag, "module create"> {
 public:
  ModuleCreateInfo(std::string_view name, CoreModuleType type) : name(name), type(type) {}
  std::string_view const name;  // the script variable that will hold the module
  CoreModuleType const type;
};

// A module record together with the script variable of the module it acts on.
// It stands for the inner record: same kind bit, same name.
class DecoratedModuleCommandInfo final : public detail::VisitableApiCommandInfo<DecoratedModuleCommandInfo> {
 public:
  DecoratedModuleCommandInfo(std::string_view name, ApiCommandInfo const& inner) : name(name), inner(inner) {}
  std::uint32_t flag() const override { return inner.flag(); }
  std::string asString() const override { return inner.asString(); }
  std::string_view const name;
  ApiCommandInfo const& inner;
};

}  // namespace tolva
