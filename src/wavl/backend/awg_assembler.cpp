#include "wavl/backend/awg_assembler.h"

#include "wavl/backend/awg_assembler_impl.h"

namespace tolva {

AWGAssembler::AWGAssembler(DeviceConstants const& constants)
    : impl_(std::make_unique<AWGAssemblerImpl>(constants)) {}
AWGAssembler::~AWGAssembler() = default;

void AWGAssembler::assembleAsmList(std::vector<Assembler> const& records) { impl_->assembleAsmList(records); }
std::vector<std::shared_ptr<AsmExpression>> AWGAssembler::assembleStringToExpressionsVec(std::string const& text) {
  return impl_->assembleStringToExpressionsVec(text);
}
void AWGAssembler::assembleString(std::string const& text) { impl_->assembleString(text); }
void AWGAssembler::assembleFile(std::string const& path) { impl_->assembleFile(path); }
std::vector<std::uint32_t> const& AWGAssembler::getOpcode() const { return impl_->getOpcode(); }
std::string AWGAssembler::getReport() const { return impl_->getReport(); }
void AWGAssembler::printOpcode(int offset) const { impl_->printOpcode(offset); }

}  // namespace tolva
