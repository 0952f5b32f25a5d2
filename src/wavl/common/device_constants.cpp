/*
 * Builds the constants record of a target in layers. A base set fills every field, a second set
 * copies it and overrides what the later targets share, and the switch in getDeviceConstants
 * overrides the rest per target. A field that a layer leaves alone keeps the value of the layer
 * below, so an edit to the base set also reaches each later target that does not override that
 * field.
 */
#include "wavl/common/device_constants.h"

#include "base/errors/exception.h"

namespace tolva {
namespace {

DeviceConstants alvekConstants(AwgDeviceType type) {
  DeviceConstants c;
  c.type = type;
  c.fifoPlayMode = false;
  c.bitstreamVersion = 0x95b2;
  c.waveformCacheSize = 0x20000;
  c.cachePageSize = 32;
  c.cacheLineSize = 4096;
  c.waveformLineLimit = 4;
  c.fifoWaveformLineLimit = 2;
  c.longPlayLines = 16;
  c.allocationGranule = 64;
  c.registerCount = 16;
  c.userRegisterCount = 1024;
  c.spareWord2 = 4444;
  c.waitOverhead = 6;
  c.minPlayLength = 16;
  c.playLengthGranule = 8;
  c.minDigTriggerWaveLength = 0;
  c.spareWord3 = 16;
  c.sampleBits = 16;
  c.counterCount = 0;
  c.spareWord4 = 1024;
  c.waveIndexLimit = 16000;
  c.userRegAccessCode = 0;
  c.sampleRate = 1.8e9;
  c.feedbackSourceShift = 0;
  c.oscPhaseResetDelay = 0;
  c.mappedWaveformMemory = false;
  c.oscillatorsPerChannel = 0;
  c.holdPlaysSkipCwvf = false;
  return c;
}

// The later generations share most values.
DeviceConstants laterConstants(AwgDeviceType type) {
  // Cache size, bitstream version and sample rate still hold the base values on return, so each
  // caller must set its own.
  DeviceConstants c = alvekConstants(type);
  c.cachePageSize = 64;
  c.spareWord2 = 3333;
  // At 16 bits a sample, 32 samples fill 64 bytes, one cache page; the base set's 16 samples fill
  // its 32-byte page likewise.
  c.minPlayLength = 32;
  c.playLengthGranule = 16;
  c.minDigTriggerWaveLength = 128;
  c.counterCount = 2;
  c.userRegAccessCode = 1165;
  c.mappedWaveformMemory = true;
  return c;
}

}  // namespace

DeviceConstants getDeviceConstants(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceTypeAlvek:
    case AwgDeviceTypeDorvel:
      return alvekConstants(type);
    case AwgDeviceTypeBrenik: {
      DeviceConstants c = laterConstants(type);
      c.fifoPlayMode = true;
      c.bitstreamVersion = 0x110d8;
      c.waveformCacheSize = 0x100000;
      c.spareWord3 = 32;
      c.spareWord4 = 16384;
      c.sampleRate = 2.4e9;
      c.feedbackSourceShift = 10;
      c.oscPhaseResetDelay = 5;
      c.oscillatorsPerChannel = 0;
      c.holdPlaysSkipCwvf = true;
      return c;
    }
    case AwgDeviceTypeCeldraQa: {
      DeviceConstants c = laterConstants(type);
      c.bitstreamVersion = 0x110f6;
      c.waveformCacheSize = 0x100000;
      c.spareWord3 = 32;
      c.spareWord4 = 16384;
      c.sampleRate = 2.0e9;
      c.feedbackSourceShift = 10;
      c.oscPhaseResetDelay = 0;
      c.oscillatorsPerChannel = 6;
      c.holdPlaysSkipCwvf = false;
      return c;
    }
    case AwgDeviceTypeCeldraSg:
    case AwgDeviceTypeCeldraQcSg: {
      DeviceConstants c = laterConstants(type);
      // Apart from the type field, the two targets of this case differ only here.
      c.bitstreamVersion = type == AwgDeviceTypeCeldraSg ? 0x110a8 : 0x110f6;
      c.waveformCacheSize = 0x60000;
      c.waveformLineLimit = 104;
      c.spareWord3 = 16;
      c.spareWord4 = 32768;
      c.sampleRate = 2.0e9;
      c.feedbackSourceShift = 12;
      c.oscPhaseResetDelay = 3;
      c.oscillatorsPerChannel = 8;
      c.holdPlaysSkipCwvf = true;
      return c;
    }
    // There is no default label: a value outside the enumerators also leaves the switch and ends
    // in the throw below.
    case AwgDeviceTypeNone:
      break;
  }
  BOOST_THROW_EXCEPTION(QXAWGCompilerException("Instantiated compiler for unsupported device type"));
}

}  // namespace tolva
