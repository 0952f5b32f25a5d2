/*
 * Turns a device named on the command line into a populated branch of the node store.
 * parseDeviceSpec checks the text and yields a DeviceSpec; addDevice looks its model up in a fixed
 * table of traits and adds nodes, initial values and write hooks under "/" plus the serial.
 * Streaming leaves added through TreeBuilder::stream are also listed, with their enable and pace
 * paths, in the DeviceProfile that addDevice returns, so that profile refers to nodes of the same
 * store. kernelWireOf and binmsgSendsDemodRecords settle from the spec how demodulator data goes
 * out. addServerNodes fills the server's own branch, "/qx", from a device list that its caller
 * supplies.
 */
#include "sim/device_profiles.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "device/device_family.h"
#include "device/device_serial.h"
#include "sim/awg_cores.h"
#include "sim/impedance_model.h"
#include "sim/kernel/demod_records.h"
#include "sim/mds_nodes.h"

namespace tolva::sim {

namespace {

constexpr std::uint32_t setting = propRead | propWrite | propSetting;
constexpr std::uint32_t readOnly = propRead;
constexpr std::uint32_t streaming = propRead | propStream;

// What differs between the models; the tree is built from it.
struct ModelTraits {
  // Ticks per second. It must not be 0, even in a profile that leaves its other numbers at 0,
  // because addDevice publishes 1 / clockbase as the timebase.
  double clockbase;
  std::string options;
  int demods;
  // At least 1 wherever demods is above 0: addDevice assigns oscillators to demodulators with d %
  // oscs.
  int oscs;
  int sigins;
  int sigouts;
  // Used only as a yes or no: any value above 0 adds the single block auxins/0.
  int auxins;  // channels, streamed together
  int auxouts;
  int counters;
  int awgs;
  bool scope;
  bool impedance;
  bool triggerStream;
  bool echo;
  bool slaveRevision;
  // 0 in the profiles without demodulators, where defaultDemodRate is not called.
  double maxDemodRate;
  double maxFreq;
  // Must not exceed maxTimeConstant, since both go to std::clamp, whose result is undefined for
  // reversed bounds.
  double minTimeConstant;
  double maxTimeConstant;
};

// Returns null for a model without a profile, which parseDeviceSpec and addDevice both turn into
// an exception. The profiles are function statics, so the pointer stays valid until the program
// ends. They are filled by position: the counts are neighbouring ints and the features
// neighbouring bools, so two swapped values still compile and quietly build a different tree. A
// new model needs its profile, a case in the switch and its name in the message of
// parseDeviceSpec.
ModelTraits const* traitsOf(DeviceTypeCode model) {
  static const ModelTraits vtrli{1.8e9, "MD\nPID\nDIG", 8, 4, 2, 2, 2, 4, 4, 0, true, false, true, false, false,
                                 14.06e6, 600e6, 1.0e-7, 4.8e3};
  static const ModelTraits jvia{60e6, "IA\nMD", 4, 2, 1, 1, 2, 4, 0, 0, true, true, false, false, false,
                                1.6e6, 5e6, 1.0e-6, 500.0};
  static const ModelTraits tqawg8{1.8e9, "ME\nCNT", 0, 16, 0, 8, 0, 0, 4, 4, false, false, true, false, true,
                                  0.0, 1e9, 1.0e-7, 4.8e3};
  static const ModelTraits tqawg4{1.8e9, "CNT", 0, 8, 0, 4, 0, 0, 4, 2, false, false, true, false, true,
                                  0.0, 1e9, 1.0e-7, 4.8e3};
  static const ModelTraits vtrqa{1.8e9, "QA\nAWG", 0, 2, 2, 2, 0, 0, 0, 1, false, false, false, false, false,
                                 0.0, 600e6, 1.0e-7, 4.8e3};
  static const ModelTraits rhvqc{2.0e9, "", 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false, false,
                                 0.0, 8e9, 1.0e-7, 4.8e3};
  static const ModelTraits kx4li{210e6, "PLL\nMOD", 6, 2, 2, 2, 2, 4, 0, 0, true, true, false, true, false,
                                 460e3, 50e6, 1.0e-6, 500.0};
  // The RF lock-ins reach up to 8.5 GHz through synthesizers; the BQTR family has no demodulators.
  static const ModelTraits rhvli{2.0e9, "FF", 4, 4, 2, 2, 0, 0, 0, 0, false, false, false, false, false,
                                 5.0e6, 8.5e9, 1.0e-7, 4.8e3};
  static const ModelTraits wrnli{2.0e9, "FF", 4, 4, 2, 2, 0, 0, 0, 0, false, false, false, false, false,
                                 5.0e6, 8.5e9, 1.0e-7, 4.8e3};
  static const ModelTraits bqtr{1.0e9, "", 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false, false,
                                0.0, 0.0, 0.0, 0.0};
  switch (model) {
    case DeviceTypeCode::VTRLI: return &vtrli;
    case DeviceTypeCode::RHVLI: return &rhvli;
    case DeviceTypeCode::WRNLI: return &wrnli;
    case DeviceTypeCode::BQTR: return &bqtr;
    case DeviceTypeCode::JVIA: return &jvia;
    case DeviceTypeCode::TQAWG8: return &tqawg8;
    case DeviceTypeCode::TQAWG4: return &tqawg4;
    case DeviceTypeCode::VTRQA: return &vtrqa;
    case DeviceTypeCode::RHVQC: return &rhvqc;
    case DeviceTypeCode::KX4LI: return &kx4li;
    default: return nullptr;
  }
}

// Adds nodes under one root, so that callers write paths such as "demods/0/rate" without the
// device. It keeps a reference to the store, which must outlive it; hooks that run later therefore
// capture finished path strings, not the builder.
class TreeBuilder {
 public:
  TreeBuilder(NodeStore& store, std::string device) : store_(store), root_("/" + std::move(device)) {}

  // Expects no leading slash in `relative`, as it puts one between the root and the rest:
  // "oscs/0/freq" becomes "/dev1234/oscs/0/freq".
  std::string path(std::string const& relative) const { return root_ + "/" + relative; }

  void add(std::string const& relative, NodeType type, std::uint32_t props, NodeValue initial = {}) {
    store_.add(NodeSpec{path(relative), type, props, std::move(initial)});
  }
  // Numbers default to settings, while text defaults to read-only; a measured or fixed number has
  // to pass readOnly itself.
  void integer(std::string const& relative, std::int64_t value, std::uint32_t props = setting) {
    add(relative, NodeType::int64, props, value);
  }
  void real(std::string const& relative, double value, std::uint32_t props = setting) {
    add(relative, NodeType::real, props, value);
  }
  void text(std::string const& relative, std::string value, std::uint32_t props = readOnly) {
    add(relative, NodeType::string, props, std::move(value));
  }
  // Adds the streaming leaf, without an initial value, and its entry in the profile. For branch
  // "demods/0", leaf "sample", enable "enable" and pace "rate", the entry holds
  // "/dev1234/demods/0/sample", the paths of the two control nodes beside it, and the base
  // "/dev1234/demods/0". The control nodes are not created here: the caller adds them under the
  // same names.
  void stream(DeviceProfile& profile, std::string const& branch, std::string const& leaf, NodeType type,
              std::string const& enable, std::string const& pace, Pace kind) {
    add(branch + "/" + leaf, type, streaming);
    // An empty enable name has to stay empty. Joined to the branch it would become a path ending
    // in a slash, and no longer mean a stream that runs whenever it is subscribed.
    profile.streams.push_back(StreamDef{path(branch + "/" + leaf), type, enable.empty() ? "" : path(branch + "/" + enable),
                                        path(branch + "/" + pace), kind, path(branch)});
  }

 private:
  NodeStore& store_;
  std::string root_;
};

std::string n(int index) { return std::to_string(index); }

// The PIDs of the lock-in family: their settings, selectors, limits and the
// error stream of the toy loop behind each (Instruments::setPidOptimum).
void addPidNodes(DeviceProfile& profile, TreeBuilder& tree) {
  for (int p = 0; p < 4; ++p) {
    auto const base = "pids/" + n(p);
    tree.real(base + "/p", 1.0);
    tree.real(base + "/i", 10.0);
    tree.real(base + "/d", 0.0);
    tree.real(base + "/dlimittimeconstant", 0.0);
    tree.real(base + "/rate", 14062500.0);
    tree.real(base + "/center", 0.0);
    tree.real(base + "/range", 1.0);
    tree.real(base + "/limitlower", -1.0);
    tree.real(base + "/limitupper", 1.0);
    tree.integer(base + "/input", 0);
    tree.integer(base + "/inputchannel", 0);
    tree.integer(base + "/output", 0);
    tree.integer(base + "/outputchannel", 0);
    tree.real(base + "/demod/timeconstant", 1e-4);
    tree.integer(base + "/demod/order", 4);
    tree.integer(base + "/demod/harmonic", 1);
    tree.real(base + "/stream/rate", 220000.0);
    // The leaf and its pace lie one level below the PID, while the base stays "pids/N". There is
    // no enable node, so a subscription alone starts the stream.
    tree.stream(profile, base, "stream/error", NodeType::pidErrorSample, "", "stream/rate", Pace::rate);
  }
}

// The PLLs of the older family.
void addPllNodes(TreeBuilder& tree) {
  for (int p = 0; p < 2; ++p) {
    auto const base = "plls/" + n(p);
    tree.real(base + "/p", 1.0);
    tree.real(base + "/i", 10.0);
    tree.real(base + "/d", 0.0);
    tree.integer(base + "/harmonic", 1);
    tree.integer(base + "/order", 4);
    tree.real(base + "/timeconstant", 1e-4);
    tree.integer(base + "/autopid", 0);
    tree.integer(base + "/autotimeconstant", 0);
  }
}

// The demodulator rate a device starts with: the one nearest 1717 Sa/s whose
// period is a whole number of sample periods at the maximum rate, so that
// the kernel streams it in records of many samples.
double defaultDemodRate(ModelTraits const& traits) {
  auto const ticks = demodTicksPerSample(traits.maxDemodRate, 1.0 / traits.clockbase);
  // No tick count to build on, and both divisions below would divide by 0.
  if (ticks == 0) return 1717.0;
  // The lower bound of 1 matters for a slow clock or a long sample period, where rounding could
  // give 0 and the return value would be infinite.
  double const decimation = std::max(1.0, std::round(traits.clockbase / (static_cast<double>(ticks) * 1717.0)));
  return traits.clockbase / (static_cast<double>(ticks) * decimation);
}

// The instrument takes the nearest filter it has: a time constant within its range, an order from 1 to 8.
// A write outside reads back clamped.
void clampDemodulatorFilter(NodeStore& store, TreeBuilder& tree, std::string const& base, ModelTraits const& traits) {
  auto const tcPath = tree.path(base + "/timeconstant");
  // The hook runs after this function has returned, so path and limits are captured by value.
  store.onWrite(tcPath, [tcPath, min = traits.minTimeConstant, max = traits.maxTimeConstant](
                            NodeStore& s, NodeSnapshot const& written) {
    auto const* value = std::get_if<double>(&written.value);
    // Sets the node only when the value is out of range. The clamped value lies within it, so the
    // hook would leave that one alone if it ran again.
    if (value && (*value < min || *value > max)) s.set(tcPath, std::clamp(*value, min, max));
  });
  auto const orderPath = tree.path(base + "/order");
  store.onWrite(orderPath, [orderPath](NodeStore& s, NodeSnapshot const& written) {
    auto const* value = std::get_if<std::int64_t>(&written.value);
    if (value && (*value < 1 || *value > 8)) s.set(orderPath, std::clamp<std::int64_t>(*value, 1, 8));
  });
}

// The synthesizers and signal paths through which the RF lock-ins reach frequencies above baseband.
void addRfPaths(TreeBuilder& tree, ModelTraits const& traits) {
  for (int s = 0; s < traits.sigins; ++s) {
    tree.real("synthesizers/" + n(s) + "/centerfreq", 1e9);
    tree.integer("sigins/" + n(s) + "/rfpath", 0);
  }
  for (int s = 0; s < traits.sigouts; ++s) tree.integer("sigouts/" + n(s) + "/rfpath", 0);
}

}  // namespace

// Splits at the first colon into serial and the rest, then at the next into model and options.
// "dev1234:RHVLI:binmsg:samples" gives the serial dev1234, the model RHVLI, and both options set.
// The options may come in either order, each kind at most once; an empty one, as after a trailing
// colon, is rejected.
DeviceSpec parseDeviceSpec(std::string_view text) {
  auto const colon = text.find(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("device: expected SERIAL:MODEL, got '" + std::string(text) + "'");
  }
  DeviceSpec spec;
  try {
    // Any failure of the serial's own parser is rethrown as std::invalid_argument, with a message
    // that quotes the offending text.
    spec.serial = DeviceSerial(std::string(text.substr(0, colon))).toStringLowerCase();
  } catch (std::exception const&) {
    throw std::invalid_argument("device: '" + std::string(text.substr(0, colon)) + "' is no device serial");
  }
  auto model = text.substr(colon + 1);
  auto const second = model.find(':');
  if (second != std::string_view::npos) {
    // Taken before `model` is shortened on the next statement, which cuts the options off.
    auto rest = model.substr(second + 1);
    model = model.substr(0, second);
    bool kernelNamed = false;
    while (true) {
      auto const end = rest.find(':');
      auto const option = rest.substr(0, end);
      // "binmsg" and "capnp" exclude each other and themselves, so one flag covers both. "samples"
      // needs no flag: the field it changes no longer holds `family` the second time.
      if ((option == "binmsg" || option == "capnp") && !kernelNamed) {
        spec.kernel = option == "binmsg" ? KernelWire::binmsg : KernelWire::capnp;
        kernelNamed = true;
      } else if (option == "samples" && spec.binmsgDemods == BinmsgDemods::family) {
        spec.binmsgDemods = BinmsgDemods::samples;
      } else {
        throw std::invalid_argument("device: expected SERIAL:MODEL[:binmsg|:capnp][:samples], got '" +
                                    std::string(text) + "'");
      }
      // Must come before the next cut: npos + 1 wraps to 0, so the last option would be read again
      // and rejected as a repetition.
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  spec.model = toDeviceTypeCode(std::string(model));
  // Rejects a model code that exists but has no traits, before any node is added for it.
  if (!traitsOf(spec.model)) {
    throw std::invalid_argument("device: no profile for the model '" + std::string(model) +
                                "' (VTRLI, JVIA, TQAWG4, TQAWG8, VTRQA, RHVQC, KX4LI, RHVLI, WRNLI, BQTR)");
  }
  return spec;
}

// Goes from the model code through its name to the family, and tests that against a mask, so a new
// model of these families needs no change here.
bool deliversDemodRecords(DeviceTypeCode model) {
  auto const family = toDeviceFamily(toString(model));
  return intersects(family, DeviceFamily::RHV | DeviceFamily::RHVACC | DeviceFamily::WRN);
}

// A protocol named in the spec wins over the family's choice, whatever the model.
KernelWire kernelWireOf(DeviceSpec const& spec) {
  if (spec.kernel != KernelWire::family) return spec.kernel;
  // Cap'n Proto values carry no demodulator samples one by one: the families
  // that stream them so are served by a kernel of binary messages.
  return deliversDemodRecords(spec.model) ? KernelWire::capnp : KernelWire::binmsg;
}

// Independent of the kernel protocol: "binmsg" on a record-delivering model still sends records,
// and only "samples" switches them to single samples.
bool binmsgSendsDemodRecords(DeviceSpec const& spec) {
  return spec.binmsgDemods == BinmsgDemods::family && deliversDemodRecords(spec.model);
}

// Builds the tree in one pass, with the counts and flags of the traits deciding which branches
// exist and a few model checks adding the rest. It throws before touching the store if the model
// has no profile, which matters for a spec that did not come from parseDeviceSpec.
DeviceProfile addDevice(NodeStore& store, DeviceSpec const& spec) {
  auto const* traits = traitsOf(spec.model);
  if (!traits) throw std::invalid_argument("device: no profile for the model '" + toString(spec.model) + "'");
  DeviceProfile profile;
  // Drops the leading character of the normalized path, because the serial is used bare in the
  // profile and TreeBuilder puts the slash back. This has to precede the root model and the
  // builder, which both take the serial from the profile.
  profile.serial = NodeStore::normalize(spec.serial).substr(1);
  profile.model = spec.model;
  profile.clockbase = traits->clockbase;
  store.setRootModel(profile.serial, toString(spec.model));
  TreeBuilder tree(store, profile.serial);

  for (int d = 0; d < traits->demods; ++d) {
    auto const base = "demods/" + n(d);
    tree.integer(base + "/adcselect", 0);
    // Only the first demodulator starts enabled.
    tree.integer(base + "/enable", d == 0 ? 1 : 0);
    // Must agree with the oscillator chosen by oscselect below and its frequency in the oscs loop.
    // With 4 oscillators, demodulator 5 uses oscillator 1, and both show 10e6 / 2 = 5 MHz.
    tree.real(base + "/freq", 10e6 / (1 + d % traits->oscs), readOnly);
    tree.integer(base + "/harmonic", 1);
    tree.integer(base + "/oscselect", d % traits->oscs);
    tree.integer(base + "/order", 4);
    tree.integer(base + "/phaseadjust", 0, propWrite);
    tree.real(base + "/phaseshift", 0.0);
    tree.real(base + "/rate", defaultDemodRate(*traits));
    tree.stream(profile, base, "sample", NodeType::demodSample, "enable", "rate", Pace::rate);
    tree.integer(base + "/sinc", 0);
    // The initial filter lies within the limits of every profile that has demodulators, so the
    // hooks added below have nothing to correct at the start.
    tree.real(base + "/timeconstant", 0.0081);
    tree.integer(base + "/trigger", 0);
    clampDemodulatorFilter(store, tree, base, *traits);
  }
  for (int o = 0; o < traits->oscs; ++o) tree.real("oscs/" + n(o) + "/freq", 10e6 / (1 + o));
  for (int s = 0; s < traits->sigins; ++s) {
    auto const base = "sigins/" + n(s);
    tree.integer(base + "/ac", 0);
    tree.integer(base + "/autorange", 0, propWrite);
    tree.integer(base + "/diff", 0);
    tree.integer(base + "/imp50", 0);
    tree.integer(base + "/on", 1);
    tree.real(base + "/range", 1.0);
    tree.real(base + "/scaling", 1.0);
  }
  for (int s = 0; s < traits->sigouts; ++s) {
    auto const base = "sigouts/" + n(s);
    tree.integer(base + "/on", 0);
    tree.real(base + "/range", 1.0);
    tree.real(base + "/offset", 0.0);
    tree.integer(base + "/add", 0);
    tree.integer(base + "/imp50", 0);
    // Each output gets one amplitude and one switch per demodulator; models without demodulators
    // get neither branch.
    for (int a = 0; a < traits->demods; ++a) {
      tree.real(base + "/amplitudes/" + n(a), 0.0);
      tree.integer(base + "/enables/" + n(a), 0);
    }
  }
  if (traits->scope) {
    tree.integer("scopes/0/channel", 1);
    for (int c = 0; c < 2; ++c) {
      tree.integer("scopes/0/channels/" + n(c) + "/inputselect", c);
      tree.integer("scopes/0/channels/" + n(c) + "/bwlimit", 1);
    }
    tree.integer("scopes/0/enable", 0);
    tree.integer("scopes/0/length", 4096);
    tree.integer("scopes/0/single", 0);
    tree.integer("scopes/0/time", 0);
    tree.integer("scopes/0/trigchannel", 0);
    tree.integer("scopes/0/trigenable", 1);
    tree.real("scopes/0/trigholdoff", 0.1);
    // Paced by the holdoff node, in seconds, rather than by a sample rate.
    tree.stream(profile, "scopes/0", "wave", NodeType::scopeWave, "enable", "trigholdoff", Pace::scope);
  }
  if (traits->auxins > 0) {
    // One aux-in block streams both channels in each sample.
    tree.integer("auxins/0/averaging", 0);
    tree.real("auxins/0/rate", 1000.0);
    tree.stream(profile, "auxins/0", "sample", NodeType::auxinSample, "", "rate", Pace::rate);
  }
  for (int a = 0; a < traits->auxouts; ++a) {
    auto const base = "auxouts/" + n(a);
    tree.real(base + "/offset", 0.0);
    tree.real(base + "/scale", 1.0);
    tree.integer(base + "/outputselect", -1);
    tree.integer(base + "/demodselect", 0);
    tree.real(base + "/value", 0.0, readOnly);
  }
  tree.integer("dios/0/drive", 0);
  tree.integer("dios/0/mode", 0);
  tree.integer("dios/0/output", 0);
  tree.real("dios/0/rate", 1000.0);
  // Added for every model, with no condition and no enable node, so even a device without
  // demodulators has a stream to subscribe to.
  tree.stream(profile, "dios/0", "input", NodeType::dioSample, "", "rate", Pace::rate);
  for (int c = 0; c < traits->counters; ++c) {
    auto const base = "cnts/" + n(c);
    tree.integer(base + "/enable", 0);
    tree.integer(base + "/mode", 1);
    tree.integer(base + "/inputselect", 0);
    tree.real(base + "/period", 0.1);
    // The pace node holds seconds here, not a rate: 0.1 means ten samples per second.
    tree.stream(profile, base, "sample", NodeType::counterSample, "enable", "period", Pace::period);
  }
  if (traits->triggerStream) {
    for (int t = 0; t < 2; ++t) tree.real("triggers/in/" + n(t) + "/level", 0.5);
    tree.integer("triggers/streams/0/enable", 0);
    tree.real("triggers/streams/0/rate", 100.0);
    tree.stream(profile, "triggers/streams/0", "sample", NodeType::triggerSample, "enable", "rate", Pace::rate);
  }
  if (traits->impedance) addImpedanceNodes(store, profile);
  for (int a = 0; a < traits->awgs; ++a) addAwgCoreNodes(store, AwgCoreSpec{tree.path("awgs/" + n(a)), spec.elfProgressHold});
  // This model has 0 in its awgs count, as its sequencer cores sit in channel branches instead of
  // "awgs/N".
  if (spec.model == DeviceTypeCode::RHVQC) {
    addAwgCoreNodes(store, AwgCoreSpec{tree.path("qachannels/0/generator"), spec.elfProgressHold});
    addAwgCoreNodes(store, AwgCoreSpec{tree.path("sgchannels/0/awg"), spec.elfProgressHold});
  }
  if (spec.model == DeviceTypeCode::TQAWG4 || spec.model == DeviceTypeCode::TQAWG8) {
    addAwgSystemNodes(store, "/" + profile.serial, spec.fifoPlay);
  }
  if (spec.model == DeviceTypeCode::RHVLI || spec.model == DeviceTypeCode::WRNLI) addRfPaths(tree, *traits);
  if (spec.model == DeviceTypeCode::TQAWG8) tree.real("raw/system/sampleclk", 2.4e9, readOnly);
  if (spec.model == DeviceTypeCode::TQAWG8) {
    for (int a = 0; a < traits->awgs; ++a) addAwgWaveformNodes(store, tree.path("awgs/" + n(a)));
  }
  if (spec.model == DeviceTypeCode::VTRLI) addPidNodes(profile, tree);
  if (spec.model == DeviceTypeCode::VTRQA) {
    // Result vectors a client may write; a written vector goes to the subscribers.
    for (int r = 0; r < 2; ++r) {
      // Starts as an empty vector that already carries the complex double element type.
      tree.add("qas/0/result/data/" + n(r) + "/wave", NodeType::vector, setting,
               VectorValue{QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, {}});
    }
  }
  if (spec.model == DeviceTypeCode::KX4LI) addPllNodes(tree);
  if (traits->echo) {
    tree.integer("status/echoread", 0, readOnly);
    tree.integer("status/echowrite", 0, propWrite);
    // The older family answers a written echo value on its read node.
    auto const readPath = tree.path("status/echoread");
    // Copies whatever was written, type included: after 7 is written to echowrite, echoread holds
    // 7. The write node itself cannot be read.
    store.onWrite(tree.path("status/echowrite"), [readPath](NodeStore& s, NodeSnapshot const& written) {
      s.set(readPath, written.value);
    });
  }

  tree.text("features/devtype", toString(spec.model));
  // Options given in the spec replace the model's list as a whole; the two are not merged.
  tree.text("features/options", spec.options.value_or(traits->options));
  tree.text("features/serial", profile.serial);
  tree.real("clockbase", traits->clockbase, readOnly);
  tree.real("system/properties/timebase", 1.0 / traits->clockbase, readOnly);
  tree.real("system/properties/freqscaling", 1.0, readOnly);
  tree.real("system/properties/maxdemodrate", traits->maxDemodRate, readOnly);
  tree.real("system/properties/minfreq", 0.0, readOnly);
  tree.real("system/properties/maxfreq", traits->maxFreq, readOnly);
  tree.integer("system/properties/negativefreq", 0, readOnly);
  tree.real("system/properties/mintimeconstant", traits->minTimeConstant, readOnly);
  tree.real("system/properties/maxtimeconstant", traits->maxTimeConstant, readOnly);
  tree.integer("system/fpgarevision", 999999, readOnly);
  // Settable, so that a test can play an instrument with an older firmware.
  if (traits->slaveRevision) tree.integer("system/slaverevision", 999999);
  tree.integer("system/fwrevision", 999999, readOnly);
  // Goes to the store directly, because TreeBuilder::add fills only the first four fields of a
  // NodeSpec and this node sets a fifth.
  store.add(NodeSpec{tree.path("cpus/0/program"), NodeType::int64, propRead | propWrite, std::int64_t{65535}, true});
  tree.integer("raw/stats/sync", 0, readOnly);
  addMdsDeviceNodes(store, "/" + profile.serial);
  return profile;
}

// Fills the "/qx" branch. Both device lists get the same comma-separated text, in the caller's
// order, and are fixed at this call: a device added later does not show up in them.
void addServerNodes(NodeStore& store, ServerNodes const& server) {
  store.setRootModel("qx", "");
  TreeBuilder tree(store, "qx");
  // Cuts two pairs of decimal digits out of the revision, above its last five. For 240512345 the
  // year is 24 and the month 2405 % 100 = 5, so about/version becomes 24 · 100 + 5 = 2405.
  auto const year = static_cast<std::int64_t>(server.revision / 10000000ull % 100);
  auto const month = static_cast<std::int64_t>(server.revision / 100000ull % 100);
  tree.integer("about/revision", static_cast<std::int64_t>(server.revision), readOnly);
  tree.integer("about/version", year * 100 + month, readOnly);
  tree.real("clockbase", server.clockbase, readOnly);
  std::string list;
  // The comma goes in front of every serial but the first, so two devices give "dev1,dev2" without
  // a trailing comma.
  for (auto const& device : server.devices) list += (list.empty() ? "" : ",") + device;
  tree.text("devices/connected", list);
  tree.text("devices/visible", list);
  tree.integer("config/port", 0, readOnly);
  tree.integer("debug/level", 4);
  addMdsGroupNodes(store);
  addMdsGroupLockNodes(store);
}

}  // namespace tolva::sim
