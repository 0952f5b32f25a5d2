#include "wavl/common/value.h"
#include "wavl/frontend/expression.h"
