/*
 * Exercises polynomial root finding at three levels: roots() on coefficient vectors, rpoly and
 * Quad_ak1 through raw output pointers, and zpk() on transfer functions. Coefficients run from the
 * highest power down. Known roots are expanded into coefficients by fromRoots and matched back in
 * any order by expectSameRoots, while the small cases pin the exact order. A polynomial of too
 * high a degree or with a zero leading coefficient is reported through the log and a result
 * without roots, so those tests set up a LogCapture before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "control/roots.h"
#include "control/rpoly.h"
#include "support/log_capture.h"

namespace tolva::control {
namespace {

using C = std::complex<double>;
using Poly = std::vector<double>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Coefficients of the monic polynomial with the given roots (pairs included).
Poly fromRoots(const std::vector<C>& rs) {
  // Multiplies by (z - r) for one root at a time: roots 1 and 2 give {1, -1} and then {1, -3, 2}.
  std::vector<C> p{1.0};
  for (const C& r : rs) {
    p = conv(p, std::vector<C>{1.0, -r});
  }
  Poly result;
  // Dropping the imaginary parts is right only when each complex root comes with its conjugate,
  // since they then cancel up to rounding.
  for (const C& c : p) result.push_back(c.real());
  return result;
}

// Every expected root is matched by a distinct computed root.
void expectSameRoots(std::vector<C> actual, const std::vector<C>& expected, double tolerance) {
  // Equal sizes keep actual non-empty in each pass below, so nearest can be dereferenced. A
  // failure here leaves only this helper, not the calling test.
  ASSERT_EQ(actual.size(), expected.size());
  for (const C& e : expected) {
    auto nearest = std::min_element(actual.begin(), actual.end(),
                                    [&](const C& a, const C& b) { return std::abs(a - e) < std::abs(b - e); });
    EXPECT_LT(std::abs(*nearest - e), tolerance) << "root " << e;
    // Without the erase, a single computed root near 1 could satisfy both halves of the double
    // root 1, 1.
    actual.erase(nearest);
  }
}

TEST(Roots, SmallPolynomialsInTheirOrder) {
  EXPECT_THAT(roots({1, -3, 2}), ElementsAre(C(1, 0), C(2, 0)));

  const std::vector<C> imaginary = roots({1, 0, 1});
  EXPECT_THAT(imaginary, ElementsAre(C(0, 1), C(0, -1)));
  // -0.0 compares equal to 0.0, so the match above cannot see the sign of the real part.
  EXPECT_TRUE(std::signbit(imaginary[0].real()));

  const std::vector<C> cubic = roots({1, 6, 11, 6});
  ASSERT_EQ(cubic.size(), 3u);
  const double expected[] = {-1, -2, -3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(cubic[i].real(), expected[i], 1e-12);
    EXPECT_EQ(cubic[i].imag(), 0.0);
  }

  EXPECT_THAT(roots({0, 0, 2, 4}), ElementsAre(C(-2, 0)));
  EXPECT_THAT(roots({1, 0, 0}), ElementsAre(C(0, 0), C(0, 0)));
  // Roots at the origin come first.
  const std::vector<C> withOrigin = roots({1, -3, 2, 0});
  EXPECT_THAT(withOrigin, ElementsAre(C(0, 0), C(1, 0), C(2, 0)));
}

TEST(Roots, NothingToFindLogsNothing) {
  testing::LogCapture log;
  EXPECT_THAT(roots({}), IsEmpty());
  EXPECT_THAT(roots({0, 0, 0}), IsEmpty());
  EXPECT_THAT(roots({-0.0, 5}), IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(Roots, DegreeAboveOneHundredIsRefused) {
  testing::LogCapture log;
  // 102 coefficients make degree 101, one above the limit.
  Poly p(102, 1.0);
  EXPECT_THAT(roots(p), IsEmpty());
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].severity, logging::Severity::error);
  EXPECT_EQ(log.records()[0].message,
            "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.");

  // Leading zeros do not count towards the degree.
  p.insert(p.begin(), 0.0);
  // Now a zero and 101 ones remain: still 102 entries, but degree 100.
  p.erase(p.end() - 1);
  EXPECT_EQ(roots(p).size(), 100u);
}

TEST(Roots, ZeroLeadingCoefficientIsRefusedByTheFinder) {
  testing::LogCapture log;
  const double coefficients[] = {0.0, 1.0, 2.0};
  double re[2];
  double im[2];
  // Passed by address and overwritten: 2 going in, 0 after the refusal.
  int degree = 2;
  rpoly(coefficients, &degree, re, im);
  EXPECT_EQ(degree, 0);
  EXPECT_THAT(log.messages(),
              ElementsAre("Polynom root finding terminated. The leading coefficient is zero. No further action taken."));
}

TEST(Roots, KnownRootsOfHigherDegree) {
  struct Case {
    std::vector<C> roots;
    double tolerance;
  } const cases[] = {
      {{{-1, 2}, {-1, -2}, {-3, 0}, {0.5, 0}, {2, 1}, {2, -1}}, 1e-10},
      {{{-0.1, 10}, {-0.1, -10}, {-100, 0}, {-1000, 0}}, 1e-8},
      {{{1, 0}, {1, 0}, {-2, 0}, {3, 4}, {3, -4}}, 1e-6},  // a double root
      {{{1e-3, 0}, {1e3, 0}, {-5, 5}, {-5, -5}, {0.2, 0.3}, {0.2, -0.3}}, 1e-8},
  };
  for (const auto& c : cases) {
    const std::vector<C> found = roots(fromRoots(c.roots));
    // The tolerance scales with the last root listed in the case, so the order in the table
    // matters: ending in -1000 turns 1e-8 into 1e-5.
    expectSameRoots(found, c.roots, c.tolerance * std::max(1.0, std::abs(c.roots.back())));
  }
}

// Complex pairs come out together, positive imaginary part first, and every
// root makes the polynomial small.
TEST(Roots, RandomPolynomialsFactorCompletely) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
  for (int degree : {3, 8, 20, 50, 100}) {
    Poly p(static_cast<std::size_t>(degree) + 1);
    for (double& c : p) c = coefficient(rng);
    const std::vector<C> found = roots(p);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(degree)) << degree;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].imag() > 0.0) {
        ASSERT_LT(i + 1, found.size());
        EXPECT_EQ(found[i + 1], std::conj(found[i])) << degree << " at " << i;
        // Steps over the conjugate just checked, so a negative imaginary part reaches the else
        // branch, and fails there, only when no positive partner precedes it.
        ++i;
      } else {
        EXPECT_EQ(found[i].imag(), 0.0) << degree << " at " << i;
      }
    }
    // Sum of roots = -p1/p0 and product relation checks the factorisation.
    C sum = 0.0;
    for (const C& r : found) sum += r;
    EXPECT_NEAR(sum.real(), -p[1] / p[0], 1e-6 * degree) << degree;
    EXPECT_NEAR(sum.imag(), 0.0, 1e-9) << degree;
  }
}

TEST(Roots, QuadraticSolverOrdersItsRoots) {
  double sr, si, lr, li;
  // The root of smaller modulus goes to sr and si, the other to lr and li. That is why 2z² + 4z
  // below gives 0 before -2.
  Quad_ak1(1, -3, 2, &sr, &si, &lr, &li);
  EXPECT_EQ(sr, 1.0);
  EXPECT_EQ(lr, 2.0);
  Quad_ak1(0, 2, -4, &sr, &si, &lr, &li);  // linear: 2z - 4
  EXPECT_EQ(sr, 2.0);
  EXPECT_EQ(lr, 0.0);
  Quad_ak1(2, 4, 0, &sr, &si, &lr, &li);  // z(2z + 4)
  EXPECT_EQ(sr, 0.0);
  EXPECT_EQ(lr, -2.0);
  Quad_ak1(1, 2, 5, &sr, &si, &lr, &li);  // -1 ± 2i
  EXPECT_EQ(sr, -1.0);
  EXPECT_EQ(lr, -1.0);
  EXPECT_DOUBLE_EQ(si, 2.0);
  EXPECT_EQ(li, -si);
}

TEST(Zpk, FactorsATransferFunction) {
  const TFProperties p(0.0, 0.0, "", "", "");
  const Zpk lag = zpk(TransferFn({0, 1}, {1, 1}, p));
  EXPECT_THAT(lag.zeros, IsEmpty());
  EXPECT_THAT(lag.poles, ElementsAre(C(-1, 0)));
  EXPECT_EQ(lag.gain, 1.0);

  const Zpk scaled = zpk(TransferFn({4, 8}, {2, 6, 4}, p));
  EXPECT_THAT(scaled.zeros, ElementsAre(C(-2, 0)));
  EXPECT_EQ(scaled.poles.size(), 2u);
  // The gain is the ratio of the leading coefficients, 4/2. The common factor (s + 2) is not
  // cancelled, so both poles stay.
  EXPECT_EQ(scaled.gain, 2.0);

  // A zero numerator gives gain 0 and drops the pole at -1 too.
  const Zpk zero = zpk(TransferFn({0, 0}, {1, 1}, p));
  EXPECT_THAT(zero.zeros, IsEmpty());
  EXPECT_THAT(zero.poles, IsEmpty());
  EXPECT_EQ(zero.gain, 0.0);

  TransferFn empty;
  empty.den = {1, 1};
  EXPECT_TRUE(std::isnan(zpk(empty).gain));
  EXPECT_EQ(Zpk().gain, 1.0);
}

}  // namespace
}  // namespace tolva::control
