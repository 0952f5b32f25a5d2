#include "wavl/common/awg_compiler_config.h"

#include <array>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "wavl/common/error_messages.h"

namespace tolva {
namespace {

struct TargetName {
  AwgDeviceType type;
  char const* model;
  char const* codeName;
};

constexpr std::array<TargetName, 6> targetNames{{
    {AwgDeviceTypeAlvek, "VTRLI", "alvek"},
    {AwgDeviceTypeBrenik, "TQAWG", "brenik"},
    {AwgDeviceTypeDorvel, "VTRQA", "dorvel"},
    {AwgDeviceTypeCeldraQa, "RHVQA", "celdra_qa"},
    {AwgDeviceTypeCeldraSg, "RHVSG", "celdra_sg"},
    {AwgDeviceTypeCeldraQcSg, "RHVQC (SG)", "celdra_qc_sg"},
}};

}  // namespace

std::string AWGCompilerConfig::getAwgDeviceTypeString(AwgDeviceType type) {
  for (auto const& target : targetNames) {
    if (target.type == type) {
      return target.model;
    }
  }
  return {};
}

AwgDeviceType AWGCompilerConfig::getAwgDeviceTypeFromString(std::string const& name) {
  for (auto const& target : targetNames) {
    if (boost::algorithm::iequals(name, target.codeName, std::locale())) {
      return target.type;
    }
  }
  BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::UnknownTargetDevice, name)));
}

std::string AWGCompilerConfig::getChannelGroupingModeString() const {
  if (deviceType != AwgDeviceTypeBrenik) {
    return {};
  }
  switch (channelGrouping) {
    case 1:
      return "4x2";
    case 2:
      return "2x4";
    case 4:
      return "1x8";
    default:
      return {};
  }
}

}  // namespace tolva
