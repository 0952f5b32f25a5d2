/*
 * Turns a sweep's frequency grid into the lists of node writes that reach its points. For a
 * multiband oscillator node, the values are first split into band centre and offset, then passed
 * to a builder that remembers the path state; other nodes get the grid values written as they are.
 * A multiband point holds only what changes from the point before, plus its offset, so the lists
 * have to be applied in order from point 0.
 */
#include "modules/sweeper/grid_sequence.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/numeric.h"
#include "base/utils/regex.h"
#include "base/utils/typed_value.h"

namespace tolva::detail {

namespace {

struct SigoutsRfNodeTag {};
struct SiginsRfNodeTag {};

// Baseband: the signal runs through the baseband paths and no synthesizer is involved.
struct BbState {};
// RF: the signal runs through the RF paths and the synthesizer sets the band's centre.
struct RfState {};

// Builds the writes of a multiband grid point by point; lives for one call.
class MultibandSweeperGridBuilder {
 public:
  MultibandSweeperGridBuilder(std::vector<AbsoluteAndRelative> const& points, std::string const& gridNode)
      : points_(points) {
    RelativePath const node(gridNode);
    std::string const signalIndex = getIndex(node, "sigins");
    std::string const oscIndex = getIndex(node, "oscs");
    centerFrequency_ = CenterFrequencyPath::make(signalIndex);
    oscillatorFrequency_ = OscillatorFrequencyPath::make(oscIndex);
    outputRf_ = Sigouts(RfModePath::make(RfModePath::Output, signalIndex));
    inputRf_ = Sigins(RfModePath::make(RfModePath::Input, signalIndex));
  }

  // Moves the result out, so call it once per builder. With the bands of getRhvliBands, a grid of
  // 700, 850 and 900 MHz gives: baseband paths and offset 700 MHz; RF paths, centre 1 GHz and
  // offset -150 MHz; then offset -100 MHz alone.
  GridSequence build() {
    if (points_.empty()) {
      return {};
    }
    sequence_.reserve(points_.size());
    sequence_.emplace_back();
    // The first point enters its state directly: state_ starts as BbState by default, so
    // switchState would see no change for a baseband start and leave the path modes unwritten.
    if (almostEqual(points_[0].absolute, 0.0)) {
      enter(BbState{});
    } else {
      enter(RfState{});
    }
    setAbsoluteNode(points_[0].absolute);
    setRelativeNode(points_[0].relative);
    for (size_t i = 1; i < points_.size(); ++i) {
      sequence_.emplace_back();
      if (!floatEqual(points_[i].absolute, points_[i - 1].absolute)) {
        // The switch comes first because setAbsoluteNode reads the state: in the other order, the
        // centre would be skipped when leaving baseband.
        switchState(points_[i].absolute);
        setAbsoluteNode(points_[i].absolute);
      }
      setRelativeNode(points_[i].relative);
    }
    return std::move(sequence_);
  }

 private:
  using Sigouts = utils::TypedValue<RelativePath, SigoutsRfNodeTag>;
  using Sigins = utils::TypedValue<RelativePath, SiginsRfNodeTag>;

  // The character after the first name + "/" of the path.
  static std::string getIndex(RelativePath const& path, std::string const& name) {
    // The name has to occur in the path; makeSweeperGridSequence ensures that by matching its
    // regex first.
    auto const& text = path.toString();
    auto const at = text.find(name + "/");
    return text.substr(at + name.size() + 1, 1);
  }

  NodeSettings& current() { return sequence_.back(); }

  // Entering a state selects its signal paths, output first (rfpath 1 is the RF path, 0 baseband).
  void enter(BbState state) {
    current().emplace_back(*outputRf_, NodeValue(int64_t{0}));
    current().emplace_back(*inputRf_, NodeValue(int64_t{0}));
    state_ = state;
  }
  void enter(RfState state) {
    current().emplace_back(*outputRf_, NodeValue(int64_t{1}));
    current().emplace_back(*inputRf_, NodeValue(int64_t{1}));
    state_ = state;
  }

  void setAbsoluteNode(double absolute) {
    if (std::holds_alternative<RfState>(state_)) {
      current().emplace_back(centerFrequency_, NodeValue(absolute));
    }
  }

  void setRelativeNode(double relative) { current().emplace_back(oscillatorFrequency_, NodeValue(relative)); }

  // Moving from one RF band to another enters no state, so such a point writes no path modes.
  void switchState(double absolute) {
    bool const baseband = almostEqual(absolute, 0.0);
    if (std::holds_alternative<BbState>(state_) && !baseband) {
      enter(RfState{});
    } else if (std::holds_alternative<RfState>(state_) && baseband) {
      enter(BbState{});
    }
  }

  std::vector<AbsoluteAndRelative> const& points_;
  GridSequence sequence_;
  RelativePath centerFrequency_;
  RelativePath oscillatorFrequency_;
  Sigouts outputRf_;
  Sigins inputRf_;
  std::variant<BbState, RfState> state_;
};

std::string formatHz(double value) {
  std::ostringstream out;
  // The default of 6 digits would show 8500000001 as 8.5e+09.
  out.precision(15);
  out << value;
  return out.str();
}

std::vector<RhvliBand> buildRhvliBands() {
  constexpr double kBasebandTop = 800000000.0;
  constexpr double kLowRfTop = 2200000000.0;
  constexpr double kHighRfLimit = 8000000000.0;
  constexpr double kTop = 8500000000.001;
  constexpr double kStep = 100000000.0;
  std::vector<RhvliBand> bands{{0.0, kBasebandTop, 0.0}};
  double h = kBasebandTop;
  // Below 2.2 GHz the synthesizer sits above the band.
  while (h < kLowRfTop) {
    // From h = 800 MHz, c is 1000 MHz and the band ends 10 MHz below it, at 990 MHz; the next has
    // c = 1100 MHz. Offsets in these bands are therefore negative.
    double const c = std::floor((h + 200000000.0) / kStep) * kStep;
    double const top = std::min(c - 10000000.0, kLowRfTop);
    bands.push_back({h, top, c});
    h = top;
  }
  // From 2.2 GHz up it sits below.
  while (h <= kHighRfLimit) {
    // From h = 2200 MHz, c is 2100 MHz and top 2300 MHz, so offsets run from 100 to 200 MHz.
    // Without the 10 MHz subtracted before rounding down, c would equal h here.
    double const c = std::floor((h - 10000000.0) / kStep) * kStep;
    double const top = std::min(c + 200000000.0, kTop);
    bands.push_back({h, top, c});
    h = top;
  }
  // The loop's last band ends at 8100 MHz; one wider band covers the rest, with offsets up to
  // about 500 MHz.
  if (h < kTop) {
    bands.push_back({h, kTop, kHighRfLimit});
  }
  return bands;
}

}  // namespace

GridSequence makeSweeperGridSequence(std::vector<double> const& grid, std::string const& gridNode,
                                     std::vector<RhvliBand> const& bands) {
  static Regex const& multiband = neverDestroyed<Regex>("multiband/sigins/[0-9]/oscs/[0-9]", Regex::perl);
  RelativePath const node(gridNode);
  // The whole path has to match, so a two-digit index takes the plain branch below, which ignores
  // the bands.
  if (boost::regex_match(node.toString(), multiband)) {
    return makeMultibandGridSequence(splitToAbsoluteAndRelative(grid, bands), gridNode);
  }
  GridSequence sequence;
  sequence.reserve(grid.size());
  for (double value : grid) {
    sequence.push_back(NodeSettings{{node, NodeValue(value)}});
  }
  return sequence;
}

std::vector<AbsoluteAndRelative> splitToAbsoluteAndRelative(std::vector<double> const& grid,
                                                            std::vector<RhvliBand> const& bands) {
  std::vector<AbsoluteAndRelative> points;
  points.reserve(grid.size());
  for (double f : grid) {
    // Upper edges are inclusive, so 800 MHz is still baseband. NaN compares false with every edge
    // and would yield the first band, hence the separate test below.
    auto const band = std::lower_bound(bands.begin(), bands.end(), f,
                                       [](RhvliBand const& b, double value) { return b.maxFrequency < value; });
    // The last edge is the instrument's limit: a value beyond it is refused rather than clamped, which would
    // sweep a frequency nobody asked for. A NaN has no band either.
    if (band == bands.end() || std::isnan(f)) {
      BOOST_THROW_EXCEPTION(QXAPIException(
          "The grid value " + formatHz(f) + " Hz lies outside the frequency bands of the device (up to " +
          formatHz(bands.empty() ? 0.0 : bands.back().maxFrequency) + " Hz)."));
    }
    points.push_back({band->centerFrequency, f - band->centerFrequency});
  }
  return points;
}

GridSequence makeMultibandGridSequence(std::vector<AbsoluteAndRelative> const& points, std::string const& gridNode) {
  return MultibandSweeperGridBuilder(points, gridNode).build();
}

std::vector<RhvliBand> const& getRhvliBands() {
  static std::vector<RhvliBand> const& bands = neverDestroyed<std::vector<RhvliBand>>(buildRhvliBands());
  return bands;
}

}  // namespace tolva::detail
