#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/regex.h"

namespace tolva {

// The result of matching a node path against a rule's full pattern.
using PathMatch = boost::match_results<const char*>;
// Formula parameters: element 0 the whole match, element i capture group i,
// empty for a group that took no part.
using FormulaParams = std::vector<std::optional<std::string>>;

FormulaParams toVector(const PathMatch& match);

// Evaluates every formula against the match, under the same names. In a
// formula each marker "${expression}" is replaced by the expression's value,
// computed with p0, p1, ... bound to the match; a faulty expression gives
// "[ERROR]" and is logged. All evaluation goes through one process-wide
// parser, serialised by its own lock.
std::map<std::string, std::string> calculateProperties(const std::map<std::string, std::string>& formulas,
                                                       const PathMatch& match);

// Evaluates formulas against parameters taken from one match.
class PropertyEvaluator {
 public:
  explicit PropertyEvaluator(const PathMatch& match) : params_(toVector(match)) {}
  explicit PropertyEvaluator(FormulaParams params) : params_(std::move(params)) {}

  std::string evaluate(std::string formula) const;

 private:
  FormulaParams params_;
};

}  // namespace tolva
