#include "device/device_models.h"

#include <array>

#include "device/features_code.h"

namespace tolva::detail {

namespace {

using sfc::JvOption;
using sfc::Kx4Option;
using sfc::RhvOption;
using sfc::TqawgOption;
using sfc::VtrOption;
using O = DeviceOption;

template <class Option, std::size_t N>
DeviceTypeImpl makeModel(DeviceTypeCode code, DeviceFamily family,
                                         const std::array<OptionCodePair<Option>, N>& knownOptions,
                                         unsigned long featuresCode, std::initializer_list<DeviceOption> always = {}) {
  auto options = initializeSfcOptions(knownOptions, family, featuresCode);
  for (auto option : always) {
    options.insert(option);
  }
  return DeviceTypeImpl(code, family, std::move(options));
}

// Rows shared by several models of a family.
template <class Option>
constexpr OptionCodePair<Option> row(Option code, DeviceOption option) {
  return {code, option};
}

constexpr std::array kx4liOptions{
    row(Kx4Option::JV, O::JV),   row(Kx4Option::PLL, O::PLL), row(Kx4Option::MOD, O::MOD), row(Kx4Option::RT, O::RT),
    row(Kx4Option::UHS, O::UHS), row(Kx4Option::PID, O::PID), row(Kx4Option::WEB, O::WEB),
};
constexpr std::array kx4isOptions{
    row(Kx4Option::JV, O::JV),   row(Kx4Option::MOD, O::MOD), row(Kx4Option::RT, O::RT),
    row(Kx4Option::UHS, O::UHS), row(Kx4Option::PID, O::PID), row(Kx4Option::WEB, O::WEB),
};
constexpr std::array jvliOptions{
    row(JvOption::MD, O::MD),   row(JvOption::PID, O::PID), row(JvOption::MOD, O::MOD), row(JvOption::FF, O::FF),
    row(JvOption::DIG, O::DIG), row(JvOption::F5M, O::F5M), row(JvOption::IA, O::IA),   row(JvOption::NOUI, O::NOUI),
};
constexpr std::array jviaOptions{
    row(JvOption::MD, O::MD),   row(JvOption::PID, O::PID), row(JvOption::MOD, O::MOD), row(JvOption::FF, O::FF),
    row(JvOption::DIG, O::DIG), row(JvOption::F5M, O::F5M), row(JvOption::NOUI, O::NOUI),
};
constexpr std::array vtrliOptions{
    row(VtrOption::JV, O::JV),   row(VtrOption::PID, O::PID), row(VtrOption::MOD, O::MOD), row(VtrOption::QA, O::QA),
    row(VtrOption::FF, O::FF),   row(VtrOption::AWG, O::AWG), row(VtrOption::DIG, O::DIG), row(VtrOption::RUB, O::RUB),
    row(VtrOption::BOX, O::BOX), row(VtrOption::CNT, O::CNT),
};
constexpr std::array vtrawgOptions{
    row(VtrOption::JV, O::JV),   row(VtrOption::QA, O::QA),   row(VtrOption::FF, O::FF),   row(VtrOption::DIG, O::DIG),
    row(VtrOption::RUB, O::RUB), row(VtrOption::BOX, O::BOX), row(VtrOption::CNT, O::CNT),
};
constexpr std::array vtrqaOptions{
    row(VtrOption::QA, O::QA),   row(VtrOption::FF, O::FF), row(VtrOption::DIG, O::DIG),
    row(VtrOption::QE, O::QE),   row(VtrOption::RUB, O::RUB),
};
constexpr std::array vtriaOptions{
    row(VtrOption::JV, O::JV),   row(VtrOption::PID, O::PID), row(VtrOption::MOD, O::MOD),   row(VtrOption::QA, O::QA),
    row(VtrOption::FF, O::FF),   row(VtrOption::AWG, O::AWG), row(VtrOption::DIG, O::DIG),   row(VtrOption::E10G, O::E10G),
    row(VtrOption::QE, O::QE),   row(VtrOption::RUB, O::RUB), row(VtrOption::BOX, O::BOX),   row(VtrOption::CNT, O::CNT),
};
constexpr std::array tqawgOptions{
    row(TqawgOption::JV, O::JV),   row(TqawgOption::FF, O::FF), row(TqawgOption::ME, O::ME),
    row(TqawgOption::SKW, O::SKW), row(TqawgOption::PC, O::PC), row(TqawgOption::CNT, O::CNT),
};
constexpr std::array rhvBaseOptions{row(RhvOption::FF, O::FF)};
constexpr std::array rhvqa2Options{
    row(RhvOption::FF, O::FF), row(RhvOption::W16, O::W16), row(RhvOption::PLUS, O::PLUS), row(RhvOption::LRT, O::LRT),
};
constexpr std::array rhvqa4Options{
    row(RhvOption::FF, O::FF), row(RhvOption::PLUS, O::PLUS), row(RhvOption::LRT, O::LRT),
};
constexpr std::array rhvsgOptions{
    row(RhvOption::FF, O::FF), row(RhvOption::RTR, O::RTR), row(RhvOption::PLUS, O::PLUS),
};
constexpr std::array rhvqcOptions{
    row(RhvOption::QC2CH, O::QC2CH), row(RhvOption::QC4CH, O::QC4CH), row(RhvOption::FF, O::FF),
    row(RhvOption::QC6CH, O::QC6CH), row(RhvOption::W16, O::W16),     row(RhvOption::RTR, O::RTR),
    row(RhvOption::PLUS, O::PLUS),   row(RhvOption::LRT, O::LRT),
};
constexpr std::array rhvliOptions{
    row(RhvOption::JV, O::JV), row(RhvOption::PID, O::PID), row(RhvOption::MOD, O::MOD), row(RhvOption::FF, O::FF),
};

}  // namespace

Kx4::Kx4() : DeviceTypeImpl(DeviceTypeCode::KX4, DeviceFamily::KX4) {}
Kx4li::Kx4li(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::KX4LI, DeviceFamily::KX4, kx4liOptions, c)) {}
Kx4is::Kx4is(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::KX4IS, DeviceFamily::KX4, kx4isOptions, c)) {}

Jv::Jv() : DeviceTypeImpl(DeviceTypeCode::JV, DeviceFamily::JV) {}
Jvli::Jvli(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::JVLI, DeviceFamily::JV, jvliOptions, c)) {}
Jvia::Jvia(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::JVIA, DeviceFamily::JV, jviaOptions, c, {DeviceOption::IA})) {}

Vtr::Vtr() : DeviceTypeImpl(DeviceTypeCode::VTR, DeviceFamily::VTR) {}
Vtrli::Vtrli(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::VTRLI, DeviceFamily::VTR, vtrliOptions, c)) {}
Vtrawg::Vtrawg(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::VTRAWG, DeviceFamily::VTR, vtrawgOptions, c, {DeviceOption::AWG})) {}
Vtrqa::Vtrqa(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::VTRQA, DeviceFamily::VTR, vtrqaOptions, c, {DeviceOption::AWG})) {}
Vtria::Vtria(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::VTRIA, DeviceFamily::VTR, vtriaOptions, c, {DeviceOption::IA})) {}

Tqawg::Tqawg() : DeviceTypeImpl(DeviceTypeCode::TQAWG, DeviceFamily::TQAWG) {}
Tqawg4::Tqawg4(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::TQAWG4, DeviceFamily::TQAWG, tqawgOptions, c)) {}
Tqawg8::Tqawg8(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::TQAWG8, DeviceFamily::TQAWG, tqawgOptions, c)) {}

Rhv::Rhv(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::RHV, DeviceFamily::RHV, rhvBaseOptions, c)) {}
Rhvqa2::Rhvqa2(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVQA2, DeviceFamily::RHV, rhvqa2Options, c)) {}
Rhvqa4::Rhvqa4(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVQA4, DeviceFamily::RHV, rhvqa4Options, c)) {}
Rhvsg4::Rhvsg4(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVSG4, DeviceFamily::RHV, rhvsgOptions, c)) {}
Rhvsg8::Rhvsg8(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVSG8, DeviceFamily::RHV, rhvsgOptions, c)) {}
Rhvqc::Rhvqc(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVQC, DeviceFamily::RHV, rhvqcOptions, c)) {}
Rhvli::Rhvli(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVLI, DeviceFamily::RHV, rhvliOptions, c)) {}

Rhvacc::Rhvacc(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVACC, DeviceFamily::RHVACC, rhvBaseOptions, c)) {}
Rhvppc2::Rhvppc2(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVPPC2, DeviceFamily::RHVACC, rhvBaseOptions, c)) {}
Rhvppc4::Rhvppc4(unsigned long c)
    : DeviceTypeImpl(makeModel(DeviceTypeCode::RHVPPC4, DeviceFamily::RHVACC, rhvBaseOptions, c)) {}

Wrn::Wrn(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::WRN, DeviceFamily::WRN, rhvBaseOptions, c)) {}
Wrnli::Wrnli(unsigned long c) : DeviceTypeImpl(makeModel(DeviceTypeCode::WRNLI, DeviceFamily::WRN, rhvliOptions, c)) {}

Bqtr::Bqtr() : DeviceTypeImpl(DeviceTypeCode::BQTR, DeviceFamily::BQTR) {}
Wobn::Wobn() : DeviceTypeImpl(DeviceTypeCode::WOBN, DeviceFamily::WOBN) {}
Simdv::Simdv() : DeviceTypeImpl(DeviceTypeCode::SIMDV, DeviceFamily::SIMDV, DeviceOptionSet({DeviceOption::FF}, DeviceFamily::SIMDV)) {}

}  // namespace tolva::detail
