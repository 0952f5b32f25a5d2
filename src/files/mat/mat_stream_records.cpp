// The MAT records of sample streams: a field array per sample field, drawn
// from the chunks when the file is written.

#include <memory>
#include <string>
#include <utility>

#include "base/utils/never_destroyed.h"
#include "files/mat/mat_columns.h"
#include "files/mat/mat_interface.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/samples/core_samples.h"

namespace tolva {

namespace matcolumns {

namespace {

using Ptr = MATBase::Ptr_t;

// `gridded`: the arrays take the header's grid; else they are one row.
template <class S>
SamplesPtr<S> samplesOf(Chunks<S> chunks, ChunkHeader const* header, bool gridded) {
  // `run` takes over the chunk list, so whoever called has given up its chunks by now; code that
  // still needs them keeps its own copy.
  SampleRun<S> run(std::move(chunks));
  // The grid is worked out while `run` still holds its samples, because the next statement moves
  // it away. `header` is read only when `gridded` is true, so a caller asking for one row may pass
  // null.
  SampleGrid const grid = gridded ? SampleGrid(run.size(), header) : SampleGrid::row(run.size());
  return makeElement<Samples<S> const>(Samples<S>{std::move(run), grid});
}

// The innermost SharedHeaders alive on this thread, null when there is none. Being per thread, a
// scope opened on one thread leaves records built on another untouched.
thread_local SharedHeaders* activeHeaders = nullptr;

// Every field of the header as bytes, the name last, in `key`.
void keyOf(ChunkHeader const& h, std::string& key) {
  // The caller passes the same string each time, so what the previous header left in it has to go
  // first.
  key.clear();
  // Appends the value's own bytes, so it suits plain numbers and enums but not a type that holds
  // pointers. Going member by member keeps the struct's padding, whose content is not defined, out
  // of the key. Equality is by bits: a floating-point 0.0 and -0.0 would give two different keys.
  auto add = [&key](auto value) { key.append(reinterpret_cast<char const*>(&value), sizeof value); };
  add(h.systemTime);
  add(h.createdTimestamp);
  add(h.changedTimestamp);
  add(h.flags);
  add(h.moduleFlags);
  add(h.chunkSizeBytes);
  add(h.status);
  add(h.groupIndex);
  add(h.color);
  add(h.activeRow);
  add(h.triggerNumber);
  add(h.gridRows);
  add(h.gridCols);
  add(h.gridReserved);
  add(h.gridMode);
  add(h.gridOperation);
  add(h.gridDirection);
  add(h.gridRepetitions);
  add(h.gridColDelta);
  add(h.gridColOffset);
  add(h.gridRowDelta);
  add(h.gridRowOffset);
  add(h.bandwidth);
  add(h.center);
  add(h.nenbw);
  // The name is the one part whose length varies. Placed last, it leaves each earlier value at the
  // same offset in every key, so no separator or length is needed to keep two different headers
  // apart. A field added to the key belongs above this line.
  key += h.name;
}

}  // namespace

// Scopes nest: the one active before is remembered and put back by the destructor. With A opened
// and then B, B is active and holds A in `outer_`; ending B makes A active again, and ending A
// brings back null.
SharedHeaders::SharedHeaders() : outer_(activeHeaders) { activeHeaders = this; }

// Scopes have to end on the thread that opened them and in reverse order. Were A to end before B,
// B's destructor would make the dead A active again.
SharedHeaders::~SharedHeaders() { activeHeaders = outer_; }

SharedHeaders* SharedHeaders::active() { return activeHeaders; }

// Gives equal headers one and the same element, made at the first request. The lookup inserts an
// empty pointer for a key not seen before, and that emptiness is what the test below recognises as
// "not made yet".
Ptr SharedHeaders::element(ChunkHeader const& header) {
  keyOf(header, key_);
  // An element whose making failed is made again the next time.
  auto& shared = elements_[key_];
  if (!shared) {
    // The temporary MATInterface lives until the end of this statement, so the struct referred to
    // still exists while the repeated one is constructed from it. The cast is to a reference: an
    // element that is no MATStruct throws std::bad_cast and leaves the entry empty.
    shared = makeElement<MATRepeatedStruct>(dynamic_cast<MATStruct const&>(*MATInterface(header).element));
  }
  return shared;
}

// A null header is replaced by one ChunkHeader shared by the whole process, so a record's header
// field is filled either way. Within a SharedHeaders scope, records without a header therefore
// share one element too.
Ptr headerElement(std::shared_ptr<ChunkHeader> const& header) {
  static ChunkHeader const& zero = neverDestroyed<ChunkHeader>();
  ChunkHeader const& h = header ? *header : zero;
  // Outside a scope each call builds an element of its own, even for a header seen before.
  if (SharedHeaders* shared = SharedHeaders::active()) return shared->element(h);
  return MATInterface(h).element;
}

namespace {

// A record of sample columns under construction: the samples, the shape of
// their arrays, and the struct with the header and the timestamps in its
// first two fields.
template <class S>
struct StreamRecord {
  // Every column of the record is made from this one pointer, which gives the arrays the same
  // samples and the same shape.
  SamplesPtr<S> samples;
  std::shared_ptr<MATStruct> record;

  // `gridded`: the arrays take the header's grid; else they are one row.
  template <std::size_t N>
  StreamRecord(Chunks<S> chunks, std::shared_ptr<ChunkHeader> const& header, char const* (&names)[N],
               bool gridded = true)
      : samples(samplesOf(std::move(chunks), header.get(), gridded)),
        record(makeElement<MATStruct>("", 1, 1, N, names)) {
    // `N` is deduced from the names array, so the struct has exactly as many fields as there are
    // names. Fields are addressed by their position in that array, and 0 and 1 are taken here;
    // callers go on from 2.
    record->addElement(0, 0, 0, headerElement(header));
    record->addElement(0, 0, 1, column<std::uint64_t>(samples, mxUINT64_CLASS, [](S const& s) { return s.timestamp; }));
  }

  // `V` and `arrayClass` describe the same type twice and have to be kept in step by hand, as
  // double with mxDOUBLE_CLASS. `get` may run long after record() has returned, when the file is
  // written, so it must not refer to locals.
  template <class V, class Get>
  void add(std::size_t field, MATArrayType_enum arrayClass, Get get) {
    record->addElement(0, 0, field, column<V>(samples, arrayClass, get));
  }
  // Two getters feed a single field, the real and imaginary parts of one complex array.
  template <class GetReal, class GetImaginary>
  void addComplex(std::size_t field, GetReal re, GetImaginary im) {
    record->addElement(0, 0, field, complexColumn(samples, re, im));
  }
  // Holds one element for the whole record, not a value per sample.
  void addContinuity(std::size_t field, ContinuousTime const& continuity) {
    record->addElement(0, 0, field, MATInterface(continuity).element);
  }
};

}  // namespace

// The overloads are told apart by the sample type of the chunks. The continuous time goes unused
// here; it is accepted so that copiedRecord() can call each overload with the same three
// arguments.
Ptr record(Chunks<CoreDouble> chunks, std::shared_ptr<ChunkHeader> const& header, ContinuousTime const&) {
  static char const* names[] = {"header", "timestamp", "value"};
  StreamRecord<CoreDouble> r(std::move(chunks), header, names);
  r.add<double>(2, mxDOUBLE_CLASS, [](CoreDouble const& s) { return s.value; });
  return r.record;
}

Ptr record(Chunks<CoreInteger> chunks, std::shared_ptr<ChunkHeader> const& header, ContinuousTime const&) {
  static char const* names[] = {"header", "timestamp", "value"};
  StreamRecord<CoreInteger> r(std::move(chunks), header, names);
  // Kept as 64-bit integers, since a double cannot hold every integer above 2^53: 9007199254740993
  // would become 9007199254740992.
  r.add<std::int64_t>(2, mxINT64_CLASS, [](CoreInteger const& s) { return s.value; });
  return r.record;
}

Ptr record(Chunks<CoreComplex> chunks, std::shared_ptr<ChunkHeader> const& header, ContinuousTime const&) {
  static char const* names[] = {"header", "timestamp", "value"};
  StreamRecord<CoreComplex> r(std::move(chunks), header, names);
  r.addComplex(2, [](CoreComplex const& s) { return s.real; }, [](CoreComplex const& s) { return s.imag; });
  return r.record;
}

Ptr record(Chunks<CoreDemodSample> chunks, std::shared_ptr<ChunkHeader> const& header,
           ContinuousTime const& continuity) {
  static char const* names[] = {"header", "timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1",
                                "time"};
  using S = CoreDemodSample;
  StreamRecord<S> r(std::move(chunks), header, names);
  r.add<double>(2, mxDOUBLE_CLASS, [](S const& s) { return s.x; });
  r.add<double>(3, mxDOUBLE_CLASS, [](S const& s) { return s.y; });
  r.add<double>(4, mxDOUBLE_CLASS, [](S const& s) { return s.frequency; });
  r.add<double>(5, mxDOUBLE_CLASS, [](S const& s) { return s.phase; });
  // The member `dio` appears in the file under the name "bits", the name CoreDioSample's record
  // uses as well.
  r.add<std::uint32_t>(6, mxUINT32_CLASS, [](S const& s) { return s.dio; });
  r.add<double>(7, mxDOUBLE_CLASS, [](S const& s) { return s.auxin0; });
  r.add<double>(8, mxDOUBLE_CLASS, [](S const& s) { return s.auxin1; });
  r.addContinuity(9, continuity);
  return r.record;
}

Ptr record(Chunks<CoreAuxInSample> chunks, std::shared_ptr<ChunkHeader> const& header,
           ContinuousTime const& continuity) {
  static char const* names[] = {"header", "timestamp", "ch0", "ch1", "time"};
  using S = CoreAuxInSample;
  StreamRecord<S> r(std::move(chunks), header, names);
  r.add<double>(2, mxDOUBLE_CLASS, [](S const& s) { return s.ch0; });
  r.add<double>(3, mxDOUBLE_CLASS, [](S const& s) { return s.ch1; });
  r.addContinuity(4, continuity);
  return r.record;
}

Ptr record(Chunks<CoreDioSample> chunks, std::shared_ptr<ChunkHeader> const& header,
           ContinuousTime const& continuity) {
  static char const* names[] = {"header", "timestamp", "bits", "time"};
  StreamRecord<CoreDioSample> r(std::move(chunks), header, names);
  r.add<std::uint32_t>(2, mxUINT32_CLASS, [](CoreDioSample const& s) { return s.bits; });
  r.addContinuity(3, continuity);
  return r.record;
}

Ptr record(Chunks<CoreImpedanceSample> chunks, std::shared_ptr<ChunkHeader> const& header,
           ContinuousTime const& continuity) {
  // Eleven names, so the indexes run from 0 to 10 and "time" is 10. A name inserted in the middle
  // shifts the index of each field after it in the calls below.
  static char const* names[] = {"header", "timestamp", "z", "frequency", "phase", "flags", "param0", "param1",
                                "drive",  "bias",      "time"};
  using S = CoreImpedanceSample;
  StreamRecord<S> r(std::move(chunks), header, names);
  r.addComplex(2, [](S const& s) { return s.realz; }, [](S const& s) { return s.imagz; });
  r.add<double>(3, mxDOUBLE_CLASS, [](S const& s) { return s.frequency; });
  r.add<double>(4, mxDOUBLE_CLASS, [](S const& s) { return s.phase; });
  r.add<std::uint32_t>(5, mxUINT32_CLASS, [](S const& s) { return s.flags; });
  r.add<double>(6, mxDOUBLE_CLASS, [](S const& s) { return s.param0; });
  r.add<double>(7, mxDOUBLE_CLASS, [](S const& s) { return s.param1; });
  r.add<double>(8, mxDOUBLE_CLASS, [](S const& s) { return s.drive; });
  r.add<double>(9, mxDOUBLE_CLASS, [](S const& s) { return s.bias; });
  r.addContinuity(10, continuity);
  return r.record;
}

// Counter and trigger samples keep one row whatever the header's grid.
Ptr record(Chunks<CoreCounterSample> chunks, std::shared_ptr<ChunkHeader> const& header, ContinuousTime const&) {
  static char const* names[] = {"header", "timestamp", "counter", "trigger"};
  using S = CoreCounterSample;
  // `false` affects only the shape of the arrays; the header itself is still stored in field 0.
  StreamRecord<S> r(std::move(chunks), header, names, false);
  r.add<std::int32_t>(2, mxINT32_CLASS, [](S const& s) { return s.counter; });
  r.add<std::uint32_t>(3, mxUINT32_CLASS, [](S const& s) { return s.trigger; });
  return r.record;
}

Ptr record(Chunks<CoreTriggerSample> chunks, std::shared_ptr<ChunkHeader> const& header, ContinuousTime const&) {
  static char const* names[] = {"header",     "timestamp", "sampletick", "trigger", "missedtrigger",
                                "awgtrigger", "dio",       "sequenceindex"};
  using S = CoreTriggerSample;
  StreamRecord<S> r(std::move(chunks), header, names, false);
  r.add<std::uint64_t>(2, mxUINT64_CLASS, [](S const& s) { return s.sampletick; });
  r.add<std::uint32_t>(3, mxUINT32_CLASS, [](S const& s) { return s.trigger; });
  r.add<std::uint32_t>(4, mxUINT32_CLASS, [](S const& s) { return s.missedtriggers; });
  r.add<std::uint32_t>(5, mxUINT32_CLASS, [](S const& s) { return s.awgtrigger; });
  r.add<std::uint32_t>(6, mxUINT32_CLASS, [](S const& s) { return s.dio; });
  r.add<std::uint32_t>(7, mxUINT32_CLASS, [](S const& s) { return s.sequenceindex; });
  return r.record;
}

// Plain integers are one row of values, without a record.
Ptr record(Chunks<std::uint64_t> chunks, std::shared_ptr<ChunkHeader> const&, ContinuousTime const&) {
  // The result is the bare numeric array, not a struct, so code handling records in general cannot
  // count on a header or timestamp field here.
  return column<std::uint64_t>(samplesOf(std::move(chunks), nullptr, false), mxUINT64_CLASS,
                               [](std::uint64_t v) { return v; });
}

}  // namespace matcolumns

namespace {

// A chunk given by reference is copied: the record draws from it later.
template <class S>
MATBase::Ptr_t copiedRecord(QxDataChunk<S> const& chunk) {
  // The copy is owned by the record through the shared pointer, so the original chunk may change
  // or go away before the file is written. The header and the continuous time are taken from the
  // original, as both are turned into elements during this call.
  return matcolumns::record(matcolumns::Chunks<S>{std::make_shared<QxDataChunk<S>>(chunk)}, chunk.header,
                            chunk.continuousTime);
}

}  // namespace

// The unnamed bool is ignored here and in the constructors below: either value gives the same
// element.
MATInterface::MATInterface(QxDataChunk<CoreDouble> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreInteger> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreComplex> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreDemodSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreAuxInSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreDioSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreImpedanceSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreCounterSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<CoreTriggerSample> const& chunk, bool) : element(copiedRecord(chunk)) {}
MATInterface::MATInterface(QxDataChunk<std::uint64_t> const& chunk, bool) : element(copiedRecord(chunk)) {}

}  // namespace tolva
