/*
 * Scores PID settings on the running instrument: each call writes the search vector to the device,
 * then averages samples of the PID error stream into one cost. The constructor subscribes to that
 * stream and sets its rate, and the destructor unsubscribes. The bits of tunerMode select the
 * settings, in the same order for reading the start vector and for writing. Nothing here puts old
 * settings back, so the device keeps those of the last call.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

constexpr char const* errorStreamTemplate = "/$device$/pids/$pid$/stream/error";
constexpr char const* streamRateTemplate = "/$device$/pids/$pid$/stream/rate";
// Entry n belongs to bit n of tunerMode and to entry n of settingLabels; the three must stay in
// step.
constexpr char const* settingTemplates[] = {"/$device$/pids/$pid$/p", "/$device$/pids/$pid$/i",
                                            "/$device$/pids/$pid$/d", "/$device$/pids/$pid$/dlimittimeconstant"};
constexpr char const* settingLabels[] = {" P = ", " I = ", " D = ", " D Limit TC = "};

std::string lowered(char const* text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Tuner::Tuner(ClientSession& session, std::string const& device, unsigned long index, DeviceParams const& deviceParams,
             PidAdvisorParams const& params, std::atomic<bool> const& cancel)
    : session(session),
      device(device),
      index(index),
      pather(Pather("device", device).arg("pid", std::to_string(index))),
      deviceParams(deviceParams),
      params(params),
      cancel(&cancel),
      event(std::make_shared<QXEvent>()) {
  session.subscribe(NodePath(pather.str(errorStreamTemplate)));
  session.setDouble(NodePath(pather.str(streamRateTemplate)), 220000.0);
}

Tuner::~Tuner() {
  // An exception leaving a destructor would end the program, so a failed unsubscribe is only
  // logged.
  try {
    session.unsubscribe(NodePath(pather.str(errorStreamTemplate)));
  } catch (Exception const&) {
    TOLVA_LOG(warning) << "Could not unsubscribe PID stream.";
  }
}

std::vector<double> Tuner::getInitVector() const {
  std::vector<double> x;
  for (unsigned bit = 0; bit < 4; ++bit) {
    if ((params.tunerMode >> bit) & 1) x.push_back(session.getDouble(NodePath(pather.str(settingTemplates[bit]))));
  }
  return x;
}

double Tuner::operator()(std::vector<double> const& x) {
  std::ostringstream text;
  std::size_t k = 0;
  for (unsigned bit = 0; bit < 4; ++bit) {
    if (!((params.tunerMode >> bit) & 1)) continue;
    double const value = x.at(k++);
    session.setDouble(NodePath(pather.str(settingTemplates[bit])), value);
    text << settingLabels[bit] << value;
  }
  TOLVA_LOG(debug) << text.str();
  session.sync();
  double const rate = session.getDouble(NodePath(pather.str(streamRateTemplate)));
  // 0.05 s at 220000 Sa/s asks for 11000 samples.
  double const wanted = params.tunerAverageTime * rate;
  // Fewer than one sample leaves nothing to average: the cost would be 0/0.
  if (!(wanted >= 1.0)) {
    std::ostringstream message;
    message << "PID tuning: tuner/averagetime of " << params.tunerAverageTime << " s at a stream rate of " << rate
            << " Sa/s gives no sample to average.";
    BOOST_THROW_EXCEPTION(QXAPIException(message.str()));
  }
  // The cap keeps an infinite or huge product within what the integer conversion can take.
  auto const count = static_cast<unsigned long>(std::min(wanted, 1e15));
  std::string const streamPath = lowered(pather.str(errorStreamTemplate).c_str());
  double mean = 0.0;
  double squares = 0.0;
  unsigned long taken = 0;
  QXEvent& e = *event;
  while (taken < count) {
    // Checked before each poll, since without matching samples the loop would otherwise keep
    // polling.
    if (cancel->load()) BOOST_THROW_EXCEPTION(QXInterruptException());
    session.pollData(e, std::chrono::milliseconds(200));
    if (e.valueType == 0 || e.count == 0) continue;
    // Ensures a terminator inside the array before the path is read as a C string.
    e.path[sizeof e.path - 1] = '\0';
    if (lowered(e.path) != streamPath) continue;
    for (std::uint32_t r = 0; r < e.count && taken < count; ++r) {
      double y;
      if (e.valueType == QXVT_DOUBLE_DATA) {
        y = e.value.doubleData[r];
      } else {
        // Other sample types are read as 16-byte records with the value in the last 8 bytes;
        // memcpy avoids any alignment demand.
        std::memcpy(&y, static_cast<unsigned char const*>(e.value.untyped) + 16 * r + 8, sizeof y);
      }
      ++taken;
      double const next = mean + (y - mean) / static_cast<double>(taken);
      // Needs both the old and the new mean, so mean is replaced only afterwards. Samples 1 and 3
      // give mean 2, squares 2 and variance 1, hence a cost of 4 + 1 = 5.
      squares += (y - next) * (y - mean);
      mean = next;
    }
  }
  double const variance = squares / static_cast<double>(taken);
  return mean * mean + variance * variance;
}

}  // namespace tolva::detail
