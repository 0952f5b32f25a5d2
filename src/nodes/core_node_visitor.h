#pragma once

#include <cstdint>
#include <string>

namespace tolva {

template <class T>
class QxData;
class QxNodeNone;

#define TOLVA_SAMPLE_STRUCT(Name) struct Name;
#define TOLVA_SAMPLE_CLASS(Name) class Name;
#include "nodes/sample_types.def"

// Double dispatch over the concrete node types: a node's accept() calls the
// overload of its own type. Every overload is pure, so a visitor derived from
// this class handles every node kind, and fails to compile once a sample type
// is added that it does not handle. A visitor that passes over some kinds says
// so in an empty body of its own, or derives from a base named for the kinds it
// passes over (SampleValueVisitor); one that takes only a few kinds derives
// from PartialNodeVisitor.
class CoreNodeVisitor {
 public:
  virtual void visit(QxNodeNone const&) = 0;
#define TOLVA_SAMPLE_TYPE(Type) virtual void visit(QxData<Type> const&) = 0;
#include "nodes/sample_types.def"

 protected:
  ~CoreNodeVisitor() = default;
};

// A visitor of the kinds that hold sample values, as the file writers and the
// C records take them: the instrument's raw vector records and the error nodes
// pass without effect; every other kind must be handled.
class SampleValueVisitor : public CoreNodeVisitor {
 public:
  void visit(QxData<RhvWaveformVectorData> const&) override {}
  void visit(QxData<RhvResultLoggerVectorData> const&) override {}
  void visit(QxData<RhvScopeVectorData> const&) override {}
  void visit(QxData<RhvDemodulatorVectorData> const&) override {}
  void visit(QxData<CoreError> const&) override {}

 protected:
  ~SampleValueVisitor() = default;
};

// A visitor of a few node kinds: it overrides the kinds it handles, and every
// other kind passes without effect.
class PartialNodeVisitor : public CoreNodeVisitor {
 public:
  void visit(QxNodeNone const&) override {}
#define TOLVA_SAMPLE_TYPE(Type) \
  void visit(QxData<Type> const&) override {}
#include "nodes/sample_types.def"

 protected:
  ~PartialNodeVisitor() = default;
};

}  // namespace tolva
