#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "base/errors/exception.h"
#include "control/transfer_fn.h"

namespace tolva::control {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ThrowsMessage;
using Poly = std::vector<double>;

const TFProperties kContinuous(0.0, 0.0, "in", "out", "name");

TEST(TransferFn, NormalisesToEqualLengthWithoutCommonLeadingZeros) {
  struct Case {
    Poly num, den, expectedNum, expectedDen;
  } const cases[] = {
      {{1}, {1, 2}, {0, 1}, {1, 2}},
      {{0, 0, 1}, {0, 1, 3}, {0, 1}, {1, 3}},
      {{0, 0}, {0, 0}, {}, {}},
      {{}, {1}, {0}, {1}},
      {{1}, {0}, {1}, {0}},
      {{2, 0, 0}, {1}, {2, 0, 0}, {0, 0, 1}},
      {{-0.0, 1}, {0, 1}, {1}, {1}},
  };
  for (const auto& c : cases) {
    const TransferFn g(c.num, c.den, kContinuous);
    EXPECT_EQ(g.num, c.expectedNum);
    EXPECT_EQ(g.den, c.expectedDen);
  }
}

TEST(TransferFn, CopyNormalisesAndMoveAssignKeepsData) {
  TransferFn g;
  EXPECT_TRUE(g.num.empty());
  EXPECT_TRUE(g.den.empty());
  EXPECT_FALSE(g.isPade());

  // Members written directly are normalised by the next copy.
  g.num = {0, 0, 5};
  g.den = {0, 1};
  const TransferFn copy(g);
  EXPECT_EQ(copy.num, (Poly{5}));
  EXPECT_EQ(copy.den, (Poly{1}));

  TransferFn target;
  target = TransferFn({1}, {1, 1}, TFProperties(0.5, 2.0, "i", "o", "n"));
  EXPECT_EQ(target.num, (Poly{0, 1}));
  EXPECT_EQ(target.properties.sampleTime, 0.5);
  EXPECT_EQ(target.properties.delay, 2.0);
  EXPECT_EQ(target.properties.name, "n");
}

TEST(TransferFn, MultConnectsInSeries) {
  const TransferFn a({1}, {1, 1}, TFProperties(0.0, 0.5, "ain", "aout", "a"));
  const TransferFn b({1, 2}, {1, 3}, TFProperties(0.0, 0.25, "bin", "bout", "b"));
  const TransferFn ab = mult(a, b);
  EXPECT_EQ(ab.num, (Poly{0, 1, 2}));
  EXPECT_EQ(ab.den, (Poly{1, 4, 3}));
  EXPECT_DOUBLE_EQ(ab.properties.delay, 0.75);
  EXPECT_EQ(ab.properties.inputName, "bin");
  EXPECT_EQ(ab.properties.outputName, "aout");
  EXPECT_EQ(ab.properties.name, "");

  const TransferFn d1({1}, {1, -0.5}, TFProperties(0.001, 0.5, "", "", ""));
  const TransferFn d2({1}, {1, -0.25}, TFProperties(0.001, 0.25, "", "", ""));
  EXPECT_DOUBLE_EQ(mult(d1, d2).properties.delay, 0.75);
  EXPECT_EQ(mult(d1, d2).properties.sampleTime, 0.001);

  EXPECT_THAT([&] { mult(a, d1); }, ThrowsMessage<Exception>("Sampling times must agree."));
}

TEST(TransferFn, FeedbackClosesTheLoop) {
  const TransferFn integrator({1}, {1, 0}, TFProperties(0.0, 0.1, "in", "out", "g"));
  const TransferFn unit({1}, {1}, TFProperties(0.0, 0.2, "x", "y", "h"));
  const TransferFn closed = feedback(integrator, unit);
  EXPECT_EQ(closed.num, (Poly{0, 1}));
  EXPECT_EQ(closed.den, (Poly{1, 1}));
  EXPECT_DOUBLE_EQ(closed.properties.delay, 0.3);
  EXPECT_EQ(closed.properties.inputName, "in");
  EXPECT_EQ(closed.properties.outputName, "out");
  EXPECT_EQ(closed.properties.name, "");

  // Positive feedback: 1/s / (1 - 1/s) = 1/(s - 1).
  const TransferFn positive = feedback(integrator, TransferFn({1}, {1}, kContinuous), 1.0);
  EXPECT_EQ(positive.den, (Poly{1, -1}));

  // Over a static gain that carries g's properties, delay included.
  const TransferFn overGain = feedback(integrator, 4.0);
  EXPECT_EQ(overGain.num, (Poly{0, 1}));
  EXPECT_EQ(overGain.den, (Poly{1, 4}));
  EXPECT_DOUBLE_EQ(overGain.properties.delay, 0.2);
}

TEST(TransferFn, SingularFeedbackLoopsAreRefused) {
  const char* message =
      "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops.";
  const TransferFn unit({1}, {1}, kContinuous);
  EXPECT_THAT([&] { feedback(unit, unit, 1.0); }, ThrowsMessage<Exception>(message));
  // Every closed-loop coefficient below the machine epsilon counts as zero.
  const TransferFn tiny({1e-17, 1e-17}, {1e-17, 1e-17}, kContinuous);
  EXPECT_THAT([&] { feedback(tiny, tiny, -1.0); }, ThrowsMessage<Exception>(message));
  // An empty model has no loop at all.
  EXPECT_THAT([&] { feedback(TransferFn(), unit); }, ThrowsMessage<Exception>(message));
}

TEST(TransferFn, PowerRepeatsTheSeriesConnection) {
  const TransferFn base({1}, {1, 1}, TFProperties(0.0, 0.1, "in", "out", "name"));

  TransferFn p0(base);
  p0.pow(0);
  EXPECT_EQ(p0.num, (Poly{1}));
  EXPECT_EQ(p0.den, (Poly{1}));
  EXPECT_EQ(p0.properties.delay, 0.0);
  EXPECT_EQ(p0.properties.inputName, "in");
  EXPECT_EQ(p0.properties.name, "");

  TransferFn p1(base);
  p1.pow(1);
  EXPECT_EQ(p1.den, base.den);
  EXPECT_EQ(p1.properties.delay, 0.1);
  EXPECT_EQ(p1.properties.name, "");

  TransferFn p3(base);
  p3.pow(3);
  EXPECT_EQ(p3.num, (Poly{0, 0, 0, 1}));
  EXPECT_EQ(p3.den, (Poly{1, 3, 3, 1}));
  EXPECT_NEAR(p3.properties.delay, 0.3, 1e-15);
  EXPECT_EQ(p3.properties.inputName, "in");
  EXPECT_EQ(p3.properties.outputName, "out");
}

TEST(TransferFn, PadeCoefficients) {
  auto [n1, d1] = pade(0.001, 1);
  EXPECT_THAT(n1, ElementsAre(-1.0, ::testing::DoubleEq(2000.0)));
  EXPECT_THAT(d1, ElementsAre(1.0, ::testing::DoubleEq(2000.0)));

  auto [n2, d2] = pade(0.5, 2);
  EXPECT_THAT(n2, ElementsAre(1.0, ::testing::DoubleEq(-12.0), ::testing::DoubleEq(48.0)));
  EXPECT_THAT(d2, ElementsAre(1.0, ::testing::DoubleEq(12.0), ::testing::DoubleEq(48.0)));

  EXPECT_EQ(pade(0.0, 5), (std::pair<Poly, Poly>{{1}, {1}}));
  EXPECT_EQ(pade(0.3, 0), (std::pair<Poly, Poly>{{1}, {1}}));
  EXPECT_THROW(pade(0.3, std::numeric_limits<unsigned long>::max()), Exception);
}

// The approximant of order n matches exp(-sT) far better than order n - 1 at a
// low frequency.
TEST(TransferFn, PadeApproximatesTheDelay) {
  const double T = 0.2;
  const std::complex<double> s(0.0, 2.0);
  double previousError = 1.0;
  for (unsigned long n = 1; n <= 5; ++n) {
    auto [num, den] = pade(T, n);
    std::complex<double> nv = 0.0;
    std::complex<double> dv = 0.0;
    for (double c : num) nv = nv * s + c;
    for (double c : den) dv = dv * s + c;
    const double error = std::abs(nv / dv - std::exp(-s * T));
    EXPECT_LT(error, previousError / 10.0) << n;
    previousError = error;
  }
}

TEST(TransferFn, PadeReplacesTheDelayOfAModel) {
  const TransferFn g({1}, {1, 1}, TFProperties(0.0, 0.5, "in", "out", "name"));
  const TransferFn rational = pade(g, 2);
  EXPECT_EQ(rational.den.size(), 4u);
  EXPECT_EQ(rational.properties.delay, 0.0);
  EXPECT_EQ(rational.properties.inputName, "in");
  EXPECT_EQ(rational.properties.outputName, "out");
  EXPECT_EQ(rational.properties.name, "name");

  // The order follows the delay: min(ceil(delay + 3), 10).
  struct Case {
    double delay;
    std::size_t order;
  } const orders[] = {{0.5, 4}, {1.5, 5}, {6.5, 10}, {20.0, 10}, {0.0, 0}};
  for (const auto& c : orders) {
    const TransferFn delayed({1}, {1, 1}, TFProperties(0.0, c.delay, "", "", ""));
    EXPECT_EQ(pade(delayed).den.size(), 2 + c.order) << c.delay;
  }
  const TransferFn undelayed = pade(TransferFn({1}, {1, 1}, kContinuous));
  EXPECT_EQ(undelayed.num, (Poly{0, 1}));
  EXPECT_EQ(undelayed.den, (Poly{1, 1}));

  // Discrete: a delay of d samples is z^-d.
  const TransferFn discrete({1, 0.5}, {1, -0.5}, TFProperties(0.01, 2.7, "", "", ""));
  const TransferFn shifted = pade(discrete, 7);
  EXPECT_EQ(shifted.num, (Poly{0, 0, 1, 0.5}));
  EXPECT_EQ(shifted.den, (Poly{1, -0.5, 0, 0}));
  EXPECT_EQ(shifted.properties.delay, 0.0);
  EXPECT_EQ(pade(TransferFn({1}, {1, -0.5}, TFProperties(0.01, -1.0, "", "", ""))).properties.delay, -1.0);
}

TEST(Polynomials, ProductSumAndPadding) {
  EXPECT_EQ(conv(Poly{1, 2}, Poly{1, 3}), (Poly{1, 5, 6}));
  EXPECT_EQ(conv(Poly{2}, Poly{1, 0, -1}), (Poly{2, 0, -2}));
  EXPECT_TRUE(conv(Poly{}, Poly{1}).empty());

  using C = std::complex<double>;
  const std::vector<C> product = conv(std::vector<C>{{0, 1}, 1}, std::vector<C>{{0, -1}, 1});
  EXPECT_THAT(product, ElementsAre(C(1, 0), C(0, 0), C(1, 0)));

  EXPECT_EQ(polyAdd(1.0, Poly{1, 2}, 1.0, Poly{3}), (Poly{4, 2}));
  EXPECT_EQ(polyAdd(2.0, Poly{1}, -1.0, Poly{1, 1}), (Poly{1, -1}));
  EXPECT_THAT(polyAdd(0.5, std::vector<C>{{2, 2}}, 1.0, std::vector<C>{{1, 0}, {0, 1}}),
              ElementsAre(C(2, 1), C(0, 1)));

  Poly a{1};
  Poly b{1, 2, 3};
  eqPolySize(a, b);
  EXPECT_EQ(a, (Poly{1, 0, 0}));
}

TEST(Grids, LinearAndLogarithmicSpacing) {
  EXPECT_THAT(linspace(0, 1, 5), ElementsAre(0.0, 0.25, 0.5, 0.75, 1.0));
  EXPECT_TRUE(linspace(3, 4, 0).empty());
  EXPECT_THAT(linspace(3, 4, 1), ElementsAre(3.0));
  EXPECT_THAT(linspace(1, -1, 3), ElementsAre(1.0, 0.0, -1.0));
  EXPECT_THAT(logspace(0, 2, 3), ElementsAre(1.0, 10.0, 100.0));
  EXPECT_THAT(logspace(-1, 1, 3), ElementsAreArray({0.1, 1.0, 10.0}));
}

}  // namespace
}  // namespace tolva::control
