#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "control/margins.h"
#include "control/roots.h"
#include "control/rpoly.h"

namespace tolva::control {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The message of the tolva::Exception the call throws, or "" when it returns.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return {};
}

// The root finder's iterations never converge on a NaN or an infinity (degree
// 3 and more once looped for ever); every entry that feeds it refuses them.
TEST(NonFiniteInput, EveryRootFindingEntryRefusesIt) {
  const TFProperties continuous(0.0, 0.0, "", "", "");
  const TFProperties discrete(0.1, 0.0, "", "", "");
  for (double bad : {kNaN, kInf, -kInf}) {
    for (std::size_t at : {0u, 1u, 3u}) {
      std::vector<double> polynomial{1.0, 2.0, 3.0, 4.0};
      polynomial[at] = bad;
      const std::string where = std::to_string(bad) + " at " + std::to_string(at);
      SCOPED_TRACE(where);

      EXPECT_THAT(refusal([&] { roots(polynomial); }), StartsWith("roots: coefficient " + std::to_string(at)));
      int degree = 3;
      double re[3];
      double im[3];
      EXPECT_THAT(refusal([&] { rpoly(polynomial.data(), &degree, re, im); }), StartsWith("rpoly: "));

      const TransferFn badDen({1.0}, polynomial, continuous);
      const TransferFn badNum(polynomial, {1.0, 1.0, 1.0, 1.0}, continuous);
      const TransferFn badDiscrete({1.0}, polynomial, discrete);
      struct Entry {
        const char* name;
        std::function<void(const TransferFn&)> call;
      } const entries[] = {
          {"zpk", [](const TransferFn& g) { zpk(g); }},
          {"allmargin", [](const TransferFn& g) { allmargin(g); }},
          {"margin", [](const TransferFn& g) { margin(g); }},
          {"bandwidth", [](const TransferFn& g) { bandwidth(g, false); }},
      };
      for (const auto& entry : entries) {
        EXPECT_THAT(refusal([&] { entry.call(badDen); }), StartsWith(std::string(entry.name) + ": "))
            << entry.name;
        EXPECT_THAT(refusal([&] { entry.call(badDen); }), HasSubstr("denominator")) << entry.name;
        EXPECT_THAT(refusal([&] { entry.call(badNum); }), HasSubstr("numerator")) << entry.name;
        EXPECT_THAT(refusal([&] { entry.call(badDiscrete); }), StartsWith(std::string(entry.name) + ": "))
            << entry.name;
      }
    }
  }
}

TEST(NonFiniteInput, MarginsRefuseNonFiniteTimesAndOverflowingModels) {
  // A dead time enters through its rational approximation, whose
  // coefficients it would make infinite.
  const TransferFn loop({1.0}, {1.0, 2.0, 2.0, 1.0}, TFProperties(0.0, kInf, "", "", ""));
  EXPECT_THAT(refusal([&] { margin(loop); }), StartsWith("margin: the dead time is inf"));
  const TransferFn sampled({1.0}, {1.0, 0.5}, TFProperties(kNaN, 0.0, "", "", ""));
  EXPECT_THAT(refusal([&] { allmargin(sampled); }), StartsWith("allmargin: the sampling time is nan"));

  // Finite coefficients whose products overflow in the crossing polynomials.
  const TransferFn huge({1e300}, {1.0, 2.0, 2.0, 1.0}, TFProperties(0.0, 0.0, "", "", ""));
  EXPECT_THAT(refusal([&] { margin(huge); }), StartsWith("margin: "));
  EXPECT_THAT(refusal([&] { margin(huge); }), HasSubstr("crossing polynomial"));
  const TransferFn hugeDelay({1.0}, {1.0, 2.0, 2.0, 1.0}, TFProperties(0.0, 1e300, "", "", ""));
  EXPECT_THAT(refusal([&] { allmargin(hugeDelay); }), StartsWith("allmargin: "));

  // Finite models are not touched by the checks.
  const TransferFn fine({1.0}, {1.0, 2.0, 2.0, 1.0}, TFProperties(0.0, 0.0, "", "", ""));
  EXPECT_EQ(refusal([&] { margin(fine); }), "");
  EXPECT_EQ(refusal([&] { bandwidth(fine, true); }), "");
}

}  // namespace
}  // namespace tolva::control
