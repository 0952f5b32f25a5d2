/*
 * Picks the generation's back end from the device type, and throws on behalf of the back ends when
 * one of them is asked for an instruction it lacks.
 */
#include "wavl/backend/asm_commands_impl.h"

#include "wavl/backend/asm_commands_impl_alvek.h"
#include "wavl/backend/asm_commands_impl_brenik.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"

namespace tolva {

std::unique_ptr<AsmCommandsImpl> AsmCommandsImpl::getInstance(AwgDeviceType type) {
  switch (static_cast<int>(type)) {
    case 2:
    case 8:
    case 16:
    case 32:
      return std::make_unique<AsmCommandsImplBrenik>();
    // Unknown type numbers also land here instead of failing.
    default:
      return std::make_unique<AsmCommandsImplAlvek>();
  }
}

void AsmCommandsImpl::refuse(std::string const& name) {
  throw ResourcesException(ErrorMessages::format(ErrorMessageT::InvalidOpcode, name));
}

}  // namespace tolva
