#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "discovery/core_default_device_connectivity.h"

namespace tolva {

// The object behind the Python class qxDiscovery: one device lookup of its
// own, no data server. Every call keeps the interpreter lock, including the
// discovery window that findAll and find wait for answers, so no two Python
// threads are ever inside one lookup.
class PyDiscovery {
 public:
  PyDiscovery() = default;

  PyDiscovery(PyDiscovery const&) = delete;
  PyDiscovery& operator=(PyDiscovery const&) = delete;

  // The ids of every device the data servers report, as str, in the lookup's
  // order (bytes that are not UTF-8 read as U+FFFD).
  pybind11::list findAll();
  // The device id that an address denotes.
  pybind11::str find(std::string const& address);
  // The recorded connectivity of a device id as a dict.
  pybind11::object get(std::string const& id) const;
  // Starts the debug log once per object, then sets every threshold.
  void setDebugLevel(int severity);

 private:
  CoreDefaultDeviceConnectivity connectivity_;
  bool logsInitialised_ = false;
};

// Defines the class qxDiscovery in `module`.
void defineDiscovery(pybind11::module_& module);

}  // namespace tolva
