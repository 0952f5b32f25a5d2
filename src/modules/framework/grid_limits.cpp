/*
 * Checks a new grid dimension against the cell limit and undoes the change before it throws.
 */
#include "modules/framework/grid_limits.h"

#include <algorithm>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

void requireGridFits(ModuleParamInt& param, long previous, long value, long other) {
  // Dividing avoids the overflow value * other could have; with 1000 columns, 16777 rows pass and
  // 16778 do not.
  if (value <= kMaxGridCells / std::max(other, 1L)) return;
  param.setWithoutCallback(previous);
  BOOST_THROW_EXCEPTION(QXAPIException("A grid of " + std::to_string(value) + " x " + std::to_string(other) +
                                       " cells does not fit into memory: at most " + std::to_string(kMaxGridCells) +
                                       " cells (rows times columns)."));
}

}  // namespace tolva
