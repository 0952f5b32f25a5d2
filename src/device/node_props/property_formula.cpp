#include "device/node_props/property_formula.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>

#include <muparserx/mpParser.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

// The one parser of the process with the values bound to p0, p1, ...
// Parameter values are kept and reused across evaluations, never removed.
class ParserStateKeeper {
 public:
  static ParserStateKeeper& getParser() {
    // Never destroyed, as neverDestroyed() makes its objects (the constructor is private).
    static ParserStateKeeper& keeper = *new ParserStateKeeper();
    return keeper;
  }

  std::mutex& mutex() { return mutex_; }
  mup::ParserX& parser() { return parser_; }

  void setParams(const FormulaParams& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      try {
        setParam(i, params[i]);
      } catch (const mup::ParserError& e) {
        TOLVA_LOG(error) << "Error creating parameter p" << i << ": " << e.GetMsg();
      }
    }
  }

 private:
  ParserStateKeeper() : parser_(mup::pckCOMMON | mup::pckUNIT | mup::pckNON_COMPLEX | mup::pckSTRING | mup::pckMATRIX) {
    parser_.EnableAutoCreateVar(true);
    values_.reserve(10);
  }

  // A whole-text number in C notation (0x.., 0..) becomes an integer cut to
  // 32 bits; anything else stays text.
  static std::optional<int> asNumber(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<int>(static_cast<unsigned long>(value));
  }

  // Whether `value` is a whole number the parser's integer type holds. The
  // parser's own IsInteger() converts first, which is undefined for a number
  // beyond that type, and a formula may have assigned any number to a
  // parameter ("${p1=1e308}").
  static bool holdsInteger(const mup::IValue& value) {
    if (!value.IsScalar() || value.GetImag() != 0) return false;
    const double number = value.GetFloat();
    constexpr double bound = 0x1p63;  // mup::int_type is 64 bits wide
    static_assert(sizeof(mup::int_type) == 8);
    return number >= -bound && number < bound && number == std::trunc(number);
  }

  void setParam(std::size_t i, const std::optional<std::string>& element) {
    const auto number = element ? asNumber(*element) : std::optional<int>(0);
    const bool exists = i < values_.size();
    std::shared_ptr<mup::Value> value;
    if (!number) {
      if (exists && values_[i]->GetType() == 's') {
        *values_[i] = *element;
        return;
      }
      value = std::make_shared<mup::Value>(*element);
    } else {
      if (exists && holdsInteger(*values_[i])) {
        *values_[i] = static_cast<mup::int_type>(*number);
        return;
      }
      value = std::make_shared<mup::Value>(static_cast<mup::int_type>(*number));
    }
    bind(i, std::move(value));
  }

  void bind(std::size_t i, std::shared_ptr<mup::Value> value) {
    const auto name = "p" + std::to_string(i);
    // A name the parser created itself for an earlier formula must give way,
    // or the formula would keep seeing that stale variable.
    if (parser_.IsVarDefined(name)) {
      parser_.RemoveVar(name);
    }
    parser_.DefineVar(name, mup::Variable(value.get()));
    if (i < values_.size()) {
      values_[i] = std::move(value);
    } else {
      values_.push_back(std::move(value));
    }
  }

  mup::ParserX parser_;
  std::vector<std::shared_ptr<mup::Value>> values_;
  std::mutex mutex_;
};

// One evaluation scope: binds the parameters at the first marker, once.
class ScopedPropertyEvaluator {
 public:
  struct ParamsAreSet {};

  ScopedPropertyEvaluator(ParserStateKeeper& keeper, const PathMatch& match) : keeper_(keeper), state_(&match) {}
  ScopedPropertyEvaluator(ParserStateKeeper& keeper, const FormulaParams& params) : keeper_(keeper), state_(&params) {}

  void setParams() {
    if (auto* match = std::get_if<const PathMatch*>(&state_)) {
      keeper_.setParams(toVector(**match));
    } else if (auto* params = std::get_if<const FormulaParams*>(&state_)) {
      keeper_.setParams(**params);
    }
    state_ = ParamsAreSet{};
  }

  std::string evaluate(std::string text) {
    static Regex const& marker = neverDestroyed<Regex>(R"(\$\{([^}]+)\})", Regex::perl);
    // The search goes on after each inserted result, so a result that holds a
    // marker itself is left as it is instead of being expanded without end.
    std::size_t position = 0;
    boost::smatch found;
    while (position <= text.size() &&
           boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(position), text.cend(), found, marker)) {
      setParams();
      const std::string expression = found[1].str();
      const std::string result = evaluateExpression(expression);
      const auto start = static_cast<std::size_t>(found[0].first - text.cbegin());
      const auto length = static_cast<std::size_t>(found[0].length());
      text.replace(start, length, result);
      position = start + result.size();
    }
    return text;
  }

 private:
  std::string evaluateExpression(const std::string& expression) {
    std::string result = "[ERROR]";
    try {
      auto& parser = keeper_.parser();
      parser.SetExpr(expression);
      const mup::IValue& value = parser.Eval();
      result = value.GetType() == 's' ? value.GetString() : value.ToString();
    } catch (const mup::ParserError& e) {
      TOLVA_LOG(error) << "Error evaluating '" << expression << "': " << e.GetMsg();
    } catch (const std::exception& e) {
      // The parser's other failures (a matrix of the wrong shape, memory) are
      // not of its error type; they fail the query with the library's error.
      BOOST_THROW_EXCEPTION(Exception("Error evaluating '" + expression + "': " + e.what()));
    } catch (...) {
      BOOST_THROW_EXCEPTION(Exception("Error evaluating '" + expression + "': unknown failure."));
    }
    return result;
  }

  ParserStateKeeper& keeper_;
  std::variant<const PathMatch*, const FormulaParams*, ParamsAreSet> state_;
};

}  // namespace

FormulaParams toVector(const PathMatch& match) {
  FormulaParams params;
  params.reserve(match.size());
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[static_cast<int>(i)].matched) {
      params.emplace_back(match[static_cast<int>(i)].str());
    } else {
      params.emplace_back(std::nullopt);
    }
  }
  return params;
}

std::map<std::string, std::string> calculateProperties(const std::map<std::string, std::string>& formulas,
                                                       const PathMatch& match) {
  auto& keeper = ParserStateKeeper::getParser();
  std::lock_guard lock(keeper.mutex());
  ScopedPropertyEvaluator scope(keeper, match);
  std::map<std::string, std::string> result;
  for (const auto& [name, formula] : formulas) {
    result.emplace(name, scope.evaluate(formula));
  }
  return result;
}

std::string PropertyEvaluator::evaluate(std::string formula) const {
  auto& keeper = ParserStateKeeper::getParser();
  std::lock_guard lock(keeper.mutex());
  ScopedPropertyEvaluator scope(keeper, params_);
  return scope.evaluate(std::move(formula));
}

}  // namespace tolva
