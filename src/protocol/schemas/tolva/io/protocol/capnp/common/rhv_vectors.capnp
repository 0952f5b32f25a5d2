@0xb49d83187f644d94;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

using import "/tolva/io/protocol/capnp/common/complex.capnp".Complex;

struct RhvDemodulatorVectorData @0x9b03e3e3e6006582 {
  properties :group {
    timestamp @0 :UInt64;
    dt @1 :UInt64;
    burstLength @2 :UInt32;
    burstOffset @3 :UInt32;
    triggerIndex @4 :UInt32;
    triggerTimestamp @5 :UInt64;
    centerFreq @6 :Float64;
    rfPath @7 :Bool;
    oscillatorSource @8 :UInt16;
    harmonic @9 :UInt16;
    triggerSource @10 :UInt8;
    signalSource @11 :UInt16;
    oscillatorFreq @12 :Float64;
    scaling @13 :Float64;
  }
  x @14 :List(Float64);
  y @15 :List(Float64);
}

struct RhvResultLoggerVectorData @0xbba061f579761ddd {
  properties :group {
    timestamp @0 :UInt64;
    jobId @1 :UInt32;
    repetitionId @2 :UInt32;
    scaling @3 :Float64;
    centerFrequency @4 :Float64;
    dataSource @5 :UInt32;
    numSamples @6 :UInt32;
    numSpectrSamples @7 :UInt32;
    numAverages @8 :UInt32;
    numAcquired @9 :UInt32;
    holdoffErrorsReslog @10 :UInt16;
    holdoffErrorsReadout @11 :UInt16;
    holdoffErrorsSpectr @12 :UInt16;
    firstSampleTimestamp @13 :UInt64;
  }
  vector :union {
    real @14 :List(Float64);
    complex @15 :List(Complex);
  }
}
