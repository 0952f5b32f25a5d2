#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/utils/shared_maker.h"
#include "files/csv/csv_interface.h"
#include "files/hdf5/hdf5_interface.h"
#include "files/mat/mat_interface.h"
#include "files/zview/zview_file.h"
#include "modules/framework/basic_core_module.h"

namespace tolva {

// The base name of the files of a streaming save.
extern std::string const& leafDirectoryBaseName;

// The module "saveEngine": owns the writers of a streaming save into the
// module's session directory and reports its state through four read-only
// parameters (bytes saved, chunks waiting, file format, directory). Nothing
// feeds it data yet, so the parameters keep their initial values and the
// thread idles, serving requests.
class SaveEngine : public BasicCoreModule, public SharedMaker<SaveEngine> {
 public:
  SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
             std::string const& sessionDirectoryName);
  ~SaveEngine() override;

  // Idle passes after which the cached node containers are dropped.
  static constexpr std::uint64_t kIdlePassesBeforeRecycle = 200;

 protected:
  void run() override;
  double doProgress() const override { return 0.0; }
  bool doTimestamp(std::uint64_t& ts) override { return getTimeStampImpl(ts, timestamp); }

 private:
  std::string sessionDirectoryPath;
  std::int64_t queuedChunks = 0;
  std::mutex engineMutex;
  CSVInterface csv;
  MATInterfaceWrapper mat;
  ZViewInterface zview;
  HDF5Interface hdf5;
  std::string directoryValue;
  std::uint64_t idlePasses = 0;
  std::uint64_t timestamp = 0;
  // Node containers kept between saves for reuse.
  CoreNodeTree recycled;
  std::shared_ptr<ModuleParamInt> savedBytesParam;
  std::shared_ptr<ModuleParamInt> queuedChunksParam;
  std::shared_ptr<ModuleParamInt> fileFormatParam;
  std::shared_ptr<ModuleParamString> directoryParam;
};

}  // namespace tolva
