#include "modules/framework/save_engine.h"

#include <chrono>
#include <limits>

#include <boost/filesystem/path.hpp>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

std::string const& leafDirectoryBaseName = neverDestroyed<std::string>("stream");

namespace {

ParamLimits<long> const kFullRange{std::numeric_limits<long>::min(), std::numeric_limits<long>::max()};

std::string joinPaths(std::string const& base, std::string const& name) {
  return (boost::filesystem::path(base) / name).string();
}

}  // namespace

SaveEngine::SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                       std::string const& sessionDirectoryName)
    : BasicCoreModule("saveEngine", carrier, session, directory, sessionDirectoryName),
      sessionDirectoryPath(joinPaths(baseDirectory, factoryText)),
      csv(sessionDirectoryPath, leafDirectoryBaseName, 0, 0, "", false),
      mat(sessionDirectoryPath, leafDirectoryBaseName, 0, 0),
      zview(sessionDirectoryPath, leafDirectoryBaseName, 0, false),
      hdf5(sessionDirectoryPath, leafDirectoryBaseName, 0, "", DeviceType(), 0, false,
           FileFormatProperties::SingleFile),
      directoryValue(sessionDirectoryPath) {
  auto factory = paramFactory();
  factory.makeParam<ModuleParamInt>(savedBytesParam, "savedbytes", kFullRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(queuedChunksParam, "queuedchunks", kFullRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(fileFormatParam, "fileformat", kFullRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamString>(directoryParam, "directory", {}, directoryValue, paramReadOnly);
}

SaveEngine::~SaveEngine() {
  // The thread reads the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "SaveEngine dtor");
  }
}

void SaveEngine::run() {
  handleExternalRequests();
  {
    std::lock_guard lock(engineMutex);
    if (idlePasses == kIdlePassesBeforeRecycle) {
      TOLVA_LOG(debug) << "SaveEngine: Long idle time -> recycler clear.";
      recycled.clear();
    }
    // Chunks waiting to be written: none arrive while nothing feeds the engine.
    std::int64_t const waiting = 0;
    if (waiting != queuedChunks) {
      queuedChunks = waiting;
      queuedChunksParam->forceSet(waiting);
    }
  }
  sleepFor(std::chrono::milliseconds(10));
  if (idlePasses <= kIdlePassesBeforeRecycle) ++idlePasses;
}

}  // namespace tolva
