#pragma once

#include "device/device_type.h"

// One class per instrument model, built from the features code the device
// reports. Each fixes code, family and the options its features code can carry.
namespace tolva::detail {

#define TOLVA_DEVICE_MODEL_DEFAULT(Name) \
  class Name : public DeviceTypeImpl {   \
   public:                               \
    Name();                              \
  };
#define TOLVA_DEVICE_MODEL(Name)                        \
  class Name : public DeviceTypeImpl {                  \
   public:                                              \
    explicit Name(unsigned long featuresCode);          \
  };

TOLVA_DEVICE_MODEL_DEFAULT(Kx4)
TOLVA_DEVICE_MODEL(Kx4li)
TOLVA_DEVICE_MODEL(Kx4is)
TOLVA_DEVICE_MODEL_DEFAULT(Jv)
TOLVA_DEVICE_MODEL(Jvli)
TOLVA_DEVICE_MODEL(Jvia)
TOLVA_DEVICE_MODEL_DEFAULT(Vtr)
TOLVA_DEVICE_MODEL(Vtrli)
TOLVA_DEVICE_MODEL(Vtrawg)
TOLVA_DEVICE_MODEL(Vtrqa)
TOLVA_DEVICE_MODEL(Vtria)
TOLVA_DEVICE_MODEL_DEFAULT(Tqawg)
TOLVA_DEVICE_MODEL(Tqawg4)
TOLVA_DEVICE_MODEL(Tqawg8)
TOLVA_DEVICE_MODEL(Rhv)
TOLVA_DEVICE_MODEL(Rhvqa2)
TOLVA_DEVICE_MODEL(Rhvqa4)
TOLVA_DEVICE_MODEL(Rhvsg4)
TOLVA_DEVICE_MODEL(Rhvsg8)
TOLVA_DEVICE_MODEL(Rhvqc)
TOLVA_DEVICE_MODEL(Rhvli)
TOLVA_DEVICE_MODEL(Rhvacc)
TOLVA_DEVICE_MODEL(Rhvppc2)
TOLVA_DEVICE_MODEL(Rhvppc4)
TOLVA_DEVICE_MODEL(Wrn)
TOLVA_DEVICE_MODEL(Wrnli)
TOLVA_DEVICE_MODEL_DEFAULT(Bqtr)
TOLVA_DEVICE_MODEL_DEFAULT(Wobn)
TOLVA_DEVICE_MODEL_DEFAULT(Simdv)

#undef TOLVA_DEVICE_MODEL
#undef TOLVA_DEVICE_MODEL_DEFAULT

}  // namespace tolva::detail
