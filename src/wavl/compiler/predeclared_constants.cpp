// The constants a program may use without declaring them.

#include <array>
#include <cmath>
#include <string>

#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/static_resources.h"

namespace tolva {
namespace {

// Sample-rate steps: the rate named is the base rate divided by 2^n.
constexpr std::array<char const*, 14> ratesAlvek{
    "AWG_RATE_1800MHZ", "AWG_RATE_900MHZ", "AWG_RATE_450MHZ", "AWG_RATE_225MHZ", "AWG_RATE_112MHZ",
    "AWG_RATE_56MHZ",   "AWG_RATE_28MHZ",  "AWG_RATE_14MHZ",  "AWG_RATE_7MHZ",   "AWG_RATE_3P5MHZ",
    "AWG_RATE_1P8MHZ",  "AWG_RATE_880KHZ", "AWG_RATE_440KHZ", "AWG_RATE_220KHZ"};
constexpr std::array<char const*, 14> ratesBrenik{
    "AWG_RATE_2400MHZ", "AWG_RATE_1200MHZ", "AWG_RATE_600MHZ",   "AWG_RATE_300MHZ", "AWG_RATE_150MHZ",
    "AWG_RATE_75MHZ",   "AWG_RATE_37P5MHZ", "AWG_RATE_18P75MHZ", "AWG_RATE_9P4MHZ", "AWG_RATE_4P5MHZ",
    "AWG_RATE_2P34MHZ", "AWG_RATE_1P2MHZ",  "AWG_RATE_586KHZ",   "AWG_RATE_293KHZ"};
constexpr std::array<char const*, 14> ratesCeldra{
    "AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ",  "AWG_RATE_500MHZ",  "AWG_RATE_250MHZ",  "AWG_RATE_125MHZ",
    "AWG_RATE_62P5MHZ", "AWG_RATE_31P25MHZ", "AWG_RATE_15P63MHZ", "AWG_RATE_7P81MHZ", "AWG_RATE_3P9MHZ",
    "AWG_RATE_1P95MHZ", "AWG_RATE_976KHZ",   "AWG_RATE_488KHZ",  "AWG_RATE_244KHZ"};

// Trigger names by index; empty where an index has no bit-mask constant.
constexpr std::array<char const*, 32> triggerNames{
    "AWG_ANA_TRIGGER1",      "AWG_ANA_TRIGGER2",      "AWG_DIG_TRIGGER1",      "AWG_DIG_TRIGGER2",
    "AWG_DEMOD_TRIGGER1",    "AWG_DEMOD_TRIGGER2",    "AWG_DEMOD_TRIGGER3",    "AWG_DEMOD_TRIGGER4",
    "AWG_DEMOD_TRIGGER5",    "AWG_DEMOD_TRIGGER6",    "AWG_DEMOD_TRIGGER7",    "AWG_DEMOD_TRIGGER8",
    "AWG_DEMODRATEMAX_TRIGGER1", "AWG_DEMODRATE_TRIGGER1", "AWG_DEMODRATE_TRIGGER2", "AWG_DEMODRATE_TRIGGER3",
    "AWG_DEMODRATE_TRIGGER4", "AWG_DEMODRATE_TRIGGER5", "AWG_DEMODRATE_TRIGGER6", "AWG_DEMODRATE_TRIGGER7",
    "AWG_DEMODRATE_TRIGGER8", "AWG_MDS_RE_TRIGGER",   "AWG_MDS_FE_TRIGGER",    "AWG_MDS_LVL1_TRIGGER",
    "AWG_MDS_LVL0_TRIGGER",  "AWG_XBUS_TRIGGER",      "AWG_CNT_TRIGGER0",      "AWG_CNT_TRIGGER1",
    "AWG_MAP_TRIGGER",       "AWG_WAIT_TRIGGER",      "AWG_TS_TRIGGER",        "AWG_TIME_TRIGGER"};

bool hasBitMask(std::size_t index) { return index != 25 && index != 26 && index != 27; }

}  // namespace

void StaticResources::init(AWGCompilerConfig const& config, DeviceConstants const& constants) {
  auto const type = config.deviceType;
  auto add = [this](std::string const& constName, double value) { addConst(constName, value, VarSubType::none); };

  // 1. Sample-rate steps.
  std::array<char const*, 14> const* rates = nullptr;
  switch (type) {
    case AwgDeviceTypeAlvek:
    case AwgDeviceTypeDorvel:
      rates = &ratesAlvek;
      break;
    case AwgDeviceTypeBrenik:
      rates = &ratesBrenik;
      break;
    case AwgDeviceTypeCeldraQa:
    case AwgDeviceTypeCeldraSg:
    case AwgDeviceTypeCeldraQcSg:
      rates = &ratesCeldra;
      break;
    case AwgDeviceTypeNone:
      break;
  }
  if (rates != nullptr) {
    for (std::size_t n = 0; n < rates->size(); ++n) {
      add((*rates)[n], static_cast<double>(n));
    }
  }
  if (type == AwgDeviceTypeAlvek || type == AwgDeviceTypeDorvel) {
    add(constAwgMonitorTrigger, 32);
    add(constAwgIntegrationTrigger, 16);
    add(constAwgIntegrationArm, 0x3FF0000);
  }

  // 2. Quantum-analyzer masks.
  auto addMasks = [&](std::string const& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      add(prefix + std::to_string(i), std::ldexp(1.0, i));
    }
    add(prefix + "ALL", std::ldexp(1.0, count) - 1);
    add(prefix + "NONE", 0);
  };
  if (type == AwgDeviceTypeDorvel) {
    addMasks("QA_INT_", 10);
    add("XBUS_DATA_RAW", 0);
  } else if (type == AwgDeviceTypeCeldraQa) {
    addMasks("QA_INT_", 16);
    addMasks("QA_GEN_", 16);
    add("XBUS_DATA_RAW", 0);
  }

  // 3. Feedback data sources.
  if (type == AwgDeviceTypeBrenik || type == AwgDeviceTypeCeldraSg || type == AwgDeviceTypeCeldraQcSg) {
    double const base = std::ldexp(1.0, constants.feedbackSourceShift);
    add("XBUS_DATA_RAW", base);
    add("XBUS_DATA_BQTR_REGISTER", base + 1);
    add("XBUS_DATA_BQTR_DECODER", base + 2);
    if (type == AwgDeviceTypeCeldraQcSg) {
      add("QA_DATA_RAW", base + 3);
      add("QA_DATA_PROCESSED", base + 4);
    }
  }

  // 4. The sample rate; this target has no default rate of its own to offer.
  if (!std::isnan(config.sampleRate)) {
    add(constDeviceSampleRate, config.sampleRate);
  } else if (type != AwgDeviceTypeBrenik) {
    add(constDeviceSampleRate, constants.sampleRate);
  }

  // 5. Trigger indices.
  for (std::size_t i = 0; i < triggerNames.size(); ++i) {
    add(std::string(triggerNames[i]) + "_INDEX", static_cast<double>(i));
  }

  // 6. Trigger channel masks.
  for (int k = 1; k <= 8; ++k) {
    add("AWG_TRIGGER" + std::to_string(k), std::ldexp(1.0, k - 1));
  }

  // 7. Trigger bit masks; bit 31 reads as a signed 32-bit word.
  for (std::size_t i = 0; i < triggerNames.size(); ++i) {
    if (hasBitMask(i)) {
      add(triggerNames[i], i == 31 ? -2147483648.0 : std::ldexp(1.0, static_cast<int>(i)));
    }
  }

  // 8. Channels and markers.
  if (type != AwgDeviceTypeCeldraQa) {
    add("AWG_CHAN1", 1);
    add("AWG_CHAN2", 2);
    add("AWG_MARKER1", 1);
    add("AWG_MARKER2", 2);
  }

  // 9. Output masks.
  add("AWG_SUPPRESS_CHAN1_SIGOUT1", 1);
  add("AWG_SUPPRESS_CHAN1_SIGOUT2", 2);
  add("AWG_SUPPRESS_CHAN2_SIGOUT1", 4);
  add("AWG_SUPPRESS_CHAN2_SIGOUT2", 8);
  add("AWG_ENABLE_CHAN1_SIGOUT1", 1);
  add("AWG_ENABLE_CHAN1_SIGOUT2", 2);
  add("AWG_ENABLE_CHAN2_SIGOUT1", 4);
  add("AWG_ENABLE_CHAN2_SIGOUT2", 8);

  // 10. Oscillator phase and user registers.
  if (type != AwgDeviceTypeCeldraQa) {
    add("AWG_OSC_PHASE_START", 1);
    add("AWG_OSC_PHASE_MIDDLE", 0);
    add("AWG_USERREG_SWEEP_COUNT0", 35);
    add("AWG_USERREG_SWEEP_COUNT1", 36);
  }

  // 11. Mathematical constants.
  add("M_E", 2.718281828459045);
  add("M_LOG2E", 1.4426950408889634);
  add("M_LOG10E", 0.4342944819032518);
  add("M_LN2", 0.6931471805599453);
  add("M_LN10", 2.302585092994046);
  add("M_PI", 3.141592653589793);
  add("M_PI_2", 1.5707963267948966);
  add("M_PI_4", 0.7853981633974483);
  add("M_1_PI", 0.3183098861837907);
  add("M_2_PI", 0.6366197723675814);
  add("M_2_SQRTPI", 1.1283791670955126);
  add("M_SQRT2", 1.4142135623730951);
  add("M_SQRT1_2", 0.7071067811865476);

  // 12. Truth values; "false" is always the last constant declared.
  addConst("true", 1, VarSubType::bool_);
  addConst("false", 0, VarSubType::bool_);
}

}  // namespace tolva
