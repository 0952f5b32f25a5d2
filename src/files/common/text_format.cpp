#include "files/common/text_format.h"

#include <stdexcept>

namespace tolva {

std::tm toLocalTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return local;
}

}  // namespace tolva
