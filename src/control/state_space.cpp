/*
 * Builds state-space models from transfer functions and joins two of them in series or in a
 * negative feedback loop. The conversion fills A, B, C and D straight from the coefficient
 * vectors, relying on numerator and denominator being aligned at their constant terms. The series
 * connection writes the combined matrices block by block, while the feedback connection stacks
 * both models without coupling and then solves a small linear system for the signals that close
 * the loop. Inputs are taken by const reference and each connection returns a new model.
 */
#include "control/state_space.h"

#include <cstddef>

#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix_proxy.hpp>
#include <boost/numeric/ublas/operation.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/numeric.h"

namespace tolva::control {

namespace ublas = boost::numeric::ublas;
using Matrix = StateSpace::Matrix;

namespace {

// Block-diagonal union [[m1, 0], [0, m2]].
Matrix append(const Matrix& m1, const Matrix& m2) {
  // The zero fill supplies the two off-diagonal blocks, since the assignments below write only the
  // diagonal ones. Either operand may have zero rows or columns, as the B and C of a model without
  // states do.
  Matrix result = ublas::zero_matrix<double>(m1.size1() + m2.size1(), m1.size2() + m2.size2());
  ublas::subrange(result, 0, m1.size1(), 0, m1.size2()) = m1;
  ublas::subrange(result, m1.size1(), result.size1(), m1.size2(), result.size2()) = m2;
  return result;
}

}  // namespace

// The delay is no parameter here and keeps its default of 0.0; the conversion from a transfer
// function assigns it directly.
StateSpaceProperties::StateSpaceProperties(bool flag, const ublas::matrix<std::string>& nameMatrix,
                                           double sampleTime, double inputSideValue, double outputSideValue,
                                           const std::string& name1, const std::string& name2,
                                           const std::string& name3)
    : flag(flag),
      nameMatrix(nameMatrix),
      sampleTime(sampleTime),
      inputSideValue(inputSideValue),
      outputSideValue(outputSideValue),
      name1(name1),
      name2(name2),
      name3(name3) {}

// B and C are shaped for one input and one output even without states, so that
// a default model connects like any other.
StateSpace::StateSpace() : A(0, 0), B(0, 1), C(1, 0), D(1, 1, 1.0), E(0, 0) {}

StateSpace::StateSpace(const TransferFn& g) : StateSpace() {
  const std::size_t length = g.den.size();
  // Without a denominator there is nothing to realise, so the model stays the unit gain set up by
  // the delegated constructor.
  if (length == 0) {
    return;
  }
  if (floatEqual(g.den[0], 0.0)) {
    // Normalised models have a zero leading denominator coefficient only when
    // the numerator is of higher degree (or the denominator vanishes).
    BOOST_THROW_EXCEPTION(Exception(
        "Transfer function is improper (leading denominator coefficient is zero) and has no state-space "
        "realisation."));
  }
  const std::size_t n = length - 1;
  std::vector<double> b = g.num;
  // The vectors are public and can have been changed since construction, so a short numerator is
  // padded again. The zeros go in front because the constant term comes last.
  if (b.size() < length) {
    b.insert(b.begin(), length - b.size(), 0.0);
  }
  for (double& coefficient : b) {
    coefficient /= g.den[0];
  }

  A = ublas::zero_matrix<double>(n, n);
  B = ublas::zero_matrix<double>(n, 1);
  C = ublas::zero_matrix<double>(1, n);
  // D is the gain left at infinite frequency, and C describes the remainder after that part is
  // split off. For (2s + 3)/(s + 4), b is [2, 3], so D = 2, A = -4 and C = 3 - 4·2 = -5, and
  // indeed 2 - 5/(s + 4) gives back the original.
  D(0, 0) = b[0];
  // A static gain is complete with D alone. Going on would write B(0, 0) into a matrix that has no
  // rows.
  if (n == 0) {
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double a = g.den[j + 1] / g.den[0];
    A(0, j) = -a;
    C(0, j) = b[j + 1] - a * b[0];
  }
  // Ones below the diagonal make each state the integral of the one before it; the input enters at
  // the first state only.
  for (std::size_t i = 1; i < n; ++i) {
    A(i, i - 1) = 1.0;
  }
  B(0, 0) = 1.0;
  properties.nameMatrix = ublas::matrix<std::string>(1, B.size2(), std::string());
  properties.delay = g.properties.delay;
  properties.sampleTime = g.properties.sampleTime;
}

StateSpace mult(const StateSpace& g, const StateSpace& h) {
  const std::size_t nh = h.A.size1();
  const std::size_t ng = g.A.size1();
  const std::size_t n = nh + ng;
  StateSpace result;

  result.A = ublas::zero_matrix<double>(n, n);
  ublas::subrange(result.A, 0, nh, 0, nh) = h.A;
  // The input of h is g's output, C·x + D·u of g, so g's states act on h's through h.B·g.C. The
  // block below the diagonal stays zero because nothing flows back from h to g.
  ublas::subrange(result.A, 0, nh, nh, n) = ublas::prod(h.B, g.C);
  ublas::subrange(result.A, nh, n, nh, n) = g.A;

  result.B = ublas::zero_matrix<double>(n, 1);
  // The outer input reaches h's states only through g's direct term, hence h.B·g.D, whereas it
  // drives g's states through g.B unchanged.
  const Matrix hBgD = ublas::prod(h.B, g.D);
  for (std::size_t i = 0; i < nh; ++i) {
    result.B(i, 0) = hBgD(i, 0);
  }
  for (std::size_t i = 0; i < ng; ++i) {
    result.B(nh + i, 0) = g.B(i, 0);
  }

  result.C = ublas::zero_matrix<double>(1, n);
  for (std::size_t j = 0; j < nh; ++j) {
    result.C(0, j) = h.C(0, j);
  }
  const Matrix hDgC = ublas::prod(h.D, g.C);
  for (std::size_t j = 0; j < ng; ++j) {
    result.C(0, nh + j) = hDgC(0, j);
  }

  result.D = ublas::prod(h.D, g.D);
  result.properties.sampleTime = g.properties.sampleTime;
  // The outer input belongs to g and the outer output to h, so each side's value comes from the
  // model at that end.
  result.properties.inputSideValue = g.properties.inputSideValue;
  result.properties.outputSideValue = h.properties.outputSideValue;
  return result;
}

StateSpace feedback(const StateSpace& g, const StateSpace& h) {
  // The loop u_g = r - y_h, u_h = y_g, solved on the union of both models.
  const Matrix Aa = append(g.A, h.A);
  const Matrix Ba = append(g.B, h.B);
  const Matrix Ca = append(g.C, h.C);
  const Matrix Da = append(g.D, h.D);
  const std::size_t ns = Aa.size1();
  const std::size_t pa = Ca.size1();
  const std::size_t ma = Ba.size2();
  const std::size_t mg = g.B.size2();
  const std::size_t pg = g.C.size1();
  if (pa != ma) {
    BOOST_THROW_EXCEPTION(Exception("Feedback connection needs as many outputs as inputs."));
  }

  // S maps the stacked states and inputs to the stacked state derivatives and outputs, with the
  // two models still unconnected.
  Matrix S(ns + pa, ns + ma);
  ublas::subrange(S, 0, ns, 0, ns) = Aa;
  ublas::subrange(S, 0, ns, ns, ns + ma) = Ba;
  ublas::subrange(S, ns, ns + pa, 0, ns) = Ca;
  ublas::subrange(S, ns, ns + pa, ns, ns + ma) = Da;

  // Input columns with h's inputs first: the loop feeds g's outputs to h and
  // h's outputs back to g.
  std::vector<std::size_t> swapped;
  for (std::size_t c = mg; c < ma; ++c) {
    swapped.push_back(ns + c);
  }
  for (std::size_t c = 0; c < mg; ++c) {
    swapped.push_back(ns + c);
  }
  Matrix J(ns + pa, ma);
  for (std::size_t c = 0; c < ma; ++c) {
    ublas::column(J, c) = ublas::column(S, swapped[c]);
  }

  // Negative feedback: h's outputs enter with a minus sign.
  Matrix R = ublas::subrange(S, ns, ns + pa, 0, ns + ma);
  for (std::size_t r = pg; r < pa; ++r) {
    ublas::row(R, r) *= -1.0;
  }

  // The loop signals v = (y_g, -y_h) satisfy v = R·(x, u) + R_swapped·v, so F = I - R_swapped has
  // to be inverted. For direct terms dg and dh its determinant is 1 + dg·dh: with 2 and 0.5 that
  // is 2, and the closed-loop D becomes 2/2 = 1.
  Matrix F = ublas::identity_matrix<double>(pa, ma);
  for (std::size_t c = 0; c < ma; ++c) {
    ublas::column(F, c) -= ublas::column(R, swapped[c]);
  }

  ublas::permutation_matrix<std::size_t> pivots(F.size1());
  // A nonzero return reports a zero pivot, which happens for instance when dg·dh = -1. The factors
  // overwrite F, and the substitution below turns the identity into the inverse.
  if (ublas::lu_factorize(F, pivots) != 0) {
    BOOST_THROW_EXCEPTION(Exception(
        "Matrix is not invertible. Therefore cannot compute aggregate state space for feedback connection."));
  }
  Matrix inverse = ublas::identity_matrix<double>(F.size1());
  ublas::lu_substitute(F, pivots, inverse);
  const Matrix X = ublas::prod(inverse, R);
  const Matrix V = S + ublas::prod(J, X);

  // Only g's input columns and output rows are kept, because the reference enters at g and the
  // loop's output is g's. The signals of h have already been folded in through J·X.
  StateSpace result;
  result.A = ublas::subrange(V, 0, ns, 0, ns);
  result.B = ublas::subrange(V, 0, ns, ns, ns + mg);
  result.C = ublas::subrange(V, ns, ns + pg, 0, ns);
  result.D = ublas::subrange(V, ns, ns + pg, ns, ns + mg);
  return result;
}

}  // namespace tolva::control
