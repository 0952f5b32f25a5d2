/*
 * Gives each command kind a visit that passes its record to the virtual defaultVisit, which does
 * nothing in the base.
 */
#include "cmdlog/api_command_info_visitor.h"

#include "cmdlog/api_commands_info.h"
#include "cmdlog/module_commands_info.h"

namespace tolva {

#define TOLVA_DEFINE_VISIT(Kind) \
  void ApiCommandInfoVisitor::visit(Kind const& info) { defaultVisit(info); }
TOLVA_API_COMMAND_KINDS(TOLVA_DEFINE_VISIT)
#undef TOLVA_DEFINE_VISIT

void ApiCommandInfoVisitor::defaultVisit(ApiCommandInfo const&) {}

}  // namespace tolva
