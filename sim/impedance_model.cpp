#include "sim/impedance_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace tolva::sim {

namespace {

constexpr std::uint32_t kImpSetting = propRead | propWrite | propSetting;
constexpr std::uint32_t kImpReadOnly = propRead;
constexpr std::uint32_t kImpWriteOnly = propWrite;
constexpr double kImpTwoPi = 2.0 * std::numbers::pi;

// The frequency limits of the current ranges as a firmware ships them: (range in A, frequency in Hz).
constexpr std::array<std::pair<double, double>, 8> kImpLimits4T{
    {{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
constexpr std::array<std::pair<double, double>, 8> kImpLimits2T{
    {{0.01, 1e7}, {0.001, 1e6}, {1e-4, 5e4}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};

double impRealOf(std::optional<NodeSnapshot> const& node, double fallback) {
  if (!node) return fallback;
  if (auto const* d = std::get_if<double>(&node->value)) return *d;
  if (auto const* i = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*i);
  return fallback;
}
std::int64_t impIntOf(std::optional<NodeSnapshot> const& node, std::int64_t fallback) {
  if (!node) return fallback;
  if (auto const* i = std::get_if<std::int64_t>(&node->value)) return *i;
  if (auto const* d = std::get_if<double>(&node->value)) return std::isfinite(*d) ? static_cast<std::int64_t>(*d) : fallback;
  return fallback;
}
std::uint64_t impStampOf(std::optional<NodeSnapshot> const& node) { return node ? node->timestamp : 0; }

std::string impIndex(std::int64_t i) { return std::to_string(i); }

void addImpInt(NodeStore& store, std::string const& path, std::int64_t value, std::uint32_t props = kImpSetting) {
  store.add(NodeSpec{path, NodeType::int64, props, value});
}
void addImpReal(NodeStore& store, std::string const& path, double value, std::uint32_t props = kImpSetting) {
  store.add(NodeSpec{path, NodeType::real, props, value});
}

double parseImpNumber(std::string_view key, std::string const& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (std::exception const&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(value)) {
    throw std::invalid_argument("impedance load: " + std::string(key) + " is not a finite number: " + text);
  }
  return value;
}

}  // namespace

std::complex<double> loadImpedance(ImpedanceLoad const& load, double frequency) {
  double const omega = kImpTwoPi * frequency;
  double const r = load.resistance;
  double const c = load.capacitance;
  switch (load.kind) {
    case ImpedanceLoad::Kind::shortCircuit:
      return {r, 0.0};
    case ImpedanceLoad::Kind::open: {
      std::complex<double> const y(r > 0 ? 1.0 / r : 0.0, omega * c);
      if (y == std::complex<double>{}) return {std::numeric_limits<double>::infinity(), 0.0};
      return 1.0 / y;
    }
    case ImpedanceLoad::Kind::parallelRC:
      return r / std::complex<double>(1.0, omega * r * c);
    case ImpedanceLoad::Kind::seriesRC:
      if (!(c > 0) || omega == 0) return {r, c > 0 ? -std::numeric_limits<double>::infinity() : 0.0};
      return {r, -1.0 / (omega * c)};
  }
  return {};
}

ImpedanceLoad parseImpedanceLoad(std::string_view text) {
  auto const colon = text.find(':');
  auto const kind = text.substr(0, colon);
  ImpedanceLoad load;
  if (kind == "short") {
    load = ImpedanceLoad{ImpedanceLoad::Kind::shortCircuit, 0.0, 0.0};
  } else if (kind == "open") {
    load = ImpedanceLoad{ImpedanceLoad::Kind::open, 0.0, 0.0};
  } else if (kind == "rc") {
    load.kind = ImpedanceLoad::Kind::parallelRC;
  } else if (kind == "series") {
    load.kind = ImpedanceLoad::Kind::seriesRC;
  } else {
    throw std::invalid_argument("impedance load: unknown kind '" + std::string(kind) + "' (short, open, rc, series)");
  }
  auto rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  while (!rest.empty()) {
    auto const comma = rest.find(',');
    auto const item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto const equals = item.find('=');
    if (equals == std::string_view::npos) {
      throw std::invalid_argument("impedance load: option without a value: " + std::string(item));
    }
    auto const key = item.substr(0, equals);
    double const value = parseImpNumber(key, std::string(item.substr(equals + 1)));
    if (key == "r") {
      load.resistance = value;
    } else if (key == "c") {
      load.capacitance = value;
    } else if (key == "noise" && value >= 0) {
      load.noise = value;
    } else {
      throw std::invalid_argument("impedance load: unknown or out-of-range option: " + std::string(item));
    }
  }
  return load;
}

std::optional<ImpedanceUnit> impedanceUnitOf(DeviceTypeCode model) {
  if (model == DeviceTypeCode::JVIA) return ImpedanceUnit{ImpedanceLoad{}, 100.0, 0};
  if (model == DeviceTypeCode::KX4LI) return ImpedanceUnit{ImpedanceLoad{}, 50.0, 0};
  return std::nullopt;
}

void addImpedanceNodes(NodeStore& store, DeviceProfile& profile) {
  auto const root = "/" + profile.serial;
  bool const jv = profile.model == DeviceTypeCode::JVIA;
  auto const imp = root + "/imps/0";
  addImpInt(store, imp + "/enable", 0);
  addImpInt(store, imp + "/mode", 0);  // 0 four-terminal, 1 two-terminal
  addImpInt(store, imp + "/demod/oscselect", 0);
  addImpReal(store, imp + "/demod/rate", 100.0);
  addImpInt(store, imp + "/current/demodselect", 0);
  addImpInt(store, imp + "/voltage/demodselect", 2);
  for (char const* side : {"/current", "/voltage"}) {
    addImpInt(store, imp + side + "/inputselect", 0);
    addImpInt(store, imp + side + "/invert", 0);
  }
  addImpReal(store, imp + "/current/range", 1e-3);
  addImpReal(store, imp + "/voltage/range", 1.0);
  addImpInt(store, imp + "/auto/inputrange", 1);
  addImpInt(store, imp + "/auto/bw", 1);
  addImpInt(store, imp + "/auto/output", 0);
  addImpInt(store, imp + "/auto/suppress", 0);
  addImpInt(store, imp + "/oneperiod/enable", 0);
  addImpInt(store, imp + "/output/select", 0);
  addImpInt(store, imp + "/output/demod", 0);
  addImpInt(store, imp + "/calib/user/enable", 0);
  addImpInt(store, imp + "/calib/internal/enable", 1);
  store.add(NodeSpec{imp + "/sample", NodeType::impedanceSample, propRead | propStream, {}});
  profile.streams.push_back(StreamDef{imp + "/sample", NodeType::impedanceSample, imp + "/enable",
                                      imp + "/demod/rate", Pace::rate, imp});

  // The input ranging the impedance unit drives.
  if (jv) {
    addImpReal(store, root + "/currins/0/range", 1e-3);
    addImpInt(store, root + "/currins/0/on", 1);
    addImpInt(store, root + "/currins/0/autorange", 0, kImpWriteOnly);
    addImpInt(store, root + "/currins/0/rangestep/trigger", 0, kImpWriteOnly);
  } else {
    addImpInt(store, root + "/zivira/0/tamp/0/currentgain", 1000);
    addImpInt(store, root + "/zivira/0/tamp/0/voltagegain", 1);
    addImpReal(store, root + "/zivira/0/tamp/0/offset", 0.0);
  }
  addImpInt(store, root + "/sigins/0/rangestep/trigger", 0, kImpWriteOnly);
  for (char const* input : {"/raw/sigins/0", "/raw/currins/0"}) {
    addImpReal(store, root + input + "/rangestep/invalidatetime", 0.0);
    addImpReal(store, root + input + "/rangestep/minacquisitiontime", 0.0);
  }
  addImpReal(store, root + "/raw/currins/0/rangestep/minrange", 1e-7);
  addImpInt(store, root + "/raw/impedance/minmaxreset", 0, kImpWriteOnly);
  addImpInt(store, root + "/raw/impedance/rangesteptrigger", 0, kImpWriteOnly);

  // The frequency limits of the current ranges; the compensation writes them through raw/impedance/calib.
  for (auto const& [terminals, table] : {std::pair{"freqlimit4T", &kImpLimits4T}, std::pair{"freqlimit2T", &kImpLimits2T}}) {
    for (std::size_t i = 0; i < table->size(); ++i) {
      auto const entry = "/" + std::string(terminals) + "/" + impIndex(static_cast<std::int64_t>(i));
      for (auto const& [leaf, value] : {std::pair{"/range", (*table)[i].first}, std::pair{"/freq", (*table)[i].second}}) {
        auto const active = root + "/system/impedance" + entry + leaf;
        auto const raw = root + "/raw/impedance/calib" + entry + leaf;
        addImpReal(store, active, value, kImpReadOnly);
        addImpReal(store, raw, value);
        store.onWrite(raw, [active](NodeStore& s, NodeSnapshot const& written) {
          // Gone when a test took the tables out: the raw node alone keeps the value.
          if (s.contains(active)) s.set(active, written.value);
        });
      }
    }
  }

  // Compensation data.
  addImpInt(store, root + "/system/impedance/filter", 0);
  addImpInt(store, root + "/system/impedance/application", 0);
  addImpReal(store, root + "/system/impedance/calib/cablelength", 1.0);
  auto const valid = root + "/system/impedance/calib/user/valid";
  addImpInt(store, valid, 0, kImpReadOnly);
  store.add(NodeSpec{root + "/system/impedance/calib/user/data", NodeType::vector, kImpReadOnly,
                     VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT8, {}}});
  addImpInt(store, root + "/system/impedance/calib/internal/store", 0, kImpWriteOnly);
  for (char const* kind : {"user", "internal"}) {
    auto const path = root + "/raw/impedance/calib/" + kind + "/binarydata";
    store.add(NodeSpec{path, NodeType::vector, propRead | propWrite, VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT8, {}}});
    if (std::string_view(kind) != "user") continue;
    store.onWrite(path, [valid](NodeStore& s, NodeSnapshot const& written) {
      // A vector sent in blocks runs the hooks at every block; it is kept once the last is in.
      if (std::holds_alternative<VectorValue>(written.value)) s.set(valid, std::int64_t{1});
    });
  }
  if (jv) {
    addImpReal(store, root + "/system/compdelay/delays/0", 0.0);
    addImpReal(store, root + "/system/compdelay/delays/1", 0.0);
    store.add(NodeSpec{root + "/system/boardrevisions/0", NodeType::string, kImpReadOnly, std::string("1.0")});
  }
}

void removeImpedanceFrequencyLimits(NodeStore& store, std::string const& root) {
  store.remove(root + "/system/impedance/freqlimit4T");
  store.remove(root + "/system/impedance/freqlimit2T");
}

void setImpedanceUserData(NodeStore& store, std::string const& root, std::vector<std::uint8_t> bytes) {
  store.set(root + "/system/impedance/calib/user/data", VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT8, std::move(bytes)});
}

ImpedanceDrive readImpedanceDrive(NodeStore const& store, ImpedanceUnit const& unit, std::string const& root) {
  auto const imp = root + "/imps/0";
  auto const oscSelect = store.find(imp + "/demod/oscselect");
  auto const output = store.find(imp + "/output/select");
  auto const outputDemod = store.find(imp + "/output/demod");
  auto const osc = store.find(root + "/oscs/" + impIndex(impIntOf(oscSelect, 0)) + "/freq");
  auto const amplitude =
      store.find(root + "/sigouts/" + impIndex(impIntOf(output, 0)) + "/amplitudes/" + impIndex(impIntOf(outputDemod, 0)));
  ImpedanceDrive drive;
  drive.frequency = impRealOf(osc, 0.0);
  drive.amplitude = impRealOf(amplitude, 0.0);
  drive.impedance = loadImpedance(unit.load, drive.frequency);
  if (std::isinf(drive.impedance.real()) || std::isinf(drive.impedance.imag())) {
    drive.voltage = drive.amplitude;
    drive.current = 0.0;
  } else {
    auto const loop = drive.impedance + unit.outputResistance;
    drive.current = drive.amplitude / loop;
    drive.voltage = drive.current * drive.impedance;
  }
  drive.changedTick = std::max({impStampOf(oscSelect), impStampOf(output), impStampOf(outputDemod), impStampOf(osc),
                                impStampOf(amplitude), unit.loadChangedTick});
  return drive;
}

namespace {

ResponseInput impThroughFilter(NodeStore const& store, std::string const& demodBase, std::complex<double> value,
                            ImpedanceDrive const& drive) {
  ResponseInput input;
  input.value = value;
  input.frequency = drive.frequency;
  input.changedTick = drive.changedTick;
  input.timeConstant = impRealOf(store.find(demodBase + "/timeconstant"), 0.0);
  input.order = static_cast<int>(std::clamp<std::int64_t>(impIntOf(store.find(demodBase + "/order"), 1), 1, 8));
  return input;
}

}  // namespace

ResponseInput impedanceSampleInput(NodeStore const& store, ImpedanceDrive const& drive, std::string const& root) {
  auto const current = impIntOf(store.find(root + "/imps/0/current/demodselect"), 0);
  return impThroughFilter(store, root + "/demods/" + impIndex(current), drive.impedance, drive);
}

std::optional<ResponseInput> impedanceDemodInput(NodeStore const& store, ImpedanceUnit const& unit,
                                                 std::string const& root, std::string const& demodBase) {
  if (impIntOf(store.find(root + "/imps/0/enable"), 0) == 0) return std::nullopt;
  auto const current = impIntOf(store.find(root + "/imps/0/current/demodselect"), -1);
  auto const voltage = impIntOf(store.find(root + "/imps/0/voltage/demodselect"), -1);
  bool const isCurrent = demodBase == root + "/demods/" + impIndex(current);
  if (!isCurrent && demodBase != root + "/demods/" + impIndex(voltage)) return std::nullopt;
  auto const drive = readImpedanceDrive(store, unit, root);
  return impThroughFilter(store, demodBase, isCurrent ? drive.current : drive.voltage, drive);
}

ImpedanceSampler::ImpedanceSampler(NodeStore const& store, ImpedanceUnit const& unit, std::string const& root,
                                   ResponseState& state, std::uint64_t from, double clockbase)
    : drive_(readImpedanceDrive(store, unit, root)),
      input_(impedanceSampleInput(store, drive_, root)),
      finite_(std::isfinite(input_.value.real()) && std::isfinite(input_.value.imag())),
      noise_(unit.load.noise),
      clockbase_(clockbase),
      state_(state) {
  if (finite_) state_.follow(input_, from, clockbase_);
}

QXImpedanceSample ImpedanceSampler::sampleAt(std::uint64_t tick) const {
  auto const z = finite_ ? state_.sampleAt(tick, clockbase_, noise_) : input_.value;
  return QXImpedanceSample{tick, z.real(), z.imag(), drive_.frequency, std::arg(z), 0, 0, std::abs(drive_.current),
                           std::abs(drive_.voltage), drive_.amplitude, 0.0};
}

}  // namespace tolva::sim
