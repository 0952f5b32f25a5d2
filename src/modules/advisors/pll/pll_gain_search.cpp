// The PLL advisor's gain search: demodulator bandwidth from the fitted
// tables, loop rate, then the proportional gain at the plant's phase crossing
// and the integral gain that keeps the phase margin the filter order needs.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include <boost/format.hpp>

#include "base/logging/log_record.h"
#include "modules/advisors/pll/pll_advisor.h"
#include "modules/advisors/pll/pll_model.h"

namespace tolva {

namespace {

struct PllPhaseTarget {
  double target;
  double tolerance;
};

// The phase margin (degrees) required for a filter order, less its tolerance.
bool pllPhaseTargetFor(std::int64_t order, PllPhaseTarget& out) {
  static constexpr PllPhaseTarget targets[] = {{65.3, 0.15}, {63.5, 0.14}, {63.1, 0.13}, {62.7, 0.12},
                                                {61.95, 0.11}, {61.6, 0.1},  {61.3, 0.09}, {61.1, 0.08}};
  if (order < 1 || order > 8) {
    out = {68.8, 0.0};
    return false;
  }
  out = targets[order - 1];
  return true;
}

std::span<detail::DemodBwRow const> pllTableFor(std::int64_t order) {
  switch (order) {
    case 2:
      return detail::demod_bw_lut_2;
    case 3:
      return detail::demod_bw_lut_3;
    case 4:
      return detail::demod_bw_lut_4;
    case 5:
      return detail::demod_bw_lut_5;
    case 6:
      return detail::demod_bw_lut_6;
    case 7:
      return detail::demod_bw_lut_7;
    case 8:
      return detail::demod_bw_lut_8;
    default:
      return detail::demod_bw_lut_1;
  }
}

// Gain in dB and phase in degrees of a chain or a single function on a grid.
struct PllBode {
  std::vector<double> gainDb;
  std::vector<double> phaseDeg;
  std::vector<double> magnitude;  // chains only: the plain ratio
};

PllBode pllChainBode(detail::Chain const& chain, std::vector<double> const& f) {
  std::vector<double> mag;
  std::vector<double> ph;
  detail::freqzChain(chain, f, mag, ph);
  PllBode out;
  out.magnitude = mag;
  for (std::size_t k = 0; k < mag.size(); ++k) {
    out.gainDb.push_back(20.0 * std::log10(mag[k]));
    out.phaseDeg.push_back(ph[k] * 180.0 / std::numbers::pi);
  }
  return out;
}

PllBode pllControllerBode(detail::TransferFunction const& controller, std::vector<double> const& f) {
  auto const h = detail::freqz(controller, f);
  return PllBode{detail::gainDB(h), detail::phaseDeg(h), {}};
}

// The phase margin of one window: the controller's response from `offset`
// on beside the plant's from 0. The crossing search takes the first two
// points in turn, later ones only when positive and below the best so far,
// and stops at the first negative value; the margin is interpolated between
// the best point and the next. `best` receives the best point's index.
double pllWindowMargin(PllBode const& controller, PllBode const& plant, std::size_t offset, std::size_t count,
                       std::size_t& best) {
  best = 0;
  double vb = 0.0;
  for (std::size_t j = 0; j + 1 < count; ++j) {
    double const v = controller.gainDb[offset + j] + plant.gainDb[j];
    if (best == 0 || (v > 0.0 && v < vb)) {
      best = j;
      vb = v;
    }
    if (v < 0.0) break;
  }
  double const p0 = controller.phaseDeg[offset + best] + 180.0 + plant.phaseDeg[best];
  double const p1 = controller.phaseDeg[offset + best + 1] + 180.0 + plant.phaseDeg[best + 1];
  double const g1 = controller.gainDb[offset + best + 1] + plant.gainDb[best + 1];
  return p0 + (p1 - p0) * vb / (vb - g1);
}

double pllSinRatio(double f0, double f1, double fs) {
  return std::sin(std::numbers::pi * f0 / fs) / std::sin(std::numbers::pi * f1 / fs);
}

}  // namespace

namespace detail {

double demodBandwidthFor(double targetBw, std::int64_t order) {
  auto const table = pllTableFor(order);
  double x = targetBw;
  std::size_t row = 0;
  while (row < table.size() && !(table[row].threshold >= x)) ++row;
  if (row == table.size()) {
    row = table.size() - 1;
    x = table[row].threshold;
  }
  double bw = table[row].a * x * x + table[row].b * x + table[row].c;
  if (bw <= 0.0) bw = row == 0 ? 10.0 : table[row - 1].fallback;
  return bw;
}

}  // namespace detail

void PllAdvisor::advise() {
  // 1. Demodulator bandwidth.
  demodBw = 1.02 * detail::demodBandwidthFor(targetBw, order);
  kd = 0.0;

  // 2. Phase-margin target.
  PllPhaseTarget phaseTarget{};
  if (!pllPhaseTargetFor(order, phaseTarget)) {
    TOLVA_LOG(warning) << "Illegal demodulator order " << order << ".";
    order = 1;
  }
  double const target = phaseTarget.target;
  double const pmLow = target - phaseTarget.tolerance;
  auto const filterOrder = static_cast<unsigned long>(order);

  // 3. Rate exponent.
  std::uint64_t n = 0;
  while (n < 7 && detail::pllBaseRate / static_cast<double>(1UL << n) > 256.0 * demodBw) ++n;
  rateExponent = n;

  // 4. The plant.
  detail::PllModel const plantModel(1.0, 0.0, 0.0, filterOrder, demodBw, n);
  detail::Chain const plant = plantModel.plantChain(filterOrder);
  double const fs = plantModel.sampleRate;
  auto const orderScale = static_cast<double>(order);

  // 5. Coarse search for the phase crossing.
  auto const f1 = detail::logspace(std::log10(targetBw / 100.0 / orderScale),
                                   std::log10(demodBw * 10.0 / orderScale), 128);
  PllBode const coarse = pllChainBode(plant, f1);
  std::size_t k = 0;
  while (k < f1.size() && !(coarse.phaseDeg[k] < target - 180.0)) ++k;
  if (k >= 2 && k <= 124) {
    // 6. Proportional gain at the last fine point above the phase target.
    auto const f2 = detail::linspace(f1[k - 2], f1[k + 1], 128);
    PllBode const fine = pllChainBode(plant, f2);
    std::size_t k2 = 0;
    for (std::size_t j = 1; j < f2.size(); ++j) {
      if (fine.phaseDeg[j] > target - 180.0) k2 = j;
    }
    kp = 1.0 / fine.magnitude[k2];
    TOLVA_LOG(debug) << "Kp search: " << kp << " at " << k2;

    // 7. Integral estimate and the band of the fine grid.
    double kiTmp = 0.25 * std::numbers::pi * f2[k2] * kp / fs;
    double const gLo = fine.gainDb.front();
    double const gHi = fine.gainDb.back();
    double const pLo = fine.phaseDeg.front();
    double const pHi = fine.phaseDeg.back();
    auto const f3 = detail::logspace(std::log10(f2.front()), std::log10(f2.back()), 32);

    // 8. Index search.
    {
      detail::PllModel const model(kp, kiTmp, 0.0, filterOrder, demodBw, n);
      auto const f4 = detail::logspace(std::log10(f3[0]),
                                       std::fmin(std::log10(f3[31]) + 3.0, std::log10(fs / 2.0)), 64);
      PllBode const c = pllControllerBode(model.controller, f4);
      std::size_t i = 0;
      for (; i < f4.size(); ++i) {
        if (pHi + c.phaseDeg[i] + 180.0 <= pmLow && pmLow <= pLo + c.phaseDeg[i] + 180.0 &&
            gHi + c.gainDb[i] <= 0.0 && 0.0 <= gLo + c.gainDb[i]) {
          TOLVA_LOG(debug) << "Idx search: " << i;
          break;
        }
      }
      if (i != 0) kiTmp *= pllSinRatio(f4[0], f4[i - 1], fs);
    }

    // 9. Integral loop.
    constexpr std::size_t window = 32;
    double const l0 = std::log10(f3[0]);
    double const l1 = std::log10(f3[1]);
    for (int pass = 0; pass < 15; ++pass) {
      TOLVA_LOG(debug) << "Start Ki loop " << pass << ", Kp " << kp << ", Kitmp " << kiTmp;
      detail::PllModel const model(kp, kiTmp, 0.0, filterOrder, demodBw, n);
      std::vector<double> shift;
      for (double f : detail::logspace(l0, l0 + 255.0 * (l1 - l0), 256)) {
        if (f < fs / 2.0) shift.push_back(f);
      }
      if (shift.size() < window) {
        // Too few points below the Nyquist frequency for one window: no solution.
        TOLVA_LOG(warning) << "PLL integral gain search ran out of frequencies below the Nyquist frequency.";
        break;
      }
      PllBode const c = pllControllerBode(model.controller, shift);
      bool ok = true;
      double pmLast = 0.0;
      std::size_t winner = 0;
      for (std::size_t i = 0; i + window <= shift.size(); ++i) {
        pmLast = 0.0;
        if (c.phaseDeg[i] + pHi + 180.0 > pmLow) continue;
        if (c.phaseDeg[i + window - 1] + pLo + 180.0 < pmLow || c.gainDb[i] + gHi > 0.0 ||
            c.gainDb[i + window - 1] + gLo < 0.0) {
          ok = false;
          continue;
        }
        std::size_t b = 0;
        double const pm = pllWindowMargin(c, fine, i, window, b);
        pmLast = pm;
        if (pm <= pmLow) {
          ok = false;
          continue;
        }
        if (i != 0 || pass != 0) ki = kiTmp * pllSinRatio(shift[0], shift[i], fs);
        ok = false;
        winner = b;
        break;
      }
      if (pmLast > pmLow || ok) {
        // 10. Correction of the winning integral gain.
        double const stp = l1 - l0;
        double const centre = std::log10(f3[winner]);
        auto const f7 = detail::logspace(centre - 3.0 * stp, centre + 4.0 * stp, 128);
        PllBode const p7 = pllChainBode(plant, f7);
        double const g7Lo = p7.gainDb.front();
        double const g7Hi = p7.gainDb.back();
        double const p7Lo = p7.phaseDeg.front();
        double const p7Hi = p7.phaseDeg.back();
        detail::PllModel const corrected(kp, ki, 0.0, filterOrder, demodBw, n);
        double const s7 = std::log10(f7[1]) - std::log10(f7[0]);
        double const base = std::log10(f7[0]);
        auto const f8 = detail::logspace(base - 256.0 * s7, base + 127.0 * s7, 384);
        PllBode const c8 = pllControllerBode(corrected.controller, f8);
        std::size_t best = 256;
        for (std::size_t w = 256; w-- > 0;) {
          if (c8.phaseDeg[w] + p7Hi + 180.0 > pmLow || c8.phaseDeg[w + 127] + p7Lo + 180.0 < pmLow ||
              c8.gainDb[w] + g7Hi > 0.0 || c8.gainDb[w + 127] + g7Lo < 0.0) {
            continue;
          }
          std::size_t b = 0;
          double const pm = pllWindowMargin(c8, p7, w, 128, b);
          if (pm > pmLow) {
            best = w;
            continue;
          }
          double const ratio = pllSinRatio(f8[best], f8[256], fs);
          TOLVA_LOG(debug) << (boost::format("Correcting the winning Ki by %0.4f on %d") % ratio % best).str();
          ki /= ratio;
          break;
        }
        break;
      }
      kiTmp *= pllSinRatio(shift[0], shift[shift.size() - window], fs);
    }
    // 11.
    TOLVA_LOG(debug) << "End of loops, Kp " << kp << ", Ki_i " << ki;
  }
  // 12.
  rate = detail::pllBaseRate / static_cast<double>(1UL << rateExponent);
}

}  // namespace tolva
