#pragma once

// Roots of real polynomials by the three-stage Jenkins-Traub method for real
// coefficients (no shift, fixed shift, variable shift on a linear or quadratic
// factor). All storage lives in fixed arrays on the stack; the degree is
// therefore bounded by kMaxDegree.
//
// The supporting routines work on the caller's arrays and are exposed only so
// that each step can be exercised on its own; use roots() (roots.h) instead.

namespace tolva::control {

inline constexpr int kMaxDegree = 100;

// coefficients: degree + 1 values, leading first (read only).
// degree: in, the polynomial's degree; out, how many roots were stored in
// slots 0 .. degree - 1 of zeroReal/zeroImag (each with room for the degree).
// A degree above kMaxDegree is refused (-1), as is a zero leading coefficient
// (0); when an attempt does not converge the roots found so far stay. A NaN or
// infinite coefficient throws tolva::Exception: no iteration converges on one.
void rpoly(const double* coefficients, int* degree, double* zeroReal, double* zeroImag);

// Roots of a·z² + b1·z + c: the smaller (sr, si), then the larger (lr, li).
void Quad_ak1(double a, double b1, double c, double* sr, double* si, double* lr, double* li);

// Divides the polynomial p of NN coefficients by z² + u·z + v: quotient in
// q[0 .. NN - 3], remainder b·(z + u) + a with q[NN - 2] = b, q[NN - 1] = a.
void QuadSD_ak1(int NN, double u, double v, const double p[], double q[], double* a, double* b);

// Divides K (N coefficients) by the current quadratic and forms the scalars of
// the next step. Returns 3 when the quadratic almost divides K, otherwise 1 or
// 2 after which of the remainder terms the quantities are normalised by.
int calcSC_ak1(int N, double a, double b, double* a1, double* a3, double* a7, double* c, double* d, double* e,
               double* f, double* g, double* h, double K[], double u, double v, double qk[]);

// Next K polynomial for the case type computed by calcSC_ak1.
void nextK_ak1(int N, int tFlag, double a, double b, double a1, double* a3, double* a7, double K[], double qk[],
               double qp[]);

// New estimate (uu, vv) of the quadratic factor; (0, 0) when none can be formed.
void newest_ak1(int tFlag, double* uu, double* vv, double a, double a1, double a3, double a7, double b, double c,
                double d, double f, double g, double h, double u, double v, const double K[], int N,
                const double p[]);

// Fixed-shift stage for L2 steps from the shift (sr, u, v); passes to a
// variable-shift iteration once a sequence converges. NZ reports the zeros
// found: 1 in (szr, szi), 2 in (szr, szi) and (lzr, lzi); the deflated
// polynomial is left in qp.
void Fxshfr_ak1(int L2, int* NZ, double sr, double v, double K[], int N, const double p[], int NN, double qp[],
                double u, double* lzi, double* lzr, double* szi, double* szr);

// Variable-shift iteration on the quadratic factor z² + uu·z + vv.
void QuadIT_ak1(int N, int* NZ, double uu, double vv, double* szr, double* szi, double* lzr, double* lzi,
                double qp[], int NN, double* a, double* b, const double p[], double qk[], double* a1, double* a3,
                double* a7, double* c, double* d, double* e, double* f, double* g, double* h, double K[]);

// Variable-shift iteration on a real zero starting at *sss. Sets iFlag and
// leaves the cluster position in *sss when it meets a cluster of zeros, which
// asks for a quadratic iteration instead.
void RealIT_ak1(int* iFlag, int* NZ, double* sss, int N, const double p[], int NN, double qp[], double* szr,
                double* szi, double K[], double qk[]);

}  // namespace tolva::control
