#pragma once

#include <cstdint>
#include <string>

namespace tolva {

template <class T>
class QxData;
class QxNodeNone;

struct CoreString;
struct CoreInteger;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreDouble;
struct CoreComplex;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreTreeChange;
class CoreSweeperWave;
class CoreSpectrumWave;
class CoreAdvisorWave;
struct CoreAsyncReply;
struct CoreVectorData;
struct CoreImpedanceSample;
struct CoreCounterSample;
struct CoreTriggerSample;
class RhvWaveformVectorData;
class RhvResultLoggerVectorData;
class RhvScopeVectorData;
class RhvDemodulatorVectorData;
struct CoreError;

// Double dispatch over the concrete node types: a node's accept() calls the
// overload of its own type. Every default body does nothing, so a visitor
// overrides only the kinds it handles and passes over the others.
class CoreNodeVisitor {
 public:
  virtual void visit(QxNodeNone const&) {}
  virtual void visit(QxData<CoreString> const&) {}
  virtual void visit(QxData<std::string> const&) {}
  virtual void visit(QxData<CoreInteger> const&) {}
  virtual void visit(QxData<std::uint64_t> const&) {}
  virtual void visit(QxData<CoreDemodSample> const&) {}
  virtual void visit(QxData<CoreAuxInSample> const&) {}
  virtual void visit(QxData<CoreDioSample> const&) {}
  virtual void visit(QxData<CoreDouble> const&) {}
  virtual void visit(QxData<CoreComplex> const&) {}
  virtual void visit(QxData<CorePwaWave> const&) {}
  virtual void visit(QxData<CoreScopeWave> const&) {}
  virtual void visit(QxData<CoreTreeChange> const&) {}
  virtual void visit(QxData<CoreSweeperWave> const&) {}
  virtual void visit(QxData<CoreSpectrumWave> const&) {}
  virtual void visit(QxData<CoreAdvisorWave> const&) {}
  virtual void visit(QxData<CoreAsyncReply> const&) {}
  virtual void visit(QxData<CoreVectorData> const&) {}
  virtual void visit(QxData<CoreImpedanceSample> const&) {}
  virtual void visit(QxData<CoreCounterSample> const&) {}
  virtual void visit(QxData<CoreTriggerSample> const&) {}
  virtual void visit(QxData<RhvWaveformVectorData> const&) {}
  virtual void visit(QxData<RhvResultLoggerVectorData> const&) {}
  virtual void visit(QxData<RhvScopeVectorData> const&) {}
  virtual void visit(QxData<RhvDemodulatorVectorData> const&) {}
  virtual void visit(QxData<CoreError> const&) {}

 protected:
  ~CoreNodeVisitor() = default;
};

}  // namespace tolva
