@0x9c2e0a9bb9b48f32;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tolva_capnp");

using import "/tolva/io/protocol/capnp/common/result.capnp".Result;

# Tells which kernel serves a device and how to reach it.
interface Orchestrator @0xc4f8eb57ff6a6601 {
  const capabilityVersion :Text = "1.7.0";

  enum ErrorCode @0xfbae13420614145a {
    ok @0;
    unknown @1;
    kernelNotFound @2;
    illegalDeviceIdentifier @3;
    deviceNotVisible @4;
    kernelLaunchFailure @5;
    firmwareUpdateRequired @6;
    interfaceMismatch @7;
    differentInterfaceInUse @8;
    deviceInUse @9;
    unsupportedApiLevel @10;
    badRequest @11;
  }

  struct Error @0x8e3d8f0587488365 {
    code @0 :ErrorCode;
    message @1 :Text;
  }

  getCapabilityVersion @3 () -> (version :Text);
  getKernelInfo @0 (device :DeviceIdentifier, devConnSettings :DeviceConnectionSettings)
      -> (result :Result(KernelDescriptor, Error));
  getSelfKernelInfo @1 () -> (result :Result(KernelDescriptor, Error));
  getWskKernelInfo @2 () -> (result :Result(KernelDescriptor, Error));
}

enum DeviceInterface @0xb2cb5725fb3efecc {
  none @0;
  usb @1;
  ip @2;
  pcie @3;
  unknown @4;
}

struct DeviceConnectionSettings @0x9e93174950a60922 {
  interface @0 :DeviceInterface = none;
  disableKernelAutoLaunch @1 :Bool = false;
  apiLevel @2 :UInt8 = 6;
}

struct DeviceIdentifier @0xad910ed0a4f023e7 {
  deviceId @0 :Text;
}

enum ClientWireProtocol @0xe1f874dc54525678 {
  binmsg @0;
  capnp @1;
}

# Where a kernel listens.
struct KernelDescriptor @0xb16d65575faa88ac {
  host @0 :Text;
  port @1 :UInt16;
  protocol @2 :ClientWireProtocol;
  uid @4 :Data;
  isRemote @5 :Bool;
  version @6 :Text;
  # No longer used: written as 0, ignored on reading.
  deprecatedSessionProtocolVersion @3 :UInt16;
}
