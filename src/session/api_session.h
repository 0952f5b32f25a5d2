#pragma once

#include <atomic>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/logging/severity.h"
#include "base/utils/json_string.h"
#include "base/utils/module_names.h"
#include "base/utils/version/cal_ver.h"
#include "connection/additional_session_config.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_node.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"
#include "session/api_command_log_file_stream.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/module_map.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"
#include "tolva/qx_types.h"

namespace tolva {

class CoreModule;
class PointerRepository;

// A module as the API layers know it: an opaque number, never zero.
using QXModuleHandle = detail::ModuleMap::Handle;

namespace detail {

// Everything one connection of the facade owns. It is the session's command
// log itself (its first base), so the log file outlives the session that
// writes into it; the module map comes last, so that the modules go first,
// then the main session, then the log file.
class ApiSessionState : public ApiCommandLogFileStream {
 public:
  // Over connections from a factory of the library's own.
  ApiSessionState(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                  std::string const& sessionDirectory, AdditionalSessionConfig const& config);
  // Over connections from `factory`, which the module map keeps for the
  // sessions of the modules.
  ApiSessionState(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                  std::string const& sessionDirectory, AdditionalSessionConfig const& config,
                  std::unique_ptr<ClientConnectionFactory> factory);
  ~ApiSessionState();

  ApiSessionState(ApiSessionState const&) = delete;
  ApiSessionState& operator=(ApiSessionState const&) = delete;

  ClientSession session;
  ModuleMap moduleMap;
};

}  // namespace detail

// The one session object behind the Python and the C face: it turns path
// texts into node paths and forwards to its client session, owns the modules
// made through it under handles, and brings their threads' failures to the
// calls on the module that failed, through the module's own exception carrier
// (kept by the module map).
//
// The operations of the main session (those without a module handle), and
// init(), connect() and disconnect(), take one caller thread at a time. The
// module operations may come from other threads meanwhile, and from several
// at once: each holds its module for the call (see ModuleMap), so that the
// main session's calls never wait for a module's, and a module cleared or
// disconnected meanwhile waits for the calls on it to end, after which calls
// find no module. The object itself must outlive every call. Module threads
// reach it only through their carriers. Until init() has built a state,
// every operation that needs one throws tolva::Exception naming the
// operation; disconnect() and terminate() then have nothing to do.
class ApiSession {
 public:
  // The oldest data server accepted.
  static CalVer const minServerVersion;

  ApiSession();
  // Stops the modules, logs the oldest failure of each module's threads and
  // disconnects; logs what fails there and never throws.
  ~ApiSession();

  ApiSession(ApiSession const&) = delete;
  ApiSession& operator=(ApiSession const&) = delete;

  // ---- lifecycle
  // Only the first call in the process counts.
  static void setApiType(ApiType type);
  static ApiType apiType();

  // Builds a new state (keeping the old one when that fails), destroys the
  // old one with its modules, connects and checks the server's revision when
  // the server reports one. A failure to connect leaves the new state in place
  // for a later connect().
  void init(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
            AdditionalSessionConfig const& config, std::string const& sessionDirectory);
  // The same over connections from `factory` (for embedding and tests).
  void init(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel,
            AdditionalSessionConfig const& config, std::string const& sessionDirectory,
            std::unique_ptr<ClientConnectionFactory> factory);
  // 127.0.0.1:8005 at level 6 with a fresh session directory name.
  void init();

  // Throws tolva::Exception when the server's revision is below
  // minServerVersion.
  void checkServerRevision() const;
  // Accepts module failures again (dropping stored ones) and connects.
  void connect();
  // Stops and removes every module and closes the connection; the state stays
  // for a later connect().
  void disconnect();
  // Logs the oldest failure of each module's threads and removes every module.
  bool terminate();
  detail::ApiSessionState& apiSessionState() const;

  static std::string const& version();
  static unsigned revision();
  static std::string const& commit();

  // ---- forwarded to the client session
  std::string host() const;
  std::uint16_t port() const;
  QXAPIVersion_enum connectionApiLevel() const;
  void update();
  void connectDevice(std::string const& serial, std::string const& interface, std::string const& parameters);
  void disconnectDevice(std::string const& serial);
  void echoDevice(std::string const& serial);
  void sync();
  void flush();
  double getTimeBase(std::string const& path);
  double getDeviceSystemProperty(std::string const& path);

  // ---- logs
  void enableLogging(unsigned flags, std::string const& fileName, unsigned style);
  void disableLogging();
  static void setDebugLevel(logging::Severity severity);
  static void writeDebugLog(logging::Severity severity, std::string const& message);

  // ---- nodes by path: texts become node paths before anything is sent
  double getDouble(std::string const& path);
  std::complex<double> getComplex(std::string const& path);
  std::int64_t getInt(std::string const& path);
  std::vector<std::uint8_t> getByte(std::string const& path);
  std::string getString(std::string const& path);
  CoreDemodSample getSample(std::string const& path);
  CoreDioSample getDioSample(std::string const& path);
  CoreAuxInSample getAuxInSample(std::string const& path);

  void setDouble(std::string const& path, double value);
  void setComplex(std::string const& path, std::complex<double> const& value);
  void setInt(std::string const& path, std::int64_t value);
  void setByte(std::string const& path, std::vector<std::uint8_t> const& value);
  void setString(std::string const& path, std::string const& value);
  double syncSetDouble(std::string const& path, double value);
  std::int64_t syncSetInt(std::string const& path, std::int64_t value);
  void syncSetByte(std::string const& path, std::vector<std::uint8_t> const& value);
  void syncSetString(std::string const& path, std::string const& value);
  void asyncSetDouble(std::string const& path, double value);
  void asyncSetInt(std::string const& path, std::int64_t value);
  void asyncSetByte(std::string const& path, std::vector<std::uint8_t> const& value);
  void asyncSetString(std::string const& path, std::string const& value);
  void setDoubleT(std::string const& path, double value);
  void setComplexT(std::string const& path, std::complex<double> const& value);
  void setIntT(std::string const& path, std::int64_t value);
  void setByteT(std::string const& path, std::vector<std::uint8_t> const& value);
  // Wildcard paths are refused (QXInternalException), connected or not.
  void setVector(std::string const& path, void const* data, QXVectorElementType_enum type, std::size_t count);
  void setVectorT(std::string const& path, void const* data, QXVectorElementType_enum type, std::size_t count);
  void beginTransaction();
  void endTransaction();

  void subscribe(std::string const& path);
  void unsubscribe(std::string const& path);
  void asyncSubscribe(std::string const& path, std::uint32_t tag);
  void asyncUnsubscribe(std::string const& path, std::uint32_t tag);
  void getAsEvent(std::string const& path);
  void asyncGetAsEvent(std::string const& path);
  void asyncGetAsEvent(std::string const& path, std::uint32_t tag);

  // A comma-separated expression; the empty text stands for "/".
  std::vector<std::string> listNodes(std::string const& expression, std::uint32_t flags);
  JsonString listNodesJson(std::string const& expression, std::uint32_t flags);
  std::vector<std::unique_ptr<QxNode>> getNodes(std::string const& expression, std::uint32_t flags);

  void pollData(QXEvent& event, std::chrono::milliseconds timeout);
  std::shared_ptr<QxNode> pollEvent(std::chrono::milliseconds timeout);
  CoreNodeTree poll(Seconds recordingTime, std::chrono::milliseconds timeout, unsigned flags);
  // Takes back a polled tree that the caller is done with: the sample memory
  // of its containers serves the next poll. Without a connection it is dropped.
  void keepPollStorage(CoreNodeTree&& tree);
  void programRt(std::string const& device, std::string const& fileName);

  // The help text of the nodes that the expression lists.
  std::string nodeHelp(std::string const& expression) const;
  // The help text of a module's parameters under the path.
  std::string nodeHelp(QXModuleHandle handle, std::string const& path);

  // ---- modules
  QXModuleHandle makeModule(CoreModuleType type);
  // Throws ApiNotFoundException for a name that the API type does not know.
  void makeModule(QXModuleHandle& handle, std::string const& name);
  static CoreModuleType getModuleType(std::string const& name);
  QXModuleHandle record_deprecated(double duration, unsigned flags);
  QXModuleHandle sweep();
  QXModuleHandle zoomFft();
  QXModuleHandle record();
  QXModuleHandle pllAdvisor();
  QXModuleHandle pidAdvisor();
  QXModuleHandle deviceSettings();
  QXModuleHandle precompensationAdvisor();
  QXModuleHandle saveEngine();
  QXModuleHandle awgModule();
  QXModuleHandle impedanceModule();
  QXModuleHandle multiDeviceSyncModule();
  QXModuleHandle scopeModule();
  QXModuleHandle dataAcquisitionModule();
  QXModuleHandle quantumAnalyzerModule();

  // Throws the oldest failure of the module's own threads first, if there is
  // one, and tolva::Exception for a handle that is not registered. The
  // module is not held past the return: the reference serves a caller that
  // does not clear the module meanwhile.
  CoreModule& getModuleByHandle(QXModuleHandle handle);

  // Restarts a module whose thread was asked to stop.
  void execute(QXModuleHandle handle);
  // Stops the module and removes it with its session.
  void clear(QXModuleHandle handle);
  void finish(QXModuleHandle handle);
  bool finished(QXModuleHandle handle);
  double progress(QXModuleHandle handle);
  // What the module waits for without end, as its thread told it; empty when nothing, or for an unknown
  // handle. Raises no failure of the module.
  std::string waitNotice(QXModuleHandle handle);
  // What the results the module handed out lack, once a run (CoreModule::takeDataNotice); empty for an unknown
  // handle. Raises no failure of the module.
  std::string takeDataNotice(QXModuleHandle handle);
  void trigger(QXModuleHandle handle);
  void save(QXModuleHandle handle, std::string const& fileName);
  void subscribe(QXModuleHandle handle, std::string const& path);
  void unsubscribe(QXModuleHandle handle, std::string const& path);
  void read(QXModuleHandle handle, CoreNodeTree& tree);
  void readAndCache(QXModuleHandle handle, std::string const& path);
  void selectNextNode(QXModuleHandle handle, std::string& path, QXValueType_enum& type, std::size_t& count);
  CoreNodeTree::const_iterator& getCurrentNode(QXModuleHandle handle);
  PointerRepository& getModuleEventRepository(QXModuleHandle handle);
  CoreNodeTree get(QXModuleHandle handle, std::string const& path);
  std::int64_t getInt(QXModuleHandle handle, std::string const& path);
  double getDouble(QXModuleHandle handle, std::string const& path);
  std::string getString(QXModuleHandle handle, std::string const& path);
  std::vector<std::string> listNodes(QXModuleHandle handle, std::string const& path, unsigned flags);
  std::string listNodesJson(QXModuleHandle handle, std::string const& path, unsigned flags);

  // Parameter sets look the handle up without consulting the carrier, and
  // throw what the module's threads stored right after the set.
  void setDouble(QXModuleHandle handle, std::string const& path, double value);
  void setInt(QXModuleHandle handle, std::string const& path, std::int64_t value);
  void setComplex(QXModuleHandle handle, std::string const& path, std::complex<double> const& value);
  void setByte(QXModuleHandle handle, std::string const& path, std::string const& value);
  // The element type is checked before the handle.
  void setVector(QXModuleHandle handle, std::string const& path, void const* data, QXVectorElementType_enum type,
                 std::size_t count);
  // Copies the vector into `buffer` of `length` bytes. A buffer too small
  // gets nothing: `length` becomes the size needed, `count` 0, and
  // ApiLengthException is thrown.
  void getVector(QXModuleHandle handle, std::string const& path, void* buffer, std::size_t& length,
                 QXVectorElementType_enum& type, std::size_t& count);

 private:
  // The state, or tolva::Exception naming `operation` when there is none.
  detail::ApiSessionState& state(char const* operation) const;
  ClientSession& session(char const* operation) const { return state(operation).session; }
  // The oldest failure that each module's threads stored.
  void logOldestCarriedExceptions();
  // The module under `handle`, held, once its threads' oldest failure is
  // thrown; tolva::Exception for a handle that is not registered.
  detail::ModuleMap::Use useModule(QXModuleHandle handle);
  // `work(module)` with the module held as useModule holds it.
  template <class Work>
  decltype(auto) onModule(QXModuleHandle handle, Work&& work);
  // The same for a read of a module's value (parameters, finished, progress),
  // which throws the oldest failure also when one came during the read. Not
  // for reads that take data out of the module.
  template <class Work>
  auto readFromModule(QXModuleHandle handle, Work&& work);
  template <class Value>
  void setModuleParameter(char const* operation, QXModuleHandle handle, std::string const& path,
                          Value const& value);

  std::unique_ptr<detail::ApiSessionState> state_;
};

// Fills `target` from raw caller data of one element type; text (type 6) is
// kept as unsigned bytes.
struct SetVectorDispatcher {
  CoreVectorData& target;
  void const* data;
  std::size_t count;

  template <class Element>
  void apply() const;
};

// Calls the dispatcher for element types 0 to 8; any other value throws
// QXTypeMismatchException "Unknown vector element type <n>".
void dispatchOnVectorType(QXVectorElementType_enum type, SetVectorDispatcher const& dispatcher);

}  // namespace tolva
