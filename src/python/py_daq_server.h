#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/threading/writer_first_shared_mutex.h"
#include "session/api_session.h"

namespace tolva {

// What a server object shares with the module objects it makes: the flag that
// is set while the server object lives and cleared once when it goes, the
// number of the session's disconnects, the lock under which its main session
// is used, and the hold that module calls and creations keep on the session
// while they run. A module's call does not take the session lock: it waits for
// no call of the main session, nor the main session for it. The server object
// goes only once no call holds the session. The record outlives the server, so
// a module can still take the hold and find the server gone.
class PyDaqServerAlive {
 public:
  bool isAlive() const { return serverAlive_.load(std::memory_order_acquire); }
  void kill() { serverAlive_.store(false, std::memory_order_release); }
  std::timed_mutex& sessionMutex() { return sessionMutex_; }
  // Held shared by each module call and module creation, alone by the server's end: the end waits for the
  // calls in flight, and the calls that begin while it waits find the server gone.
  threading::WriterFirstSharedMutex& sessionHold() { return sessionHold_; }
  // A disconnect ends every module of the session, and a module made later
  // may be given the handle of one that ended: a module object knows its
  // module by the handle and the count at which it was made.
  std::uint64_t disconnects() const { return disconnects_.load(std::memory_order_acquire); }
  void countDisconnect() { disconnects_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> serverAlive_{true};
  std::atomic<std::uint64_t> disconnects_{0};
  std::timed_mutex sessionMutex_;
  threading::WriterFirstSharedMutex sessionHold_;
};

// Takes the session lock of `alive`. While another thread holds it, the wait
// runs without the interpreter lock where this thread holds that, and ends as
// the calling thread's interruption check says (interruptibly).
std::unique_lock<std::timed_mutex> lockSession(PyDaqServerAlive& alive);

template <CoreModuleType T>
class PyModule;

// The object behind the Python class qxDAQServer: one session with a data
// server, reached from Python threads. Arguments are converted with the
// interpreter lock held; the main session is used by one thread at a time
// (every call that reaches it takes the object's session lock, waiting for it
// without the interpreter lock), and the calls that block for long (poll,
// pollEvent, getList, multi-item sets) run without the interpreter lock. Module
// creations and the calls of module objects take the session hold instead.
// On the main thread the calls that reach the session end with the exception a
// signal handler raises while they wait (KeyboardInterrupt for Ctrl-C), as
// the session ends a wait that timed out.
class PyDaqServer {
 public:
  // Warns that the API level is missing and connects at level 6.
  PyDaqServer(std::string const& host, unsigned short port);
  PyDaqServer(std::string const& host, unsigned short port, unsigned long apiLevel);
  ~PyDaqServer();

  PyDaqServer(PyDaqServer const&) = delete;
  PyDaqServer& operator=(PyDaqServer const&) = delete;

  void connect();
  void disconnect();
  pybind11::str host();
  unsigned short port();
  std::uint64_t getConnectionAPILevel();
  pybind11::str version();
  std::int64_t revision();
  void update();
  void connectDevice(std::string const& dev, std::string const& interface, std::string const& params);
  void disconnectDevice(std::string const& dev);
  void echoDevice(std::string const& dev);
  void flush();
  void sync();
  void programRt(std::string const& dev, std::string const& filename);

  void setDebugLevel(int severity);
  void setDebugLevelConsole(int severity);
  void setDebugLevelFile(int severity);
  void setLogPath(std::string const& path);
  pybind11::str getLogPath();
  void writeDebugLog(int severity, std::string const& message);
  void enableLogging(unsigned flags, std::string const& filename, unsigned style);
  void disableLogging();

  double getDouble(std::string const& path);
  std::complex<double> getComplex(std::string const& path);
  std::int64_t getInt(std::string const& path);
  pybind11::object getByte(std::string const& path);
  pybind11::object getString(std::string const& path);
  pybind11::object getStringUnicode(std::string const& path);
  pybind11::object getSample(std::string const& path);
  pybind11::object getDioSample(std::string const& path);
  pybind11::object getAuxInSample(std::string const& path);

  void setDouble(std::string const& path, double value);
  void setComplex(std::string const& path, std::complex<double> const& value);
  void setInt(std::string const& path, long value);
  void setByte(std::string const& path, pybind11::object const& value);
  void setString(std::string const& path, pybind11::object const& value);
  void setVector(std::string const& path, pybind11::object const& value);
  double syncSetDouble(std::string const& path, double value);
  long syncSetInt(std::string const& path, long value);
  void syncSetString(std::string const& path, pybind11::object const& value);
  void asyncSetDouble(std::string const& path, double value);
  void asyncSetInt(std::string const& path, long value);
  void asyncSetString(std::string const& path, pybind11::object const& value);

  void subscribe(pybind11::object const& path);
  void unsubscribe(pybind11::object const& path);
  void getAsEvent(std::string const& path);
  void asyncGetAsEvent(std::string const& path);

  void set(pybind11::object const& items);
  void setDeprecated(pybind11::object const& items);
  void setSingle(std::string const& path, pybind11::object const& value);

  pybind11::object listNodes(std::string const& path, pybind11::args const& args, pybind11::kwargs const& kwargs);
  pybind11::object listNodesJson(std::string const& path, pybind11::args const& args,
                                 pybind11::kwargs const& kwargs);
  void nodeHelp(std::string const& path);
  pybind11::object get(std::string const& paths, pybind11::args const& args, pybind11::kwargs const& kwargs);
  pybind11::object getList(std::string const& path, unsigned flags);
  pybind11::object pollEvent(unsigned timeoutMs);
  pybind11::object poll(double recordingTimeS, unsigned timeoutMs, unsigned flags, bool flat);

  bool debugEnabled() const { return debugFlag_; }
  void setDebugEnabled(bool enabled) { debugFlag_ = enabled; }

  std::shared_ptr<PyDaqServerAlive> const& alive() const { return aliveFlag_; }
  ApiSession& apiSession() { return *apiSession_; }

  // Creates a module of the type on the session, without the interpreter
  // lock, and wraps it for Python (defined with the module classes).
  template <class Module>
  Module makePyModule();
  // The same for the module creators that still take arguments: the
  // arguments are warned about and, but for the recorder's, ignored.
  PyModule<CoreModuleType::Recorder> record_deprecated(double durationS, unsigned timeoutMs, unsigned flags);
  PyModule<CoreModuleType::Sweeper> sweep_deprecated(long timeoutMs);
  PyModule<CoreModuleType::ZoomFft> zoomFft_deprecated(long timeoutMs);
  PyModule<CoreModuleType::DeviceSettings> deviceSettings_deprecated(long timeoutMs);
  PyModule<CoreModuleType::PidAdvisor> pidAdvisor_deprecated(long timeoutMs);

  // Module creation on the session, the interpreter lock released.
  QXModuleHandle makeModuleHandle(CoreModuleType type);
  QXModuleHandle makeDeprecatedRecorderHandle(double duration, unsigned flags);

 private:
  struct Connect {};
  PyDaqServer(Connect, std::string const& host, unsigned short port, unsigned long apiLevel, bool warn);

  void initLogsOnce();
  // Runs `work` on the session under the session lock, with the interpreter
  // lock held; the session lock is waited for without the interpreter lock.
  template <class Work>
  decltype(auto) withSession(Work&& work);
  // Runs `work` on the session under the session lock without the interpreter
  // lock; `work` must not touch Python objects.
  template <class Work>
  decltype(auto) withSessionReleased(Work&& work);
  // Runs `work` on the session under the session hold, without the session
  // lock and the interpreter lock: what only module creations need.
  template <class Work>
  decltype(auto) withSessionHeld(Work&& work);
  // Calls `operation` for a path text, or for each path of a sequence.
  template <class Operation>
  void forEachPath(pybind11::object const& path, Operation operation);

  // Made with the object and ended by its destructor without the interpreter
  // lock (ending it stops the module threads).
  std::unique_ptr<ApiSession> apiSession_ = std::make_unique<ApiSession>();
  std::shared_ptr<PyDaqServerAlive> aliveFlag_ = std::make_shared<PyDaqServerAlive>();
  bool logsInitialised_ = false;
  bool debugFlag_ = false;
};

// Defines the class qxDAQServer on `module`; a module-local class (one that
// only this extension module's bindings see) when `moduleLocal` is set.
void defineDaqServer(pybind11::module_& module, bool moduleLocal = false);

}  // namespace tolva
