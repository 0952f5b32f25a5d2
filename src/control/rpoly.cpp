#include "control/rpoly.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "control/finite_input.h"

namespace tolva::control {

namespace {

constexpr int kSize = kMaxDegree + 1;

// Relative precision of the arithmetic; also the unit round-off of additions and
// multiplications in the error bounds.
constexpr double kEta = 2.220446049250313e-16;
constexpr double kInfinity = 1.7976931348623157e308;
constexpr double kSmallest = 2.2250738585072014e-308;
constexpr double kLo = kSmallest / kEta;
// ±sqrt(0.5): the first shift direction, rotated by 94° before every attempt.
constexpr double kStartDirection = 0.7071067811865476;
constexpr double kCos94 = -0.06975647374412533;
constexpr double kSin94 = 0.9975640502598242;

constexpr int kNoShiftSteps = 5;
constexpr int kAttempts = 20;
constexpr int kQuadraticSteps = 20;
constexpr int kRealSteps = 10;

bool isZero(double x) { return floatEqual(x, 0.0); }

// A lower bound on the moduli of the zeros: the positive root of the Cauchy
// polynomial |p0|·x^N + ... + |p(N-1)|·x - |pN|, refined to two decimals.
double lowerBound(const double p[], int N) {
  const int NN = N + 1;
  double pt[kSize];
  for (int i = 0; i < NN; ++i) {
    pt[i] = std::fabs(p[i]);
  }
  pt[N] = -pt[N];

  double x = std::exp((std::log(-pt[N]) - std::log(pt[0])) / N);
  if (!isZero(pt[N - 1])) {
    const double xm = -pt[N] / pt[N - 1];
    if (xm < x) {
      x = xm;
    }
  }

  // Chop the interval (0, x) until the Cauchy polynomial is no longer positive.
  for (;;) {
    const double xm = x * 0.1;
    double ff = pt[0];
    for (int i = 1; i < NN; ++i) {
      ff = ff * xm + pt[i];
    }
    // Written so that a NaN, which compares false, ends the chopping too.
    if (!(ff > 0.0)) {
      break;
    }
    x = xm;
  }

  double dx = x;
  while (std::fabs(dx / x) > 0.005) {
    double ff = pt[0];
    double df = ff;
    for (int i = 1; i < N; ++i) {
      ff = ff * x + pt[i];
      df = df * x + ff;
    }
    ff = ff * x + pt[N];
    dx = ff / df;
    x -= dx;
  }
  return x;
}

// Scales p by a power of two so that its coefficients neither overflow nor
// underflow in the iterations.
void scale(double p[], int N) {
  const int NN = N + 1;
  double largest = 0.0;
  double smallest = kInfinity;
  for (int i = 0; i < NN; ++i) {
    const double x = std::fabs(p[i]);
    if (x > largest) {
      largest = x;
    }
    if (!isZero(x) && x < smallest) {
      smallest = x;
    }
  }
  double sc = kLo / smallest;
  const bool wanted = (sc <= 1.0 && largest >= 10.0) || (sc > 1.0 && kInfinity / sc >= largest);
  if (!wanted) {
    return;
  }
  if (isZero(sc)) {
    sc = kSmallest;
  }
  const int l = static_cast<int>(std::log(sc) / std::log(2.0) + 0.5);
  const double factor = std::ldexp(1.0, l);
  if (!floatEqual(factor, 1.0)) {
    for (int i = 0; i < NN; ++i) {
      p[i] *= factor;
    }
  }
}

}  // namespace

void Quad_ak1(double a, double b1, double c, double* sr, double* si, double* lr, double* li) {
  *sr = *si = *lr = *li = 0.0;
  if (isZero(a)) {
    if (!isZero(b1)) {
      *sr = -c / b1;
    }
    return;
  }
  if (isZero(c)) {
    *lr = -b1 / a;
    return;
  }
  // Computed so that the discriminant neither overflows nor cancels badly.
  const double b = b1 / 2.0;
  double d;
  double e;
  if (std::fabs(b) < std::fabs(c)) {
    e = b * (b / std::fabs(c)) - (c >= 0.0 ? a : -a);
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  } else {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  }
  if (e >= 0.0) {
    // Real zeros; the larger by the stable formula, the smaller from the product.
    if (b >= 0.0) {
      d = -d;
    }
    *lr = (-b + d) / a;
    if (!isZero(*lr)) {
      *sr = (c / *lr) / a;
    }
  } else {
    *sr = *lr = -b / a;
    *si = std::fabs(d / a);
    *li = -*si;
  }
}

void QuadSD_ak1(int NN, double u, double v, const double p[], double q[], double* a, double* b) {
  *b = q[0] = p[0];
  *a = q[1] = p[1] - u * (*b);
  for (int i = 2; i < NN; ++i) {
    const double c = p[i] - u * (*a) - v * (*b);
    q[i] = c;
    *b = *a;
    *a = c;
  }
}

int calcSC_ak1(int N, double a, double b, double* a1, double* a3, double* a7, double* c, double* d, double* e,
               double* f, double* g, double* h, double K[], double u, double v, double qk[]) {
  QuadSD_ak1(N, u, v, K, qk, c, d);
  if (std::fabs(*c) <= 100.0 * kEta * std::fabs(K[N - 1]) && std::fabs(*d) <= 100.0 * kEta * std::fabs(K[N - 2])) {
    // The quadratic is almost a factor of K.
    return 3;
  }
  if (std::fabs(*d) >= std::fabs(*c)) {
    // Everything divided by d.
    *e = a / (*d);
    *f = (*c) / (*d);
    *g = u * b;
    *h = v * b;
    *a3 = (a + *g) * (*e) + (*h) * (b / (*d));
    *a1 = b * (*f) - a;
    *a7 = (*f + u) * a + *h;
    return 2;
  }
  // Everything divided by c.
  *e = a / (*c);
  *f = (*d) / (*c);
  *g = u * (*e);
  *h = v * b;
  *a3 = a * (*e) + ((*h) / (*c) + *g) * b;
  *a1 = b - a * ((*d) / (*c));
  *a7 = a + (*g) * (*d) + (*h) * (*f);
  return 1;
}

void nextK_ak1(int N, int tFlag, double a, double b, double a1, double* a3, double* a7, double K[], double qk[],
               double qp[]) {
  if (tFlag == 3) {
    // The quadratic divides K: shift without scaling.
    K[0] = K[1] = 0.0;
    for (int i = 2; i < N; ++i) {
      K[i] = qk[i - 2];
    }
    return;
  }
  const double reference = tFlag == 1 ? b : a;
  if (std::fabs(a1) > 10.0 * kEta * std::fabs(reference)) {
    *a7 /= a1;
    *a3 /= a1;
    K[0] = qp[0];
    K[1] = qp[1] - (*a7) * qp[0];
    for (int i = 2; i < N; ++i) {
      K[i] = (*a3) * qk[i - 2] - (*a7) * qp[i - 1] + qp[i];
    }
  } else {
    // a1 is nearly zero: the recurrence without the scaling by a1.
    K[0] = 0.0;
    K[1] = -(*a7) * qp[0];
    for (int i = 2; i < N; ++i) {
      K[i] = (*a3) * qk[i - 2] - (*a7) * qp[i - 1];
    }
  }
}

void newest_ak1(int tFlag, double* uu, double* vv, double a, double a1, double a3, double a7, double b, double c,
                double d, double f, double g, double h, double u, double v, const double K[], int N,
                const double p[]) {
  *uu = *vv = 0.0;
  if (tFlag == 3) {
    return;
  }
  double a4;
  double a5;
  if (tFlag == 2) {
    a4 = (a + g) * f + h;
    a5 = (f + u) * c + v * d;
  } else {
    a4 = a + u * b + h * f;
    a5 = c + (u + v * f) * d;
  }
  const double b1 = -K[N - 1] / p[N];
  const double b2 = -(K[N - 2] + b1 * p[N - 1]) / p[N];
  const double c1 = v * b2 * a1;
  const double c2 = b1 * a7;
  const double c3 = b1 * b1 * a3;
  const double c4 = c1 - c2 - c3;
  const double temp = a5 + b1 * a4 - c4;
  if (isZero(temp)) {
    return;
  }
  *uu = u - (u * (c3 + c2) + v * (b1 * a1 + b2 * a7)) / temp;
  *vv = v * (1.0 + c4 / temp);
}

void QuadIT_ak1(int N, int* NZ, double uu, double vv, double* szr, double* szi, double* lzr, double* lzi,
                double qp[], int NN, double* a, double* b, const double p[], double qk[], double* a1, double* a3,
                double* a7, double* c, double* d, double* e, double* f, double* g, double* h, double K[]) {
  *NZ = 0;
  bool tried = false;
  double u = uu;
  double v = vv;
  double omp = 0.0;
  double relstp = 0.0;
  int j = 0;
  for (;;) {
    Quad_ak1(1.0, u, v, szr, szi, lzr, lzi);
    // Real zeros that are far apart belong to linear iterations.
    if (std::fabs(std::fabs(*szr) - std::fabs(*lzr)) > 0.01 * std::fabs(*lzr)) {
      return;
    }
    QuadSD_ak1(NN, u, v, p, qp, a, b);
    const double mp = std::fabs(*a - (*szr) * (*b)) + std::fabs((*szi) * (*b));

    // Rigorous bound on the rounding error of evaluating p at the zero.
    const double zm = std::sqrt(std::fabs(v));
    const double t = -(*szr) * (*b);
    double ee = 2.0 * std::fabs(qp[0]);
    for (int i = 1; i < N; ++i) {
      ee = ee * zm + std::fabs(qp[i]);
    }
    ee = ee * zm + std::fabs(*a + t);
    ee = 9.0 * kEta * ee - 7.0 * kEta * (std::fabs(*a + t) + std::fabs(*b) * zm) + 2.0 * kEta * std::fabs(t);
    if (mp <= 20.0 * ee) {
      *NZ = 2;
      return;
    }

    ++j;
    if (j > kQuadraticSteps) {
      return;
    }
    if (j >= 2 && relstp <= 0.01 && mp >= omp && !tried) {
      // A cluster of zeros stalls the convergence: take five fixed-shift steps
      // from a point close to it.
      relstp = std::sqrt(relstp < kEta ? kEta : relstp);
      u -= u * relstp;
      v += v * relstp;
      QuadSD_ak1(NN, u, v, p, qp, a, b);
      for (int i = 0; i < 5; ++i) {
        const int tFlag = calcSC_ak1(N, *a, *b, a1, a3, a7, c, d, e, f, g, h, K, u, v, qk);
        nextK_ak1(N, tFlag, *a, *b, *a1, a3, a7, K, qk, qp);
      }
      tried = true;
      j = 0;
    }
    omp = mp;

    int tFlag = calcSC_ak1(N, *a, *b, a1, a3, a7, c, d, e, f, g, h, K, u, v, qk);
    nextK_ak1(N, tFlag, *a, *b, *a1, a3, a7, K, qk, qp);
    tFlag = calcSC_ak1(N, *a, *b, a1, a3, a7, c, d, e, f, g, h, K, u, v, qk);
    double ui;
    double vi;
    newest_ak1(tFlag, &ui, &vi, *a, *a1, *a3, *a7, *b, *c, *d, *f, *g, *h, u, v, K, N, p);
    if (isZero(vi)) {
      return;
    }
    relstp = std::fabs((vi - v) / vi);
    u = ui;
    v = vi;
  }
}

void RealIT_ak1(int* iFlag, int* NZ, double* sss, int N, const double p[], int NN, double qp[], double* szr,
                double* szi, double K[], double qk[]) {
  *iFlag = 0;
  *NZ = 0;
  double s = *sss;
  double t = 0.0;
  double omp = 0.0;
  int j = 0;
  for (;;) {
    double pv = p[0];
    qp[0] = pv;
    for (int i = 1; i < NN; ++i) {
      pv = pv * s + p[i];
      qp[i] = pv;
    }
    const double mp = std::fabs(pv);

    // Rigorous bound on the rounding error of evaluating p at s.
    const double ms = std::fabs(s);
    double ee = 0.5 * std::fabs(qp[0]);
    for (int i = 1; i < NN; ++i) {
      ee = ee * ms + std::fabs(qp[i]);
    }
    if (mp <= 20.0 * kEta * (2.0 * ee - mp)) {
      *NZ = 1;
      *szr = s;
      *szi = 0.0;
      return;
    }

    ++j;
    if (j > kRealSteps) {
      return;
    }
    if (j >= 2 && std::fabs(t) <= 0.001 * std::fabs(s - t) && mp > omp) {
      // A cluster of zeros near the real axis: ask for a quadratic iteration.
      *iFlag = 1;
      *sss = s;
      return;
    }
    omp = mp;

    double kv = K[0];
    qk[0] = kv;
    for (int i = 1; i < N; ++i) {
      kv = kv * s + K[i];
      qk[i] = kv;
    }
    if (std::fabs(kv) > std::fabs(K[N - 1]) * 10.0 * kEta) {
      t = -pv / kv;
      K[0] = qp[0];
      for (int i = 1; i < N; ++i) {
        K[i] = t * qk[i - 1] + qp[i];
      }
    } else {
      K[0] = 0.0;
      for (int i = 1; i < N; ++i) {
        K[i] = qk[i - 1];
      }
    }

    kv = K[0];
    for (int i = 1; i < N; ++i) {
      kv = kv * s + K[i];
    }
    t = std::fabs(kv) > std::fabs(K[N - 1]) * 10.0 * kEta ? -pv / kv : 0.0;
    s += t;
  }
}

void Fxshfr_ak1(int L2, int* NZ, double sr, double v, double K[], int N, const double p[], int NN, double qp[],
                double u, double* lzi, double* lzr, double* szi, double* szr) {
  *NZ = 0;
  double qk[kSize];
  double svk[kSize];
  double a;
  double b;
  double a1;
  double a3;
  double a7;
  double c;
  double d;
  double e;
  double f;
  double g;
  double h;
  double betav = 0.25;
  double betas = 0.25;
  double oss = sr;
  double ovv = v;
  double otv = 0.0;
  double ots = 0.0;

  QuadSD_ak1(NN, u, v, p, qp, &a, &b);
  int tFlag = calcSC_ak1(N, a, b, &a1, &a3, &a7, &c, &d, &e, &f, &g, &h, K, u, v, qk);

  for (int j = 0; j < L2; ++j) {
    // Next K polynomial and the estimates of v and s it implies.
    nextK_ak1(N, tFlag, a, b, a1, &a3, &a7, K, qk, qp);
    tFlag = calcSC_ak1(N, a, b, &a1, &a3, &a7, &c, &d, &e, &f, &g, &h, K, u, v, qk);
    double ui;
    double vi;
    newest_ak1(tFlag, &ui, &vi, a, a1, a3, a7, b, c, d, f, g, h, u, v, K, N, p);
    const double vv = vi;
    const double ss = !isZero(K[N - 1]) ? -p[N] / K[N - 1] : 0.0;
    double tv = 1.0;
    double ts = 1.0;

    if (j != 0 && tFlag != 3) {
      // Relative changes of the two sequences; a sequence passes when the
      // product of its last two decreasing changes is below its criterion.
      if (!isZero(vv)) {
        tv = std::fabs((vv - ovv) / vv);
      }
      if (!isZero(ss)) {
        ts = std::fabs((ss - oss) / ss);
      }
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;

      if (spass || vpass) {
        const double svu = u;
        const double svv = v;
        for (int i = 0; i < N; ++i) {
          svk[i] = K[i];
        }
        double s = ss;
        bool vtry = false;
        bool stry = false;
        // Start with the iteration whose sequence converges faster; after a
        // failure try the other one, and restore the fixed-shift state last.
        enum class Next { quadratic, linear, restore };
        Next next = spass && (!vpass || tss < tvv) ? Next::linear : Next::quadratic;
        for (;;) {
          if (next == Next::quadratic) {
            QuadIT_ak1(N, NZ, ui, vi, szr, szi, lzr, lzi, qp, NN, &a, &b, p, qk, &a1, &a3, &a7, &c, &d, &e, &f, &g,
                       &h, K);
            if (*NZ > 0) {
              return;
            }
            vtry = true;
            betav *= 0.25;
            if (stry || !spass) {
              next = Next::restore;
            } else {
              for (int i = 0; i < N; ++i) {
                K[i] = svk[i];
              }
              next = Next::linear;
            }
          } else if (next == Next::linear) {
            int iFlag = 0;
            RealIT_ak1(&iFlag, NZ, &s, N, p, NN, qp, szr, szi, K, qk);
            if (*NZ > 0) {
              return;
            }
            stry = true;
            betas *= 0.25;
            if (iFlag == 0) {
              next = Next::restore;
            } else {
              // An almost double real zero: iterate on a quadratic there.
              ui = -(s + s);
              vi = s * s;
              next = Next::quadratic;
            }
          } else {
            u = svu;
            v = svv;
            for (int i = 0; i < N; ++i) {
              K[i] = svk[i];
            }
            if (vpass && !vtry) {
              next = Next::quadratic;
            } else {
              break;
            }
          }
        }
        QuadSD_ak1(NN, u, v, p, qp, &a, &b);
        tFlag = calcSC_ak1(N, a, b, &a1, &a3, &a7, &c, &d, &e, &f, &g, &h, K, u, v, qk);
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
}

void rpoly(const double* coefficients, int* degree, double* zeroReal, double* zeroImag) {
  if (*degree > kMaxDegree) {
    TOLVA_LOG(error) << "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.";
    *degree = -1;
    return;
  }
  if (*degree < 0) {
    *degree = 0;
    return;
  }
  detail::requireFinite("rpoly", coefficients, static_cast<std::size_t>(*degree) + 1, "polynomial");
  if (isZero(coefficients[0])) {
    TOLVA_LOG(warning) << "Polynom root finding terminated. The leading coefficient is zero. No further action taken.";
    *degree = 0;
    return;
  }

  int N = *degree;
  // Zeros at the origin come first.
  while (isZero(coefficients[N])) {
    const int j = *degree - N;
    zeroReal[j] = 0.0;
    zeroImag[j] = 0.0;
    --N;
  }
  int NN = N + 1;

  double p[kSize];
  double qp[kSize];
  double K[kSize];
  double temp[kSize];
  for (int i = 0; i < NN; ++i) {
    p[i] = coefficients[i];
  }
  if (N == 0) {
    return;
  }

  double xx = kStartDirection;
  double yy = -kStartDirection;

  while (N > 2) {
    scale(p, N);
    const double bnd = lowerBound(p, N);

    // Stage 1: the scaled derivative as first K, then steps without shift,
    // which accentuate the smallest zeros in K.
    for (int i = 1; i < N; ++i) {
      K[i] = static_cast<double>(N - i) * p[i] / static_cast<double>(N);
    }
    K[0] = p[0];
    const double aa = p[N];
    const double bb = p[N - 1];
    bool zerok = isZero(K[N - 1]);
    for (int step = 0; step < kNoShiftSteps; ++step) {
      const double cc = K[N - 1];
      if (zerok) {
        for (int i = N - 1; i > 0; --i) {
          K[i] = K[i - 1];
        }
        K[0] = 0.0;
        zerok = isZero(K[N - 1]);
      } else {
        const double t = -aa / cc;
        for (int i = N - 1; i > 0; --i) {
          K[i] = t * K[i - 1] + p[i];
        }
        K[0] = p[0];
        zerok = std::fabs(K[N - 1]) <= std::fabs(bb) * kEta * 10.0;
      }
    }
    for (int i = 0; i < N; ++i) {
      temp[i] = K[i];
    }

    // Stage 2 and 3, from shifts on a circle of radius bnd, rotated each time.
    int NZ = 0;
    double szr = 0.0;
    double szi = 0.0;
    double lzr = 0.0;
    double lzi = 0.0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      const double rotated = kCos94 * xx - kSin94 * yy;
      yy = kSin94 * xx + kCos94 * yy;
      xx = rotated;
      const double sr = bnd * xx;
      const double u = -2.0 * sr;
      const double v = bnd;
      Fxshfr_ak1(kAttempts * attempt, &NZ, sr, v, K, N, p, NN, qp, u, &lzi, &lzr, &szi, &szr);
      if (NZ != 0) {
        break;
      }
      for (int i = 0; i < N; ++i) {
        K[i] = temp[i];
      }
    }
    if (NZ == 0) {
      TOLVA_LOG(warning) << "Polynom root finding terminated. No convergence after 20 shifts.";
      *degree -= N;
      return;
    }

    // Deflate by the zeros found.
    const int j = *degree - N;
    zeroReal[j] = szr;
    zeroImag[j] = szi;
    NN -= NZ;
    N = NN - 1;
    for (int i = 0; i < NN; ++i) {
      p[i] = qp[i];
    }
    if (NZ != 1) {
      zeroReal[j + 1] = lzr;
      zeroImag[j + 1] = lzi;
    }
    if (N < 1) {
      return;
    }
  }

  if (N == 2) {
    Quad_ak1(p[0], p[1], p[2], &zeroReal[*degree - 2], &zeroImag[*degree - 2], &zeroReal[*degree - 1],
             &zeroImag[*degree - 1]);
  } else {
    zeroReal[*degree - 1] = -p[1] / p[0];
    zeroImag[*degree - 1] = 0.0;
  }
}

}  // namespace tolva::control
