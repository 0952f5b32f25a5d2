#pragma once

#include <set>
#include <string>
#include <vector>

#include <kj/async.h>

#include "async/hopefully.h"
#include "base/errors/qx_io_exceptions.h"
#include "device/device_serial.h"

namespace tolva {

// The devices whose kernel connection ended on its own (the kernel closed it,
// or it broke) while the broker ran. Their subscribed values stop with it, so
// the broker tells: the next poll fails once, naming the devices lost since
// the poll before, and a request for a lost device fails until the device is
// served again. Runs on the broker's event loop only.
class LostDevices {
 public:
  LostDevices() = default;
  LostDevices(LostDevices const&) = delete;
  LostDevices& operator=(LostDevices const&) = delete;

  // The kernel these route tokens led to has gone; a token that names no
  // device (the data server's own "qx") is passed over.
  void lose(std::vector<std::string> const& tokens);
  // The data server's own kernel connection has gone: the polls tell that
  // loss (Broker::poll), which takes in the devices'. Device losses not told
  // yet are dropped, and later ones are kept for requests without being told,
  // so what a poll says does not hang on the order the connections end in.
  void serverLost();
  // The device is served again. A loss not told yet is still told.
  void found(DeviceSerial const& serial);
  bool isLost(DeviceSerial const& serial) const;
  // What a request for a lost device fails with.
  QXIOConnectionResetException requestFailure(DeviceSerial const& serial) const;

  // A loss waits to be told.
  bool hasUntold() const { return !untold_.empty(); }
  // The failure that tells every loss not told yet (a
  // QXIOConnectionResetException naming the devices), after which they are
  // told; success when there is none.
  utils::ts::ExceptionOr<void> tell();
  // Settles once a loss waits to be told: at once when one does.
  kj::Promise<void> whenUntold();

 private:
  std::set<std::string> lost_;       // route tokens: dev1234
  std::vector<std::string> untold_;  // serials as the user writes them: DEV1234
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> waiters_;
  bool serverLost_ = false;
};

}  // namespace tolva
