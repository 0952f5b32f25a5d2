// The ids, layouts and enumerant numbers the data servers rely on, checked
// against what the schema compiler produced. A schema edit that changes any of
// them fails the build here.

#include <capnp/schema.h>
#include <capnp/stream.capnp.h>

#include "tolva/io/protocol/capnp/common/complex.capnp.h"
#include "tolva/io/protocol/capnp/common/error.capnp.h"
#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"
#include "tolva/io/protocol/capnp/common/result.capnp.h"
#include "tolva/io/protocol/capnp/common/rhv_vectors.capnp.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"
#include "tolva/io/protocol/capnp/streaming/streaming.capnp.h"

namespace {

using namespace tolva_capnp;

// Usable in static_assert because capnp::typeId is a constant expression that reads the id from
// the generated code.
template <class T, unsigned long long Id>
constexpr bool hasId = capnp::typeId<T>() == Id;

// Compares the sizes of a struct's two sections: data in 8-byte words, and pointers. For example,
// 2 and 0 mean 16 bytes of plain data and no pointers. A field that fits into unused bits leaves
// both numbers as they are, so this check does not notice it. The numbers come from the
// _capnpPrivate part of the generated class.
template <class T, unsigned DataWords, unsigned Pointers>
constexpr bool hasLayout =
    T::_capnpPrivate::dataWordSize == DataWords && T::_capnpPrivate::pointerCount == Pointers;

// Common value and error records.
static_assert(hasId<Complex, 0xaaf1afaf97b4b157> && hasLayout<Complex, 2, 0>);
// An enum has no sections of its own, so only its id can be checked.
static_assert(hasId<ErrorKind, 0xb7e671e24a9802bd>);
static_assert(hasId<Error, 0xc4e34e4c517d11d9> && hasLayout<Error, 1, 3>);
// Result<> leaves the type parameters at their defaults. The id and the layout are the same for
// every choice of parameters, so this also covers Result<AnnotatedValue, Error>.
static_assert(hasId<Result<>, 0xbab0f33e1934323d> && hasLayout<Result<>, 1, 1>);
// This is the struct from the schema, found through the using directive, and not capnp::Void.
static_assert(hasId<Void, 0xdf7fe8e981437816> && hasLayout<Void, 0, 0>);
// The data word holds the element type and the pointer leads to the bytes.
static_assert(hasId<VectorData, 0x994c65b80df38978> && hasLayout<VectorData, 1, 1>);
// Has the same shape as VectorData, but its pointer leads to a list of segments; only the id sets
// the two apart in these checks.
static_assert(hasId<LargeVectorData, 0xd948f7b09959b00a> && hasLayout<LargeVectorData, 1, 1>);
// Without pointers, each sample is a flat block: 2 words are 16 bytes here, and the 5 words of a
// TriggerSample are 40.
static_assert(hasId<CntSample, 0xe9370bd8287d6065> && hasLayout<CntSample, 2, 0>);
static_assert(hasId<TriggerSample, 0xdeb72097c27d0d95> && hasLayout<TriggerSample, 5, 0>);
// The union members share this space. A 64-bit number fills one data word, so the union tag needs
// the other, and members such as text or structs use the single pointer.
static_assert(hasId<Value, 0xb1838b4771be75ac> && hasLayout<Value, 2, 1>);
// Both fields, metadata and value, are structs reached by pointer, so no data word is needed.
static_assert(hasId<AnnotatedValue, 0xf408ee376e837cdc> && hasLayout<AnnotatedValue, 0, 2>);
static_assert(hasId<AnnotatedValue::Metadata, 0xad53d8ca57af3018> && hasLayout<AnnotatedValue::Metadata, 1, 1>);
static_assert(hasId<RhvDemodulatorVectorData, 0x9b03e3e3e6006582> && hasLayout<RhvDemodulatorVectorData, 9, 2>);
// Only the id is checked here, not the layout.
static_assert(hasId<RhvDemodulatorVectorData::Properties, 0xd475786ca25c300d>);
static_assert(hasId<RhvResultLoggerVectorData, 0xbba061f579761ddd> && hasLayout<RhvResultLoggerVectorData, 9, 1>);
static_assert(hasId<RhvResultLoggerVectorData::Properties, 0xddb7b421ea0eec5e>);
static_assert(hasId<RhvResultLoggerVectorData::Vector, 0x980b68b5449bdf12>);

// Hello message.
static_assert(hasId<HelloMsg, 0xd62994dbff882318> && hasLayout<HelloMsg, 1, 2>);
static_assert(hasId<HelloMsg::Kind, 0x8dc0ce66c2de04e2>);
static_assert(hasId<HelloMsg::Protocol, 0xe737d5f7b51820cf>);
// HelloMessage::toString pads to this length, so a hello's JSON text may have at most 254
// characters. Both ends must agree on it to know where the hello stops.
static_assert(HelloMsg::FIXED_LENGTH == 256);

// Orchestrator.
static_assert(hasId<Orchestrator, 0xc4f8eb57ff6a6601>);
// Nested types are checked one by one, because a type that declares no id gets one derived from
// its parent's id and its own name.
static_assert(hasId<Orchestrator::ErrorCode, 0xfbae13420614145a>);
static_assert(hasId<Orchestrator::Error, 0x8e3d8f0587488365> && hasLayout<Orchestrator::Error, 1, 1>);
static_assert(hasId<DeviceInterface, 0xb2cb5725fb3efecc>);
static_assert(hasId<DeviceConnectionSettings, 0x9e93174950a60922> && hasLayout<DeviceConnectionSettings, 1, 0>);
static_assert(hasId<DeviceIdentifier, 0xad910ed0a4f023e7> && hasLayout<DeviceIdentifier, 0, 1>);
static_assert(hasId<ClientWireProtocol, 0xe1f874dc54525678>);
// The three pointers are host, uid and version; port, protocol, the remote flag and the deprecated
// version number share the one data word.
static_assert(hasId<KernelDescriptor, 0xb16d65575faa88ac> && hasLayout<KernelDescriptor, 1, 3>);
// Parameter and result structs that a method declares inline get ids derived from the interface id
// and the method's ordinal. Renumbering a method therefore shows up in these checks.
static_assert(hasId<Orchestrator::GetKernelInfoParams, 0xcbd1693fc328df64>);
static_assert(hasId<Orchestrator::GetKernelInfoResults, 0xcb4a5fc6ade29f58>);
static_assert(hasId<Orchestrator::GetSelfKernelInfoParams, 0xab64c1f13848254b>);
static_assert(hasId<Orchestrator::GetSelfKernelInfoResults, 0xecf8b39ed4af8d7a>);
static_assert(hasId<Orchestrator::GetWskKernelInfoParams, 0xff568f8e2818705f>);
static_assert(hasId<Orchestrator::GetWskKernelInfoResults, 0x8dc8e251a374095e>);
static_assert(hasId<Orchestrator::GetCapabilityVersionParams, 0x953829e6032f0e2a>);
static_assert(hasId<Orchestrator::GetCapabilityVersionResults, 0xa93cc9ba0f271aec>);

// Session.
static_assert(hasId<Session, 0xb9d445582da4a55c>);
static_assert(hasId<ReturnFromSetWhen, 0xdd2da53aac55edf9>);
static_assert(hasId<LookupMode, 0xda5049b5e072f425>);
static_assert(hasId<Session::ListNodesParams, 0x92035429255ef5a8> && hasLayout<Session::ListNodesParams, 1, 2>);
static_assert(hasId<Session::ListNodesResults, 0xebd34bdb74c961b0> && hasLayout<Session::ListNodesResults, 0, 1>);
// The deprecated calls stay pinned like the others; GenericGetResponse still accepts the results
// of this one.
static_assert(hasId<Session::DeprecatedGetValuesParams, 0xcd242e1bb990dfe7> &&
              hasLayout<Session::DeprecatedGetValuesParams, 0, 2>);
static_assert(hasId<Session::DeprecatedGetValuesResults, 0xe948518c129575bb>);
static_assert(hasId<Session::DeprecatedSetValueParams, 0xa8f6fded40f38065> &&
              hasLayout<Session::DeprecatedSetValueParams, 1, 2>);
static_assert(hasId<Session::DeprecatedSetValueResults, 0x8aef0146a9595df9>);
static_assert(hasId<Session::SubscribeParams, 0xb9b18be9afb1b3e4> && hasLayout<Session::SubscribeParams, 0, 1>);
static_assert(hasId<Session::SubscribeResults, 0xa0ca6692df48c93f>);
// No data and no pointers: the request carries no arguments.
static_assert(hasId<Session::DisconnectDeviceParams, 0xe682e60b2cd90782> &&
              hasLayout<Session::DisconnectDeviceParams, 0, 0>);
static_assert(hasId<Session::ListNodesJsonParams, 0xcd837fe86531f6c1> &&
              hasLayout<Session::ListNodesJsonParams, 1, 2>);
static_assert(hasId<Session::ListNodesJsonResults, 0xa8151642645bfa32>);
static_assert(hasId<Session::UnsubscribeParams, 0xb16a1640db91e61c> && hasLayout<Session::UnsubscribeParams, 0, 2>);
static_assert(hasId<Session::GetSessionVersionParams, 0xd77d14cf14b3405a>);
static_assert(hasId<Session::GetSessionVersionResults, 0xcc68434da57cf6b3>);
// Has the same layout as SetValueParams below, so in these checks only the id distinguishes the
// two requests.
static_assert(hasId<Session::DeprecatedSetValue2Params, 0xdae05cd32680aba1> &&
              hasLayout<Session::DeprecatedSetValue2Params, 1, 3>);
static_assert(hasId<Session::DeprecatedSetValue2Results, 0xfd47648e56c0e689>);
static_assert(hasId<Session::SetValueParams, 0x9fe29a10493e27c7> && hasLayout<Session::SetValueParams, 1, 3>);
static_assert(hasId<Session::SetValueResults, 0x9474d85f26f63900> && hasLayout<Session::SetValueResults, 0, 1>);
static_assert(hasId<Session::GetValueParams, 0xc5e872236cc4917b> && hasLayout<Session::GetValueParams, 1, 2>);
static_assert(hasId<Session::GetValueResults, 0xce98719dbad0a401>);

// Streaming.
static_assert(hasId<StreamingHandle, 0xf51e28a7f5b41574>);
static_assert(hasId<StreamingHandle::SendValuesParams, 0xa30bad0f967c47b6>);
// Belongs to Cap'n Proto itself, from stream.capnp: the result type of methods declared with `->
// stream`.
static_assert(hasId<capnp::StreamResult, 0x995f9a3377c0b16e>);
// Three pointers and no plain data, so a number or flag added to this struct would need a data
// word and fail the check.
static_assert(hasId<Subscription, 0xedac21a53de1b1d4> && hasLayout<Subscription, 0, 3>);

}  // namespace
