@0xfca5cbb23425bcc7;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

using import "/tolva/io/protocol/capnp/common/complex.capnp".Complex;
using import "/tolva/io/protocol/capnp/common/error.capnp".Error;
using import "/tolva/io/protocol/capnp/common/rhv_vectors.capnp".RhvDemodulatorVectorData;
using import "/tolva/io/protocol/capnp/common/rhv_vectors.capnp".RhvResultLoggerVectorData;

# An empty struct of our own (not the built-in Void): members that carry
# nothing point to it.
struct Void {}

# One device vector as raw bytes.
struct VectorData @0x994c65b80df38978 {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  data @3 :Data;
}

# A vector too large for one blob: the segments in order are the vector.
struct LargeVectorData @0xd948f7b09959b00a {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  dataSegments @3 :List(Data);
}

struct CntSample @0xe9370bd8287d6065 {
  timestamp @0 :UInt64;
  counter @1 :Int32;
  trigger @2 :UInt32;
}

struct TriggerSample @0xdeb72097c27d0d95 {
  timestamp @0 :UInt64;
  sampleTick @1 :UInt64;
  trigger @2 :UInt32;
  missedTriggers @3 :UInt32;
  awgTrigger @4 :UInt32;
  dio @5 :UInt32;
  sequenceIndex @6 :UInt32;
}

# One node value; exactly one member is set.
struct Value @0xb1838b4771be75ac {
  union {
    int64 @0 :Int64;
    double @1 :Float64;
    complex @2 :Complex;
    string @3 :Text;
    vectorData @4 :VectorData;
    cntSample @5 :CntSample;
    triggerSample @6 :TriggerSample;
    none @7 :Void;
    streamingError @8 :Error;
    rhvDemodData @9 :RhvDemodulatorVectorData;
    rhvResultLoggerData @10 :RhvResultLoggerVectorData;
    vectorCntSamples @11 :List(CntSample);
    vectorTriggerSamples @12 :List(TriggerSample);
    largeVectorData @13 :LargeVectorData;
  }
}

# A value with its node path and device timestamp (0 when it has none).
struct AnnotatedValue @0xf408ee376e837cdc {
  metadata @0 :Metadata;
  value @1 :Value;

  struct Metadata @0xad53d8ca57af3018 {
    timestamp @0 :UInt64;
    path @1 :Text;
  }
}
