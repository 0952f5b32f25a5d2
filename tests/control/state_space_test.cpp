/*
 * Checks how transfer functions become state-space models and how such models are joined in series
 * and in feedback. Small cases are compared entry by entry through sameMatrix, which also pins the
 * order of the states. Larger ones are evaluated with response() and compared with evalfr at a few
 * points, a test that holds for any choice of states. The models have one input and one output,
 * and a pure gain has no states: A is 0x0, B 0x1, C 1x0 and only the 1x1 D carries a value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <complex>
#include <initializer_list>
#include <vector>

#include <boost/numeric/ublas/io.hpp>
#include <boost/numeric/ublas/lu.hpp>

#include "base/errors/exception.h"
#include "control/frequency_response.h"
#include "control/state_space.h"

namespace tolva::control {
namespace {

using ::testing::ThrowsMessage;
using Matrix = StateSpace::Matrix;
using Poly = std::vector<double>;

// Fills row by row, so matrix(2, 2, {-3, -2, 1, 0}) has -3, -2 as its first row. The iterator is
// not checked against the end: values must hold at least rows * cols numbers.
Matrix matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> values) {
  Matrix m(rows, cols);
  auto it = values.begin();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      m(r, c) = *it++;
    }
  }
  return m;
}

::testing::AssertionResult sameMatrix(const Matrix& actual, const Matrix& expected) {
  // The shape is compared first because the loops below index both matrices with the bounds of
  // actual. For matrices without elements it is the whole test, and it tells 0x1 from 1x0.
  if (actual.size1() != expected.size1() || actual.size2() != expected.size2()) {
    return ::testing::AssertionFailure() << "shape " << actual.size1() << "x" << actual.size2() << ", expected "
                                         << expected.size1() << "x" << expected.size2();
  }
  for (std::size_t r = 0; r < actual.size1(); ++r) {
    for (std::size_t c = 0; c < actual.size2(); ++c) {
      if (std::abs(actual(r, c) - expected(r, c)) > 1e-12) {
        // Streaming a matrix needs the ublas io.hpp header.
        return ::testing::AssertionFailure() << actual << " differs from " << expected;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Sets only the four matrices; E and the properties keep their defaults.
StateSpace model(Matrix a, Matrix b, Matrix c, Matrix d) {
  StateSpace m;
  m.A = std::move(a);
  m.B = std::move(b);
  m.C = std::move(c);
  m.D = std::move(d);
  return m;
}

// C·(sI - A)^-1·B + D at one point.
std::complex<double> response(const StateSpace& m, std::complex<double> s) {
  namespace ublas = boost::numeric::ublas;
  const std::size_t n = m.A.size1();
  ublas::matrix<std::complex<double>> lhs(n, n);
  ublas::matrix<std::complex<double>> x(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) lhs(i, j) = (i == j ? s : 0.0) - m.A(i, j);
    // Only the first column of B is used, as D(0, 0) and row 0 of C are below: one input, one
    // output.
    x(i, 0) = m.B(i, 0);
  }
  ublas::permutation_matrix<std::size_t> pm(n);
  // Factorises sI - A in place and records the row exchanges in pm, which the substitution needs
  // to reorder x. There x goes in as B and comes out as (sI - A)^-1·B. The point s must not be an
  // eigenvalue of A, where the matrix is singular.
  ublas::lu_factorize(lhs, pm);
  ublas::lu_substitute(lhs, pm, x);
  std::complex<double> y = m.D(0, 0);
  for (std::size_t j = 0; j < n; ++j) y += m.C(0, j) * x(j, 0);
  return y;
}

// Both polynomials are first divided by the leading denominator coefficient. The first row of A
// then holds the negated remaining denominator coefficients, and the ones below the diagonal pass
// each state on to the next. With equal degrees D is the ratio of the leading coefficients and C
// is what is left of the numerator: (2s + 1)/(s + 4) gives D = 2 and C = 1 - 2·4 = -7.
TEST(StateSpace, ControllableCanonicalForm) {
  struct Case {
    Poly num, den;
    Matrix a, b, c, d;
  } const cases[] = {
      {{1}, {1, 1}, matrix(1, 1, {-1}), matrix(1, 1, {1}), matrix(1, 1, {1}), matrix(1, 1, {0})},
      {{1, 3}, {1, 3, 2}, matrix(2, 2, {-3, -2, 1, 0}), matrix(2, 1, {1, 0}), matrix(1, 2, {1, 3}),
       matrix(1, 1, {0})},
      {{2, 1}, {1, 4}, matrix(1, 1, {-4}), matrix(1, 1, {1}), matrix(1, 1, {-7}), matrix(1, 1, {2})},
      {{2}, {2, 4}, matrix(1, 1, {-2}), matrix(1, 1, {1}), matrix(1, 1, {1}), matrix(1, 1, {0})},
      {{5}, {2}, Matrix(0, 0), Matrix(0, 1), Matrix(1, 0), matrix(1, 1, {2.5})},
  };
  for (const auto& c : cases) {
    const StateSpace m(TransferFn(c.num, c.den, TFProperties(0.0, 0.0, "i", "o", "n")));
    EXPECT_TRUE(sameMatrix(m.A, c.a));
    EXPECT_TRUE(sameMatrix(m.B, c.b));
    EXPECT_TRUE(sameMatrix(m.C, c.c));
    EXPECT_TRUE(sameMatrix(m.D, c.d));
    EXPECT_EQ(m.E.size1(), 0u);
  }
}

// The realisation reproduces the transfer function at any point.
TEST(StateSpace, RealisationMatchesTheTransferFunction) {
  // Equal degrees and a leading denominator coefficient of 2 make the conversion both normalise
  // and split off a feedthrough, D = 3/2.
  const TransferFn g({3, -1, 2, 7}, {2, 5, 1, 4}, TFProperties(0.0, 0.0, "", "", ""));
  const StateSpace m(g);
  for (double w : {0.1, 1.0, 10.0}) {
    const std::complex<double> s(0.3, w);
    EXPECT_LT(std::abs(response(m, s) - evalfr(g, s)), 1e-12) << w;
  }
}

TEST(StateSpace, PropertiesRecordWhereTheModelCameFrom) {
  // The dead time leaves A and C unchanged and is found in properties.delay, so code that works
  // from the matrices alone does not see it.
  const StateSpace delayed(TransferFn({1}, {1, 1}, TFProperties(0.0, 0.1, "i", "o", "n")));
  const StateSpace plain(TransferFn({1}, {1, 1}, TFProperties(0.0, 0.0, "i", "o", "n")));
  EXPECT_TRUE(sameMatrix(delayed.A, plain.A));
  EXPECT_TRUE(sameMatrix(delayed.C, plain.C));
  EXPECT_EQ(delayed.properties.delay, 0.1);
  EXPECT_EQ(delayed.properties.nameMatrix.size1(), 1u);
  EXPECT_EQ(delayed.properties.nameMatrix.size2(), 1u);
  EXPECT_EQ(delayed.properties.nameMatrix(0, 0), "");
  EXPECT_FALSE(delayed.properties.flag);

  const StateSpace discrete(TransferFn({1}, {1, -0.5}, TFProperties(0.01, 2.0, "", "", "")));
  EXPECT_EQ(discrete.properties.sampleTime, 0.01);

  // A constant keeps the default properties even when discrete or delayed.
  const StateSpace constant(TransferFn({5}, {2}, TFProperties(0.01, 2.0, "", "", "")));
  EXPECT_EQ(constant.properties.sampleTime, 0.0);
  EXPECT_EQ(constant.properties.delay, 0.0);
  EXPECT_EQ(constant.properties.nameMatrix.size1(), 0u);

  // Braces are needed: with parentheses this line would declare a function. A default transfer
  // function converts to a gain of 1 without states.
  const StateSpace empty{TransferFn()};
  EXPECT_EQ(empty.A.size1(), 0u);
  EXPECT_TRUE(sameMatrix(empty.D, matrix(1, 1, {1})));
}

TEST(StateSpace, ImproperTransferFunctionsHaveNoRealisation) {
  // The numerator has the higher degree here, G = s, which grows without bound with s, while C·(sI
  // - A)^-1·B + D tends to the constant D.
  EXPECT_THROW(StateSpace(TransferFn({1, 0}, {1}, TFProperties())), Exception);
}

TEST(StateSpace, SeriesConnection) {
  const StateSpace g = model(matrix(1, 1, {-1}), matrix(1, 1, {1}), matrix(1, 1, {1}), matrix(1, 1, {0}));
  StateSpace h = model(matrix(1, 1, {-2}), matrix(1, 1, {1}), matrix(1, 1, {3}), matrix(1, 1, {0}));
  h.properties.outputSideValue = 4.0;
  // The signal passes through g first and then h, yet the states of h are listed first. The upper
  // right entry of A is h.B·g.C = 1, B is {h.B·g.D, g.B} = {0, 1} and C is {h.C, h.D·g.C} = {3,
  // 0}.
  const StateSpace gh = mult(g, h);
  EXPECT_TRUE(sameMatrix(gh.A, matrix(2, 2, {-2, 1, 0, -1})));
  EXPECT_TRUE(sameMatrix(gh.B, matrix(2, 1, {0, 1})));
  EXPECT_TRUE(sameMatrix(gh.C, matrix(1, 2, {3, 0})));
  EXPECT_TRUE(sameMatrix(gh.D, matrix(1, 1, {0})));
  // The value set on h, the model at the output end, is carried over.
  EXPECT_EQ(gh.properties.outputSideValue, 4.0);

  // With feedthrough on both sides the product is the product of the transfer
  // functions.
  const TransferFn tg({2, 1}, {1, 4}, TFProperties());
  const TransferFn th({1, 3}, {1, 3, 2}, TFProperties());
  const StateSpace series = mult(StateSpace(tg), StateSpace(th));
  const std::complex<double> s(0.2, 1.5);
  EXPECT_LT(std::abs(response(series, s) - evalfr(tg, s) * evalfr(th, s)), 1e-12);
}

TEST(StateSpace, FeedbackConnection) {
  const StateSpace integrator = model(matrix(1, 1, {0}), matrix(1, 1, {1}), matrix(1, 1, {1}), matrix(1, 1, {0}));
  const StateSpace unit = model(Matrix(0, 0), Matrix(0, 1), Matrix(1, 0), matrix(1, 1, {1}));
  // Feedback is negative: 1/s around a unit gain becomes 1/(s + 1), so A = 0 - 1·1·1 = -1.
  const StateSpace closed = feedback(integrator, unit);
  EXPECT_TRUE(sameMatrix(closed.A, matrix(1, 1, {-1})));
  EXPECT_TRUE(sameMatrix(closed.B, matrix(1, 1, {1})));
  EXPECT_TRUE(sameMatrix(closed.C, matrix(1, 1, {1})));
  EXPECT_TRUE(sameMatrix(closed.D, matrix(1, 1, {0})));

  // Dynamic models with feedthrough on both paths: G / (1 + G·H).
  const TransferFn tg({2, 1}, {1, 4}, TFProperties());
  const TransferFn th({1, 3}, {2, 3, 2}, TFProperties());
  const StateSpace loop = feedback(StateSpace(tg), StateSpace(th));
  // One state from tg and two from th.
  EXPECT_EQ(loop.A.size1(), 3u);
  for (double w : {0.0, 0.7, 20.0}) {
    const std::complex<double> s(0.1, w);
    const std::complex<double> expected = evalfr(tg, s) / (1.0 + evalfr(tg, s) * evalfr(th, s));
    EXPECT_LT(std::abs(response(loop, s) - expected), 1e-12) << w;
  }
}

TEST(StateSpace, SingularFeedbackIsRefused) {
  // Closing the loop divides by 1 + G·H, which for the gains 1 and -1 is 1 + 1·(-1) = 0.
  const StateSpace plus = model(Matrix(0, 0), Matrix(0, 1), Matrix(1, 0), matrix(1, 1, {1}));
  const StateSpace minus = model(Matrix(0, 0), Matrix(0, 1), Matrix(1, 0), matrix(1, 1, {-1}));
  EXPECT_THAT([&] { feedback(plus, minus); },
              ThrowsMessage<Exception>(
                  "Matrix is not invertible. Therefore cannot compute aggregate state space for feedback connection."));
}

}  // namespace
}  // namespace tolva::control
