#include "wavl/common/awg_device_type.h"

namespace tolva {

std::string toString(AwgSequencerType type) {
  switch (type) {
    case AwgSequencerAuto:
      return "auto";
    case AwgSequencerQa:
      return "QA";
    case AwgSequencerSg:
      return "SG";
  }
  return "unknown";
}

}  // namespace tolva
