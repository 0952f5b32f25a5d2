/*
 * Builds a visitor over the kinds of command record from one list. TOLVA_API_COMMAND_KINDS applies
 * a macro to each kind name, here first to declare the classes and then to declare a virtual visit
 * overload for each; the source file expands the same list for the definitions. A record's accept
 * calls visit with its own static type, overload resolution picks the slot, and either the
 * visitor's override runs or the base version, which passes the record on to defaultVisit. A new
 * kind therefore needs an entry in the list and a class derived from ApiCommandInfo whose
 * definition the source file includes.
 */
#pragma once

// Every kind of command record, in the order of the visitor's slots: the calls
// the session makes, then the module calls.
#define TOLVA_API_COMMAND_KINDS(X)                                                                     \
  X(ConnectServerInfo)                                                                                 \
  X(SetDoubleInfo)                                                                                     \
  X(SetIntInfo)                                                                                        \
  X(SetByteInfo)                                                                                       \
  X(SetStringInfo)                                                                                     \
  X(SyncSetDoubleInfo)                                                                                 \
  X(SyncSetIntInfo)                                                                                    \
  X(SyncSetByteInfo)                                                                                   \
  X(SyncSetStringInfo)                                                                                 \
  X(GetDoubleInfo)                                                                                     \
  X(GetIntInfo)                                                                                        \
  X(GetByteInfo)                                                                                       \
  X(GetStringInfo)                                                                                     \
  X(GetDemodInfo)                                                                                      \
  X(GetDioInfo)                                                                                        \
  X(GetAuxInInfo)                                                                                      \
  X(GetComplexInfo)                                                                                    \
  X(ListNodesInfo)                                                                                     \
  X(SubscribeInfo)                                                                                     \
  X(UnsubscribeInfo)                                                                                   \
  X(GetAsEventInfo)                                                                                    \
  X(UpdateInfo)                                                                                        \
  X(PollEventInfo)                                                                                     \
  X(PollInfo)                                                                                          \
  X(ConnectDeviceInfo)                                                                                 \
  X(DisconnectDeviceInfo)                                                                              \
  X(SyncInfo)                                                                                          \
  X(EchoDeviceInfo)                                                                                    \
  X(GetInfo)                                                                                           \
  X(SetComplexInfo)                                                                                    \
  X(SetVectorInfo)                                                                                     \
  X(TransactionBeginInfo)                                                                              \
  X(TransactionalSetDoubleInfo)                                                                        \
  X(TransactionalSetComplexInfo)                                                                       \
  X(TransactionalSetIntInfo)                                                                           \
  X(TransactionalSetByteInfo)                                                                          \
  X(TransactionalSetVectorInfo)                                                                        \
  X(TransactionEndInfo)                                                                                \
  TOLVA_MODULE_COMMAND_KINDS(X)

// The list above names this macro before it is defined, which works because a macro body is
// expanded only where the macro is used. X is passed on by name, so the module kinds get the same
// treatment as the session kinds, and this list can also be expanded alone. Each entry but the
// last needs its trailing backslash; one after the last entry would pull the next line into the
// macro.
#define TOLVA_MODULE_COMMAND_KINDS(X)                                                                  \
  X(ModuleSetDoubleVectorInfo)                                                                         \
  X(ModuleSetComplexVectorInfo)                                                                        \
  X(ModuleSetDoubleInfo)                                                                               \
  X(ModuleSetIntInfo)                                                                                  \
  X(ModuleSetStringInfo)                                                                               \
  X(ModuleGetInfo)                                                                                     \
  X(ModuleGetDoubleInfo)                                                                               \
  X(ModuleGetIntInfo)                                                                                  \
  X(ModuleGetStringInfo)                                                                               \
  X(ModuleSubscribeInfo)                                                                               \
  X(ModuleUnsubscribeInfo)                                                                             \
  X(ModuleExecuteInfo)                                                                                 \
  X(ModuleStartInfo)                                                                                   \
  X(ModuleFinishInfo)                                                                                  \
  X(ModuleStopInfo)                                                                                    \
  X(ModuleTriggerInfo)                                                                                 \
  X(ModuleSaveInfo)                                                                                    \
  X(ModuleReadInfo)                                                                                    \
  X(ModuleFinishedInfo)                                                                                \
  X(ModuleStoppedInfo)                                                                                 \
  X(ModuleProgressInfo)                                                                                \
  X(ModuleSetComplexInfo)                                                                              \
  X(ModuleCreateInfo)                                                                                  \
  X(DecoratedModuleCommandInfo)

namespace tolva {

// A name is enough here, since the visitor takes records by reference. Including the record
// headers instead would make a cycle, because api_command_info.h includes this header.
class ApiCommandInfo;
// A name misspelt in the list simply declares another class here; the mistake shows only in the
// source file, where the conversion to ApiCommandInfo needs the full definition.
#define TOLVA_DECLARE_KIND(Kind) class Kind;
TOLVA_API_COMMAND_KINDS(TOLVA_DECLARE_KIND)
#undef TOLVA_DECLARE_KIND

// Dispatch on the kind of a command record. Every visit of this base hands the
// record to defaultVisit, so a visitor that handles a few kinds sees all others
// there; the base defaultVisit ignores them. Visitors live on the stack and are
// never deleted through this interface.
class ApiCommandInfoVisitor {
 public:
// The overloads share one name, so a derived class that declares any visit hides the others from
// lookup in that class; a using-declaration for visit brings them back. Calls through a reference
// to this base, as accept makes them, reach the overrides in either case.
#define TOLVA_DECLARE_VISIT(Kind) virtual void visit(Kind const& info);
  // For SyncInfo this gives "virtual void visit(SyncInfo const& info);". The list sets the
  // declaration order of the virtual functions, so all code that uses the visitor has to be
  // rebuilt together after the list changes.
  TOLVA_API_COMMAND_KINDS(TOLVA_DECLARE_VISIT)
#undef TOLVA_DECLARE_VISIT

  virtual void defaultVisit(ApiCommandInfo const& info);

 protected:
  // Construction and copying are protected, so a visitor exists only as part of a derived object.
  // The default constructor has to be spelled out because a declared copy constructor suppresses
  // the implicit one.
  ApiCommandInfoVisitor() = default;
  ApiCommandInfoVisitor(ApiCommandInfoVisitor const&) = default;
  ApiCommandInfoVisitor& operator=(ApiCommandInfoVisitor const&) = default;
  // Not virtual, and protected so that outside code cannot compile a delete through a pointer to
  // this class. A visitor owned on the heap needs another base with a virtual destructor, as
  // FormatterCore has in ApiCommandFormatter.
  ~ApiCommandInfoVisitor() = default;
};

}  // namespace tolva
