/*
 * Defines the records of the session's calls, each a small class that holds the call's arguments,
 * a flag and a readable name. The templates in detail carry the common shapes: CommandKind
 * supplies flag, asString and, through its base, accept, while the others add a path, a value,
 * flags or a device. A consumer reads the flag or passes a visitor to accept, which leads to the
 * overload for the concrete class. Paths, strings and bytes are views, so the caller's memory must
 * outlive the record. Transactional sets can also produce their plain counterpart.
 */
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cmdlog/api_command_info.h"
#include "tolva/qx_api_version.h"

namespace tolva {

using CommandBytes = std::span<std::uint8_t const>;
using CommandComplex = std::complex<double>;

namespace detail {

// A kind's name as a template argument, so that one line declares a kind.
template <std::size_t N>
struct KindName {
  // Not explicit, so a string literal can stand directly as a template argument. N is deduced from
  // the literal and includes the terminating zero: "sync" gives N = 5. That zero is copied too,
  // and asString relies on it to find the end of the text.
  constexpr KindName(char const (&name)[N]) { std::copy_n(name, N, text); }
  // Has to stay public: a class type can serve as a template argument only if its data members are
  // public.
  char text[N];
};

// T must be the class that derives from this template, because accept casts the object down to T
// to pick the visitor's overload. A wrong T would compile and send the record to the wrong visit.
template <class T, std::uint32_t Flag, KindName Name>
class CommandKind : public VisitableApiCommandInfo<T> {
 public:
  // The same bit as flag() gives, readable from the type without a record.
  static constexpr std::uint32_t kindFlag = Flag;
  std::uint32_t flag() const override { return Flag; }
  std::string asString() const override { return Name.text; }
};

template <class T, std::uint32_t Flag, KindName Name>
class PathCommand : public CommandKind<T, Flag, Name> {
 public:
  explicit PathCommand(std::string_view path) : path(path) {}
  std::string_view const path;
};

// V is stored by value: numbers, complex values and VectorParams are copied whole, while a
// string_view or a byte span copies just pointer and length. The const members fix a record once
// it is built and rule out assignment.
template <class T, class V, std::uint32_t Flag, KindName Name>
class PathValueCommand : public CommandKind<T, Flag, Name> {
 public:
  PathValueCommand(std::string_view path, V value) : path(path), value(value) {}
  std::string_view const path;
  V const value;
};

// Byte values come as a byte span or as text whose characters are the bytes.
template <class T, std::uint32_t Flag, KindName Name>
class PathBytesCommand : public PathValueCommand<T, CommandBytes, Flag, Name> {
 public:
  PathBytesCommand(std::string_view path, CommandBytes value)
      : PathValueCommand<T, CommandBytes, Flag, Name>(path, value) {}
  // Reinterprets the characters in place and copies nothing. The size comes from the view, not
  // from a terminator, so zero bytes inside the text are part of the value.
  PathBytesCommand(std::string_view path, std::string_view value)
      : PathValueCommand<T, CommandBytes, Flag, Name>(
            path, CommandBytes(reinterpret_cast<std::uint8_t const*>(value.data()), value.size())) {}
  // The bytes seen as characters.
  std::string_view text() const {
    // The explicit this-> is needed because value belongs to a base that depends on the template
    // parameters.
    return {reinterpret_cast<char const*>(this->value.data()), this->value.size()};
  }
};

template <class T, std::uint32_t Flag, KindName Name>
class PathFlagsCommand : public CommandKind<T, Flag, Name> {
 public:
  PathFlagsCommand(std::string_view path, std::uint32_t flags) : path(path), flags(flags) {}
  std::string_view const path;  // the whole path expression as the caller gave it
  std::uint32_t const flags;
};

template <class T, std::uint32_t Flag, KindName Name>
class DeviceCommand : public CommandKind<T, Flag, Name> {
 public:
  explicit DeviceCommand(std::string_view deviceId) : deviceId(deviceId) {}
  std::string_view const deviceId;
};

}  // namespace detail

// The flag is 0, so an AND with any mask gives 0: a mask test alone can never select this kind.
class ConnectServerInfo final : public detail::CommandKind<ConnectServerInfo, 0x0, "connect server"> {
 public:
  ConnectServerInfo(std::string_view host, std::uint16_t port, QXAPIVersion_enum apiLevel)
      : host(host), port(port), apiLevel(apiLevel) {}
  std::string_view const host;
  std::uint16_t const port;
  QXAPIVersion_enum const apiLevel;
};

// The using-declaration stands in the private part of the class, yet the record can be built from
// outside, since an inherited constructor keeps the access it has in its base. The same holds for
// the other plain kinds below.
class SetDoubleInfo final : public detail::PathValueCommand<SetDoubleInfo, double, 0x1, "set double"> {
  using PathValueCommand::PathValueCommand;
};
class SetIntInfo final : public detail::PathValueCommand<SetIntInfo, std::int64_t, 0x2, "set int"> {
  using PathValueCommand::PathValueCommand;
};
class SetByteInfo final : public detail::PathBytesCommand<SetByteInfo, 0x4, "set byte"> {
  using PathBytesCommand::PathBytesCommand;
};
class SetStringInfo final : public detail::PathValueCommand<SetStringInfo, std::string_view, 0x8, "set string"> {
  using PathValueCommand::PathValueCommand;
};
class SyncSetDoubleInfo final : public detail::PathValueCommand<SyncSetDoubleInfo, double, 0x10, "sync set double"> {
  using PathValueCommand::PathValueCommand;
};
class SyncSetIntInfo final : public detail::PathValueCommand<SyncSetIntInfo, std::int64_t, 0x20, "sync set int"> {
  using PathValueCommand::PathValueCommand;
};
class SyncSetByteInfo final : public detail::PathBytesCommand<SyncSetByteInfo, 0x40, "sync set byte"> {
  using PathBytesCommand::PathBytesCommand;
};
class SyncSetStringInfo final
    : public detail::PathValueCommand<SyncSetStringInfo, std::string_view, 0x80, "sync set string"> {
  using PathValueCommand::PathValueCommand;
};

class GetDoubleInfo final : public detail::PathCommand<GetDoubleInfo, 0x100, "get double"> {
  using PathCommand::PathCommand;
};
class GetIntInfo final : public detail::PathCommand<GetIntInfo, 0x200, "get int"> {
  using PathCommand::PathCommand;
};
class GetByteInfo final : public detail::PathCommand<GetByteInfo, 0x400, "get byte"> {
  using PathCommand::PathCommand;
};
class GetStringInfo final : public detail::PathCommand<GetStringInfo, 0x800, "get string"> {
  using PathCommand::PathCommand;
};
class GetDemodInfo final : public detail::PathCommand<GetDemodInfo, 0x1000, "get demod"> {
  using PathCommand::PathCommand;
};
class GetDioInfo final : public detail::PathCommand<GetDioInfo, 0x2000, "get dio"> {
  using PathCommand::PathCommand;
};
class GetAuxInInfo final : public detail::PathCommand<GetAuxInInfo, 0x4000, "get auxin"> {
  using PathCommand::PathCommand;
};
class GetComplexInfo final : public detail::PathCommand<GetComplexInfo, 0x8000, "get complex"> {
  using PathCommand::PathCommand;
};

class ListNodesInfo final : public detail::PathFlagsCommand<ListNodesInfo, 0x10000, "list nodes"> {
  using PathFlagsCommand::PathFlagsCommand;
};
class SubscribeInfo final : public detail::PathCommand<SubscribeInfo, 0x20000, "subscribe"> {
  using PathCommand::PathCommand;
};
class UnsubscribeInfo final : public detail::PathCommand<UnsubscribeInfo, 0x40000, "unsubscribe"> {
  using PathCommand::PathCommand;
};
class GetAsEventInfo final : public detail::PathCommand<GetAsEventInfo, 0x80000, "get as event"> {
  using PathCommand::PathCommand;
};
class UpdateInfo final : public detail::CommandKind<UpdateInfo, 0x100000, "update"> {};

class PollEventInfo final : public detail::CommandKind<PollEventInfo, 0x200000, "poll event"> {
 public:
  explicit PollEventInfo(std::int64_t timeoutMs) : timeoutMs(timeoutMs) {}
  std::int64_t const timeoutMs;
};

class PollInfo final : public detail::CommandKind<PollInfo, 0x400000, "poll"> {
 public:
  // The two times have different units: half a second is 0.5 as the duration but 500 as the
  // timeout.
  PollInfo(double durationSeconds, std::int64_t timeoutMs) : durationSeconds(durationSeconds), timeoutMs(timeoutMs) {}
  double const durationSeconds;
  std::int64_t const timeoutMs;
};

class ConnectDeviceInfo final : public detail::CommandKind<ConnectDeviceInfo, 0x800000, "connect device"> {
 public:
  ConnectDeviceInfo(std::string_view deviceId, std::string_view interfaceName)
      : deviceId(deviceId), interfaceName(interfaceName) {}
  std::string_view const deviceId;
  std::string_view const interfaceName;
};
class DisconnectDeviceInfo final : public detail::DeviceCommand<DisconnectDeviceInfo, 0x1000000, "disconnect device"> {
  using DeviceCommand::DeviceCommand;
};
class SyncInfo final : public detail::CommandKind<SyncInfo, 0x2000000, "sync"> {};
class EchoDeviceInfo final : public detail::DeviceCommand<EchoDeviceInfo, 0x4000000, "echo device"> {
  using DeviceCommand::DeviceCommand;
};
class GetInfo final : public detail::PathFlagsCommand<GetInfo, 0x8000000, "get"> {
  using PathFlagsCommand::PathFlagsCommand;
};
class SetComplexInfo final : public detail::PathValueCommand<SetComplexInfo, CommandComplex, 0x10000000, "set complex"> {
  using PathValueCommand::PathValueCommand;
};
// Only element type and count are held, so a formatter cannot write the elements from this record.
class SetVectorInfo final : public detail::PathValueCommand<SetVectorInfo, VectorParams, 0x20000000, "set vector"> {
  using PathValueCommand::PathValueCommand;
};

// A set transaction: the begin, sets that the server applies together, the end.
// The transactional kinds share the transaction bit, so one mask bit selects
// the whole transaction.
class TransactionBeginInfo final : public detail::CommandKind<TransactionBeginInfo, 0x40000000, "begin transaction"> {};

// The flag joins the transaction bit 0x40000000 with 0x2, and the transactional sets of all value
// types carry this same number. A flag therefore does not tell which value type was set; accept
// does.
class TransactionalSetDoubleInfo final
    : public detail::PathValueCommand<TransactionalSetDoubleInfo, double, 0x40000002, "transactional set double"> {
 public:
  using PathValueCommand::PathValueCommand;
  // The result views the same path as this record, so it must be used before the call that pushed
  // the record returns. FormatterCore visits it at once and drops it.
  std::unique_ptr<ApiCommandInfo> toStandardSet() const override;
};
class TransactionalSetComplexInfo final
    : public detail::PathValueCommand<TransactionalSetComplexInfo, CommandComplex, 0x40000002,
                                      "transactional set complex"> {
 public:
  using PathValueCommand::PathValueCommand;
  std::unique_ptr<ApiCommandInfo> toStandardSet() const override;
};
class TransactionalSetIntInfo final
    : public detail::PathValueCommand<TransactionalSetIntInfo, std::int64_t, 0x40000002, "transactional set int"> {
 public:
  using PathValueCommand::PathValueCommand;
  std::unique_ptr<ApiCommandInfo> toStandardSet() const override;
};
class TransactionalSetByteInfo final
    : public detail::PathBytesCommand<TransactionalSetByteInfo, 0x40000002, "transactional set byte"> {
 public:
  using PathBytesCommand::PathBytesCommand;
  std::unique_ptr<ApiCommandInfo> toStandardSet() const override;
};
class TransactionalSetVectorInfo final
    : public detail::PathValueCommand<TransactionalSetVectorInfo, VectorParams, 0x40000002,
                                      "transactional set vector"> {
 public:
  using PathValueCommand::PathValueCommand;
  std::unique_ptr<ApiCommandInfo> toStandardSet() const override;
};

// Shares the transaction bit with the begin, 0x40000000, and the sets, 0x40000002; the low bits
// tell the three apart.
class TransactionEndInfo final : public detail::CommandKind<TransactionEndInfo, 0x40000001, "end transaction"> {};

}  // namespace tolva
