#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "cmdlog/api_commands_info.h"
#include "cmdlog/log_command.h"
#include "cmdlog/module_commands_info.h"

namespace tolva {
namespace {

using namespace std::chrono;

system_clock::time_point fixedTime() { return sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 999ms; }

std::vector<std::string> linesOf(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

// A logger on a string stream whose signal lines are collected.
struct LoggerFixture : ::testing::Test {
  LogCommand& make(unsigned mask) {
    logger = std::make_unique<LogCommand>(stream, mask, fixedTime);
    logger->lineSignal().connect([this](std::string const& line) { signalled.push_back(line); });
    return *logger;
  }
  Lines written() const { return linesOf(stream.str()); }

  std::ostringstream stream;
  std::unique_ptr<LogCommand> logger;
  Lines signalled;
};

TEST_F(LoggerFixture, FirstCommandBringsTheHeaderWhichTheSignalDoesNotSee) {
  auto& log = make(0x1);
  log.log(SetDoubleInfo("/dev123/sigouts/0/amplitudes/0", 0.5));
  EXPECT_EQ(written(), (Lines{"# Log sequence recorded on 2024/01/02 03:04:05",
                              "set /dev123/sigouts/0/amplitudes/0 0.50000000"}));
  EXPECT_EQ(signalled, (Lines{"set /dev123/sigouts/0/amplitudes/0 0.50000000"}));
  log.log(SetDoubleInfo("/p", 1));
  EXPECT_EQ(written().size(), 3u);
}

TEST_F(LoggerFixture, MaskZeroWritesNothingButRemembersTheServer) {
  auto& log = make(0);
  log.log(ConnectServerInfo("first", 8004, QX_API_VERSION_6));
  log.log(SetDoubleInfo("/p", 1));
  log.log(TransactionBeginInfo());
  EXPECT_EQ(stream.str(), "");
  EXPECT_TRUE(signalled.empty());
  // The owner opens the mask later: the connection still comes after the header.
  log.mask = 0xffffffff;
  log.updateStyle(2);
  log.log(GetIntInfo("/p"));
  EXPECT_EQ(written(), (Lines{"# Log sequence recorded on 2024/01/02 03:04:05", "import time", "import tolva.core", "",
                              "daq = tolva.core.qxDAQServer('first', 8004, 6)", "daq.getInt('/p')"}));
}

TEST_F(LoggerFixture, OnlyTheLastServerBeforeTheFirstCommandIsWritten) {
  auto& log = make(0xffffffff);
  log.updateStyle(1);
  log.log(ConnectServerInfo("first", 8004, QX_API_VERSION_6));
  log.log(ConnectServerInfo("second", 8005, QX_API_VERSION_5));
  log.log(SyncInfo());
  log.log(ConnectServerInfo("third", 8006, QX_API_VERSION_6));
  log.log(UpdateInfo());
  EXPECT_EQ(written(), (Lines{"% Log sequence recorded on 2024/01/02 03:04:05",
                              "qxDAQ('connect', 'second', 8005, 5);", "qxDAQ('sync');", "qxDAQ('update');"}));
  EXPECT_EQ(signalled, (Lines{"qxDAQ('sync');", "qxDAQ('update');"}));
}

TEST_F(LoggerFixture, TelnetWritesTheRememberedServerAsAnEmptyLine) {
  auto& log = make(0x1);
  log.log(ConnectServerInfo("localhost", 8004, QX_API_VERSION_6));
  log.log(SetDoubleInfo("/p", 1));
  EXPECT_EQ(written(), (Lines{"# Log sequence recorded on 2024/01/02 03:04:05", "", "set /p 1.00000000"}));
}

TEST_F(LoggerFixture, TheHighestKindBitDecides) {
  auto& log = make(0x2);
  log.log(TransactionalSetIntInfo("/p", 1));  // 0x40000002: the transaction bit decides
  EXPECT_EQ(stream.str(), "");
  log.mask = 0x40000000;
  log.log(TransactionBeginInfo());
  log.log(TransactionalSetIntInfo("/p", 1));
  log.log(TransactionEndInfo());
  log.log(SetIntInfo("/p", 2));
  EXPECT_EQ(signalled, (Lines{"# The command 'begin transaction' is not supported by the Telnet API", "set /p 1",
                              "# The command 'end transaction' is not supported by the Telnet API"}));
}

TEST_F(LoggerFixture, StyleChangeKeepsTheHeaderOfTheOldSyntax) {
  auto& log = make(0x1);
  log.log(SetDoubleInfo("/p", 0.5));
  log.updateStyle(1);
  log.log(SetDoubleInfo("/p", 0.5));
  EXPECT_EQ(written(), (Lines{"# Log sequence recorded on 2024/01/02 03:04:05", "set /p 0.50000000",
                              "qxDAQ('setDouble', '/p', 0.50000000);"}));
}

TEST_F(LoggerFixture, SuspendedLoggingIgnoresEverythingEvenServers) {
  auto& log = make(0xffffffff);
  log.suspensionCounter = 1;
  log.log(ConnectServerInfo("hidden", 8004, QX_API_VERSION_6));
  log.log(SetIntInfo("/p", 1));
  EXPECT_EQ(stream.str(), "");
  log.suspensionCounter = 0;
  log.updateStyle(3);
  log.log(SetIntInfo("/p", 2));
  EXPECT_EQ(written(), (Lines{"// Log sequence recorded on 2024/01/02 03:04:05", "qxDotNET daq = new qxDotNET();",
                              "daq.setInt(\"/p\", 2);"}));
}

TEST_F(LoggerFixture, CollectedRecordsNeitherWriteTheHeaderNorSignal) {
  auto& log = make(0xffffffff);
  log.updateStyle(4);
  log.log(TransactionBeginInfo());
  log.log(TransactionalSetIntInfo("/dev1234/a", 1));
  EXPECT_EQ(stream.str(), "");
  EXPECT_TRUE(signalled.empty());
  log.log(TransactionEndInfo());
  // The block ends with a line break of its own, so an empty line follows it.
  EXPECT_EQ(written(), (Lines{"# Log sequence recorded on 2024/01/02 03:04:05", "import time",
                              "from tolva.toolkit import Session", "", "with session.set_transaction():",
                              "    session.devices['dev1234'].a(1)", ""}));
  EXPECT_EQ(signalled, (Lines{"with session.set_transaction():\n    session.devices['dev1234'].a(1)\n"}));
}

TEST_F(LoggerFixture, OnlyABadStreamStopsLogging) {
  auto& log = make(0xffffffff);
  stream.setstate(std::ios::failbit);
  log.log(SetIntInfo("/p", 1));
  EXPECT_EQ(signalled, (Lines{"set /p 1"}));  // a failed stream still feeds the observers
  stream.setstate(std::ios::badbit);
  log.log(SetIntInfo("/p", 2));
  EXPECT_EQ(signalled.size(), 1u);
  stream.clear();
  log.log(SetIntInfo("/p", 3));
  // The header went to the failed stream and is not written again.
  EXPECT_EQ(written(), (Lines{"set /p 3"}));
}

TEST_F(LoggerFixture, FailuresReachTheCaller) {
  auto& log = make(0xffffffff);
  EXPECT_THROW(log.log(ModuleCreateInfo("h", static_cast<CoreModuleType>(42))), std::exception);
  log.lineSignal().connect([](std::string const&) { throw std::runtime_error("observer"); });
  EXPECT_THROW(log.log(SyncInfo()), std::runtime_error);
}

TEST(LogCommandInterception, RemembersOnlyServerConnections) {
  std::ostringstream stream;
  LogCommand log(stream, 0x1, fixedTime);
  log.updateStyle(1);
  EXPECT_FALSE(log.interceptServerConnection(SetDoubleInfo("/p", 1)));
  std::string host = "server-a";
  EXPECT_TRUE(log.interceptServerConnection(ConnectServerInfo(host, 8004, QX_API_VERSION_6)));
  host = "overwritten";  // the logger keeps its own copy
  log.log(SetDoubleInfo("/p", 1));
  EXPECT_EQ(linesOf(stream.str()), (Lines{"% Log sequence recorded on 2024/01/02 03:04:05",
                                          "qxDAQ('connect', 'server-a', 8004, 6);",
                                          "qxDAQ('setDouble', '/p', 1.00000000);"}));
}

}  // namespace
}  // namespace tolva
