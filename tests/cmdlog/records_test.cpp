#include <gtest/gtest.h>

#include <array>
#include <set>

#include "cmdlog/api_commands_info.h"
#include "cmdlog/corpus.h"
#include "cmdlog/module_commands_info.h"

namespace tolva {
namespace {

TEST(ApiCommandRecords, KindBitsAndNames) {
  std::string_view const path = "/dev1/a";
  struct Case {
    std::unique_ptr<ApiCommandInfo> record;
    std::uint32_t flag;
    char const* name;
  };
  Case cases[] = {
      {std::make_unique<ConnectServerInfo>("localhost", 8004, QX_API_VERSION_6), 0x0, "connect server"},
      {std::make_unique<SetDoubleInfo>(path, 1.0), 0x1, "set double"},
      {std::make_unique<SyncSetStringInfo>(path, "x"), 0x80, "sync set string"},
      {std::make_unique<GetAuxInInfo>(path), 0x4000, "get auxin"},
      {std::make_unique<PollInfo>(0.1, 100), 0x400000, "poll"},
      {std::make_unique<SetVectorInfo>(path, VectorParams{5, 8}), 0x20000000, "set vector"},
      {std::make_unique<TransactionBeginInfo>(), 0x40000000, "begin transaction"},
      {std::make_unique<TransactionalSetDoubleInfo>(path, 1.0), 0x40000002, "transactional set double"},
      {std::make_unique<TransactionalSetComplexInfo>(path, CommandComplex(1, 2)), 0x40000002,
       "transactional set complex"},
      {std::make_unique<TransactionalSetIntInfo>(path, 1), 0x40000002, "transactional set int"},
      {std::make_unique<TransactionalSetByteInfo>(path, "abc"), 0x40000002, "transactional set byte"},
      {std::make_unique<TransactionalSetVectorInfo>(path, VectorParams{5, 8}), 0x40000002,
       "transactional set vector"},
      {std::make_unique<TransactionEndInfo>(), 0x40000001, "end transaction"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.record->flag(), c.flag) << c.name;
    EXPECT_EQ(c.record->asString(), c.name);
  }
}

// The session's kinds each own one bit, 0x1 up to 0x20000000, in slot order.
TEST(ApiCommandRecords, SessionKindsOwnOneBitEach) {
  std::uint32_t const bits[] = {
      SetDoubleInfo::kindFlag,   SetIntInfo::kindFlag,       SetByteInfo::kindFlag,        SetStringInfo::kindFlag,
      SyncSetDoubleInfo::kindFlag, SyncSetIntInfo::kindFlag, SyncSetByteInfo::kindFlag,    SyncSetStringInfo::kindFlag,
      GetDoubleInfo::kindFlag,   GetIntInfo::kindFlag,       GetByteInfo::kindFlag,        GetStringInfo::kindFlag,
      GetDemodInfo::kindFlag,    GetDioInfo::kindFlag,       GetAuxInInfo::kindFlag,       GetComplexInfo::kindFlag,
      ListNodesInfo::kindFlag,   SubscribeInfo::kindFlag,    UnsubscribeInfo::kindFlag,    GetAsEventInfo::kindFlag,
      UpdateInfo::kindFlag,      PollEventInfo::kindFlag,    PollInfo::kindFlag,           ConnectDeviceInfo::kindFlag,
      DisconnectDeviceInfo::kindFlag, SyncInfo::kindFlag,    EchoDeviceInfo::kindFlag,     GetInfo::kindFlag,
      SetComplexInfo::kindFlag,  SetVectorInfo::kindFlag};
  for (std::size_t i = 0; i < std::size(bits); ++i) {
    EXPECT_EQ(bits[i], 1u << i) << "slot " << i;
  }
}

TEST(ApiCommandRecords, TransactionalSetsBecomePlainSetsOverTheSameMemory) {
  std::string const path = "/dev1/sigouts/0/on";
  TransactionalSetIntInfo const transactional(path, 1);
  auto plain = transactional.toStandardSet();
  auto const* set = dynamic_cast<SetIntInfo const*>(plain.get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->flag(), 0x2u);
  EXPECT_EQ(set->path.data(), path.data());
  EXPECT_EQ(set->path.size(), path.size());
  EXPECT_EQ(set->value, 1);

  std::string const bytes = "\x01\x02";
  auto byteSet = TransactionalSetByteInfo(path, bytes).toStandardSet();
  auto const* plainBytes = dynamic_cast<SetByteInfo const*>(byteSet.get());
  ASSERT_NE(plainBytes, nullptr);
  EXPECT_EQ(static_cast<void const*>(plainBytes->value.data()), static_cast<void const*>(bytes.data()));

  auto vectorSet = TransactionalSetVectorInfo(path, VectorParams{8, 100}).toStandardSet();
  auto const* plainVector = dynamic_cast<SetVectorInfo const*>(vectorSet.get());
  ASSERT_NE(plainVector, nullptr);
  EXPECT_EQ(plainVector->value.elementType, 8u);
  EXPECT_EQ(plainVector->value.count, 100u);

  auto complexSet = TransactionalSetComplexInfo(path, CommandComplex(1, -2)).toStandardSet();
  ASSERT_NE(dynamic_cast<SetComplexInfo const*>(complexSet.get()), nullptr);
  auto doubleSet = TransactionalSetDoubleInfo(path, 0.5).toStandardSet();
  ASSERT_NE(dynamic_cast<SetDoubleInfo const*>(doubleSet.get()), nullptr);

  EXPECT_EQ(SetIntInfo(path, 1).toStandardSet(), nullptr);
  EXPECT_EQ(TransactionBeginInfo().toStandardSet(), nullptr);
  EXPECT_EQ(GetDoubleInfo(path).toStandardSet(), nullptr);
}

TEST(ApiCommandRecords, ByteValuesFromTextAreTheSameBytes) {
  std::string const text = "abc";
  std::array<std::uint8_t, 3> const raw{0x61, 0x62, 0x63};
  SetByteInfo const fromText("/p", std::string_view(text));
  SetByteInfo const fromSpan("/p", CommandBytes(raw));
  ASSERT_EQ(fromText.value.size(), 3u);
  EXPECT_TRUE(std::equal(fromText.value.begin(), fromText.value.end(), raw.begin()));
  EXPECT_EQ(static_cast<void const*>(fromText.value.data()), static_cast<void const*>(text.data()));
  EXPECT_EQ(fromSpan.text(), "abc");
}

TEST(ApiCommandRecords, DecorationStandsForItsInnerRecord) {
  ModuleStartInfo const start;
  DecoratedModuleCommandInfo const decorated("h", start);
  EXPECT_EQ(decorated.flag(), start.flag());
  EXPECT_EQ(decorated.asString(), "module start");
}

// Counts what reaches defaultVisit; optionally handles double sets itself.
struct CountingVisitor : ApiCommandInfoVisitor {
  using ApiCommandInfoVisitor::visit;
  void defaultVisit(ApiCommandInfo const& info) override { seen.insert(info.asString()), ++defaults; }
  std::set<std::string> seen;
  int defaults = 0;
};

struct DoubleSetVisitor : CountingVisitor {
  using CountingVisitor::visit;
  void visit(SetDoubleInfo const&) override { ++doubleSets; }
  int doubleSets = 0;
};

struct IgnoringVisitor : ApiCommandInfoVisitor {};

TEST(ApiCommandInfoVisitor, EveryKindFallsToDefaultVisitUnlessHandled) {
  // One record of every kind, built the way the corpus files build them.
  std::vector<std::string> const lines = {
      "ConnectServerInfo h 1 6", "SetDoubleInfo /p 1", "SetIntInfo /p 1", "SetByteInfo /p b", "SetStringInfo /p s",
      "SyncSetDoubleInfo /p 1", "SyncSetIntInfo /p 1", "SyncSetByteInfo /p b", "SyncSetStringInfo /p s",
      "GetDoubleInfo /p", "GetIntInfo /p", "GetByteInfo /p", "GetStringInfo /p", "GetDemodInfo /p", "GetDioInfo /p",
      "GetAuxInInfo /p", "GetComplexInfo /p", "ListNodesInfo /p 0", "SubscribeInfo /p", "UnsubscribeInfo /p",
      "GetAsEventInfo /p", "UpdateInfo", "PollEventInfo 1", "PollInfo 1 1", "ConnectDeviceInfo d i",
      "DisconnectDeviceInfo d", "SyncInfo", "EchoDeviceInfo d", "GetInfo /p 0", "SetComplexInfo /p 1 1",
      "SetVectorInfo /p 5 1", "TransactionBeginInfo", "TransactionalSetDoubleInfo /p 1",
      "TransactionalSetComplexInfo /p 1 1", "TransactionalSetIntInfo /p 1", "TransactionalSetByteInfo /p b",
      "TransactionalSetVectorInfo /p 5 1", "TransactionEndInfo", "ModuleSetDoubleVectorInfo p",
      "ModuleSetComplexVectorInfo p", "ModuleSetDoubleInfo p 1", "ModuleSetIntInfo p 1", "ModuleSetStringInfo p s",
      "ModuleGetInfo p", "ModuleGetDoubleInfo p", "ModuleGetIntInfo p", "ModuleGetStringInfo p",
      "ModuleSubscribeInfo p", "ModuleUnsubscribeInfo p", "ModuleExecuteInfo", "ModuleStartInfo", "ModuleFinishInfo",
      "ModuleStopInfo", "ModuleTriggerInfo", "ModuleSaveInfo f", "ModuleReadInfo", "ModuleFinishedInfo",
      "ModuleStoppedInfo", "ModuleProgressInfo", "ModuleSetComplexInfo p 1 1", "ModuleCreateInfo h 0",
      "DecoratedModuleCommandInfo h ModuleStartInfo"};
  ASSERT_EQ(lines.size(), 62u);
  ASSERT_EQ(testing::recordKindNames().size(), 62u);

  CountingVisitor counting;
  DoubleSetVisitor doubles;
  IgnoringVisitor ignoring;
  std::set<std::string> names;
  for (auto const& line : lines) {
    auto built = testing::buildRecord(line);
    built.record().accept(counting);
    built.record().accept(doubles);
    built.record().accept(ignoring);
    names.insert(built.record().asString());
  }
  EXPECT_EQ(counting.defaults, 62);
  EXPECT_EQ(doubles.doubleSets, 1);
  EXPECT_EQ(doubles.defaults, 61);
  EXPECT_TRUE(counting.seen.contains("connect server"));
  // Every kind but the decoration (named after its inner record) has a name of its own.
  EXPECT_EQ(names.size(), 61u);
}

}  // namespace
}  // namespace tolva
