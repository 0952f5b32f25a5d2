/*
 * Maps the fields of each sample or header type to HDF5 dataset names, as structs of strings
 * chosen at compile time. Code that handles a file format names the format as template argument,
 * gets the matching specialization, creates an object of it and reads the strings through its
 * members. The tables hold no logic and share no state, so they need no order of calls. Changing a
 * string changes the name looked up or written wherever the table is used, while renaming a member
 * breaks the code that refers to it.
 */
#pragma once

#include <string>

// The dataset names of each sample field in the HDF5 files, one table per
// sample type. The tables are the only source of these names.
namespace tolva::variableNames {

// An empty tag: it carries no data and serves as the template argument that selects the
// specializations below.
struct HDF5 {};

// Declared without a definition, as are the other primary templates here: creating a table for a
// format that has no specialization fails to compile instead of giving empty names.
template <class Format> struct qxDemodSampleNames;
template <> struct qxDemodSampleNames<HDF5> {
  // The names are default member initializers, so a table made with {} is complete, and each
  // object owns its own copies of the strings.
  std::string timestamp = "timestamp", x = "x", y = "y", frequency = "frequency", phase = "phase", dio = "dio",
              trigger = "trigger", auxin0 = "auxin0", auxin1 = "auxin1";
};

template <class Format> struct CoreStringNames;
// The string, integer, double and complex tables hold the same two names but are separate types,
// so that one can gain a field without touching the others.
template <> struct CoreStringNames<HDF5> {
  std::string timestamp = "timestamp", value = "value";
};

template <class Format> struct CoreIntegerNames;
template <> struct CoreIntegerNames<HDF5> {
  std::string timestamp = "timestamp", value = "value";
};

template <class Format> struct CoreDoubleNames;
template <> struct CoreDoubleNames<HDF5> {
  std::string timestamp = "timestamp", value = "value";
};

template <class Format> struct CoreComplexNames;
template <> struct CoreComplexNames<HDF5> {
  std::string timestamp = "timestamp", value = "value";
};

// Plain texts and plain unsigned values: no timestamp.
template <class Format> struct PlainValueNames;
template <> struct PlainValueNames<HDF5> {
  std::string value = "value";
};

template <class Format> struct CoreAuxInSampleNames;
template <> struct CoreAuxInSampleNames<HDF5> {
  // The channels are ch0 and ch1 here but auxin0 and auxin1 in qxDemodSampleNames, so code for one
  // table cannot take its names from the other.
  std::string timestamp = "timestamp", ch0 = "ch0", ch1 = "ch1";
};

template <class Format> struct CoreDioSampleNames;
template <> struct CoreDioSampleNames<HDF5> {
  // The field is called bits here, whereas the demodulator and trigger tables have a dio name.
  std::string timestamp = "timestamp", bits = "bits";
};

template <class Format> struct CorePwaWaveNames;
template <> struct CorePwaWaveNames<HDF5> {
  std::string timestamp = "timestamp", samplecount = "samplecount", inputselect = "inputselect",
              oscselect = "oscelect", harmonic = "harmonic", frequency = "frequency", type = "type", mode = "mode",
              overflow = "overflow", commensurable = "commensurable", binphase = "binphase", x = "x", y = "y",
              countbin = "countbin";
};

template <class Format> struct qxScopeWaveNames;
template <> struct qxScopeWaveNames<HDF5> {
  // Three separate time names: timestamp, firstsampletimestamp and triggertimestamp are distinct
  // datasets and must stay distinct strings.
  std::string timestamp = "timestamp", firstsampletimestamp = "firstsampletimestamp",
              triggertimestamp = "triggertimestamp", dt = "dt", enabledchannels = "enabledchannels",
              channelenable = "channelenable", channelinput = "channelinput", triggerenable = "triggerenable",
              triggerinput = "triggerinput", channelbwlimit = "channelbwlimit", channelmath = "channelmath",
              channelscaling = "channelscaling", channeloffset = "channeloffset", sequencenumber = "sequencenumber",
              segmentnumber = "segmentnumber", totalsegments = "totalsegments", blocknumber = "blocknumber",
              totalsamples = "totalsamples", datatransfermode = "datatransfermode", blockmarker = "blockmarker",
              flags = "flags", sampleformat = "sampleformat", centerfrequency = "centerfrequency",
              samplecount = "samplecount", wave = "wave";
};

template <class Format> struct CoreTreeChangeNames;
template <> struct CoreTreeChangeNames<HDF5> {
  std::string timestamp = "timestamp", action = "action", name = "name";
};

template <class Format> struct QXSweeperHeaderNames;
template <> struct QXSweeperHeaderNames<HDF5> {
  // Has no timestamp, unlike the spectrum and advisor tables, so code written for several of these
  // tables cannot rely on that member.
  std::string samplecount = "samplecount", flags = "flags", sampleformat = "sampleformat", sweepmode = "sweepmode",
              bandwidthmode = "bandwidthmode";
};

template <class Format> struct CoreSpectrumWaveNames;
template <> struct CoreSpectrumWaveNames<HDF5> {
  std::string timestamp = "timestamp", samplecount = "samplecount", flags = "flags", sampleformat = "sampleformat",
              spectrummode = "spectrummode", window = "window", bandwidth = "bandwidth", rate = "rate",
              center = "center", resolution = "resolution", aliasingreject = "aliasingreject", nenbw = "nenbw",
              overlap = "overlap";
};

template <class Format> struct CoreAdvisorWaveNames;
template <> struct CoreAdvisorWaveNames<HDF5> {
  std::string timestamp = "timestamp", samplecount = "samplecount", flags = "flags", sampleformat = "sampleformat";
};

template <class Format> struct CoreAsyncReplyNames;
template <> struct CoreAsyncReplyNames<HDF5> {
  std::string timestamp = "timestamp", sampletimestamp = "sampletimestamp", command = "command",
              resultcode = "resultcode", tag = "tag";
};

template <class Format> struct CoreVectorDataNames;
template <> struct CoreVectorDataNames<HDF5> {
  std::string timestamp = "timestamp", flags = "flags", vector = "vector";
};

template <class Format> struct qxImpedanceSampleNames;
template <> struct qxImpedanceSampleNames<HDF5> {
  // The impedance has two names, realz and imagz, while CoreComplexNames has the single name
  // value.
  std::string timestamp = "timestamp", realz = "realz", imagz = "imagz", frequency = "frequency", phase = "phase",
              flags = "flags", trigger = "trigger", param0 = "param0", param1 = "param1", drive = "drive",
              bias = "bias";
};

template <class Format> struct CoreCounterSampleNames;
template <> struct CoreCounterSampleNames<HDF5> {
  std::string timestamp = "timestamp", counter = "counter", trigger = "trigger";
};

template <class Format> struct CoreTriggerSampleNames;
template <> struct CoreTriggerSampleNames<HDF5> {
  std::string timestamp = "timestamp", sampletick = "sampletick", trigger = "trigger",
              missedtrigger = "missedtrigger", awgtrigger = "awgtrigger", dio = "dio",
              sequenceindex = "sequenceindex";
};

}  // namespace tolva::variableNames
