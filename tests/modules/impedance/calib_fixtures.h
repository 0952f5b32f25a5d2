/*
 * Builds compensation sets in memory, together with the exact text expected when the small one is
 * written, so tests can check the writer against a fixed document and the reader against known
 * values. The small set and its document form a pair: a value changed in one needs the matching
 * line changed in the other. Each set is built anew on every call and returned by value, so a test
 * may alter its copy without touching another test.
 */
#pragma once

// Compensation sets the calibration tests write and read: the worked example of the document layout and a
// full set with every field and list in use.

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace tolva::testing {

// Mode SO, one trace of two points whose load, common-mode and 2-point lists hold NaN.
inline CalibTraces workedExampleSet() {
  CalibTraces set;
  set.header.mode = ImpedanceCalibMode::so;
  set.header.device = "dev99";
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  // The count passed here sizes the per-point lists. Lists that are not assigned below keep their
  // NaN, and the document accordingly shows only OPEN and SHORT data.
  CalibTraces::CalibTrace trace("", 2);
  trace.voltageRanges = {3.0f};
  // These are floats, so the document shows their nearest binary values at eight significant
  // digits: 0.01f appears as 0.0099999998 and 0.0001f as 9.9999997e-05.
  trace.currentRanges = {0.01f, 0.0001f};
  trace.openRC = trace.open2TRC = {1e18, 0};
  trace.loadRC = trace.load2TRC = {100, 0};
  trace.frequency = {1000, 10000};
  // The values sit on both sides of the switch to exponents at eight significant digits: -25000000
  // has eight digits and is written plainly, while 1.2e8 would need nine and becomes 1.2e+08.
  trace.openData = {{1.2345678e9, -25000000}, {1.2e8, -2500000}};
  trace.shortData = {{0.05, 0.001}, {0.0512, 0.01}};
  set.traces.push_back(trace);
  return set;
}

// The document of workedExampleSet, line by line: indentation, text.
inline std::string workedExampleDocument() {
  // Spacing is part of the expectation: elements of a measured or range list are parted by " ,",
  // the two numbers of a pair by ", ". The last member of each object has no comma.
  std::vector<std::pair<int, std::string>> const lines{
      {0, R"({)"},
      {2, R"("HEADER":)"},
      {2, R"({)"},
      {4, R"("MODE": "SO",)"},
      {4, R"("VERSION": 1,)"},
      {4, R"("TIME": "",)"},
      {4, R"("DEVICE": "dev99",)"},
      {4, R"("COMMENT": "",)"},
      {4, R"("PREAMP": "",)"},
      {4, R"("LASTINTERNALCALIB": "",)"},
      {4, R"("START": 1000,)"},
      {4, R"("STOP": 10000,)"},
      {4, R"("POINTS": 2,)"},
      {4, R"("COMPDELAY": [],)"},
      {4, R"("FREQLIMIT4T": [[0.01, 10000000], [0.001, 1000000], [1e-05, 1000], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0]],)"},
      {4, R"("FREQLIMIT2T": [[0.01, 10000000], [0.001, 1000000], [0.0001, 50000], [1e-05, 1000], [0, 0], [0, 0], [0, 0], [0, 0]],)"},
      {4, R"("CURRENTINPUT": "CURRENTINPUT1",)"},
      {4, R"("VOLTAGEINPUT": "VOLTAGEINPUT1")"},
      {2, R"(},)"},
      {2, R"("TRACES":)"},
      {2, R"([)"},
      {4, R"({)"},
      {6, R"("CONDITION":)"},
      {6, R"({)"},
      {8, R"("FLAGS": 0,)"},
      {8, R"("VOLTAGECHANNEL": 0,)"},
      {8, R"("VOLTAGERANGES": [3],)"},
      {8, R"("CURRENTCHANNEL": 0,)"},
      {8, R"("CURRENTRANGES": [0.0099999998 ,9.9999997e-05],)"},
      {8, R"("OUTPUTCHANNEL": 0,)"},
      {8, R"("EXTVOLTAGEGAIN": 1,)"},
      {8, R"("EXTCURRENTGAIN": 1,)"},
      {8, R"("VOLTAGEOFFSET": 0,)"},
      {8, R"("CURRENTOFFSET": 0,)"},
      {8, R"("SHORTRL": [0, 0],)"},
      {8, R"("OPENRC": [1e+18, 0],)"},
      {8, R"("LOADRC": [100, 0],)"},
      {8, R"("SHORT2TRL": [0, 0],)"},
      {8, R"("OPEN2TRC": [1e+18, 0],)"},
      {8, R"("LOAD2TRC": [100, 0])"},
      {6, R"(},)"},
      {6, R"("TRACE":)"},
      {6, R"({)"},
      {8, R"("FREQUENCY": [1000 ,10000],)"},
      {8, R"("OPEN": [[1.2345678e+09, -25000000] ,[1.2e+08, -2500000]],)"},
      {8, R"("SHORT": [[0.05, 0.001] ,[0.0512, 0.01]])"},
      {6, R"(})"},
      {4, R"(})"},
      {2, R"(])"},
      {0, R"(})"},
  };
  std::string out;
  // Every line ends in a newline, the closing brace included, so the text compares equal only to a
  // document with a final newline.
  for (auto const& [indent, text] : lines) out += std::string(static_cast<size_t>(indent), ' ') + text + "\n";
  return out;
}

// Mode SOL, header fields and delays set, three traces of four points with every list measured, distinct
// values throughout (ranges, channels, flags, pairs, gains, offsets).
inline CalibTraces fullSet() {
  CalibTraces set;
  set.header.mode = ImpedanceCalibMode::sol;
  set.header.device = "dev7000";
  set.header.time = "2026/12/15 22:00:00";
  set.header.comment = "bench, 3 ranges";
  set.header.preamp = "none";
  set.header.lastInternalCalib = "2026/12/01";
  set.header.start = 1000;
  set.header.stop = 1e6;
  set.header.points = 4;
  set.header.compDelay = {1.5e-9, 2.25e-9};
  // Has to come before the next line, which overwrites entry 2 of the list this call fills.
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  set.header.freqLimit4T[2] = {2e-5, 1500};
  for (int t = 0; t < 3; ++t) {
    CalibTraces::CalibTrace trace("", 4);
    // k is 1, 2, 3 for the three traces and scales many of the values below, so data that end up
    // in the wrong trace show in a comparison.
    double const k = t + 1;
    trace.flags = t == 0 ? 0u : 0x21u;
    trace.voltageChannel = 0;
    trace.currentChannel = 0;
    trace.outputChannel = 1;
    trace.voltageRanges = {3.0f};
    // The first range falls by a decade per trace (0.01, 0.001, 0.0001), computed in double and
    // narrowed once; the second is the same in all three.
    trace.currentRanges = {static_cast<float>(0.01 / std::pow(10.0, t)), 0.5f};
    trace.extVoltageGain = 1.0f;
    trace.extCurrentGain = static_cast<float>(0.25 * k);
    trace.voltageOffset = 0.001 * k;
    trace.currentOffset = -0.002 * k;
    trace.shortRL = {0.0, 0.0};
    trace.openRC = {1e18, 0.0};
    trace.loadRC = {1000.0 * k, 1e-12 * k};
    // All three 2-terminal pairs are given. The reader replaces the whole group by the 4-terminal
    // pairs when one is absent, so dropping one here would change what reads back.
    trace.short2TRL = {0.5, 0.0};
    trace.open2TRC = {1e17, 2e-15};
    trace.load2TRC = {1000.0 * k, 3e-12};
    for (int p = 0; p < 4; ++p) {
      // Gives 1000, 10000, 100000 and 1000000, in line with the start, stop and point count set in
      // the header above.
      double const f = 1000.0 * std::pow(10.0, p);
      trace.frequency[p] = f;
      trace.shortData[p] = {0.01 * k + p, 1e-3 * p};
      // Each list follows its own formula in p and k, so swapped lists are noticed. For the third
      // trace's last point, k = 3 and p = 3 give {2.5e8, -3e7}.
      trace.openData[p] = {1e9 / (p + 1), -1e7 * k};
      trace.loadData[p] = {1000.0 * k + p, -2.0 * p};
      trace.commonModeData[p] = {0.5 + p, -0.25 * k};
      trace.short2PtData[p] = {0.02 * k, 2e-3 * p};
      trace.load2PtData[p] = {1001.0 * k, -3.0 * p};
    }
    set.traces.push_back(trace);
  }
  return set;
}

}  // namespace tolva::testing
