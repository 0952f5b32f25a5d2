#include <csignal>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_test_support.h"

namespace {

// The qxsim program with pipes on its standard input and output.
class Qxsim {
 public:
  explicit Qxsim(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), QXSIM_PATH);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QXSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Qxsim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(stdout_);
    if (stdin_ >= 0) ::close(stdin_);
  }

  std::string readLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void closeStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit code, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(Qxsim, ReadyLineIsJsonAndSignalsEndItCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    Qxsim qxsim({"--device", "dev1234:VTRLI", "--device", "dev8:TQAWG8", "--revision", "251100007"});
    auto const json = boost::json::parse(qxsim.readLine()).as_object();
    auto const port = static_cast<std::uint16_t>(json.at("binmsg").as_int64());
    auto const& kernels = json.at("kernels").as_object();
    EXPECT_EQ(kernels.size(), 3u);
    EXPECT_TRUE(kernels.contains("qx"));
    EXPECT_TRUE(kernels.contains("dev8"));
    tolva::sim::test::TestSocket client(port);
    EXPECT_EQ(client.read(39), "qxDataServer V25.11 revision 251100007\n");
    qxsim.signal(signal);
    EXPECT_EQ(qxsim.wait(), 0);
  }
}

TEST(Qxsim, AFrontAddsTheOrchestratorToTheReadyLine) {
  for (auto const* front : {"capnp", "http"}) {
    Qxsim qxsim({"--front", front, "--device", "dev1234:VTRLI", "--device", "dev5:VTRLI:binmsg", "--fault",
                 "orchestrator:lookup:code=2"});
    auto const json = boost::json::parse(qxsim.readLine()).as_object();
    EXPECT_TRUE(json.contains("binmsg"));
    EXPECT_EQ(json.at("kernels").as_object().size(), 3u);
    tolva::sim::test::TestSocket client(static_cast<std::uint16_t>(json.at("orchestrator").as_int64()));
    auto const hello = client.read(256);
    EXPECT_NE(hello.find("\"orchestrator\""), std::string::npos) << hello;
    EXPECT_NE(hello.find(std::string("\"") + front + "\""), std::string::npos) << hello;
    qxsim.closeStdin();
    EXPECT_EQ(qxsim.wait(), 0);
  }
}

TEST(Qxsim, TakesDemodulatorSignals) {
  Qxsim qxsim({"--seed", "3", "--signal", "dev1234/demods/0:square:period=0.2,duty=0.3,trigbits=4", "--signal",
               "dev1234/demods/1:beat:noise=1e-5"});
  EXPECT_FALSE(qxsim.readLine().empty());
  qxsim.closeStdin();
  EXPECT_EQ(qxsim.wait(), 0);
}

TEST(Qxsim, TakesImpedanceLoads) {
  Qxsim qxsim({"--device", "dev7000:JVIA", "--impedance", "dev7000:rc:r=2000,c=1e-8,noise=0.1"});
  EXPECT_FALSE(qxsim.readLine().empty());
  qxsim.closeStdin();
  EXPECT_EQ(qxsim.wait(), 0);
}

TEST(Qxsim, EndOfInputEndsIt) {
  Qxsim qxsim({"--fault", "binmsg:stall"});
  EXPECT_FALSE(qxsim.readLine().empty());
  qxsim.closeStdin();
  EXPECT_EQ(qxsim.wait(), 0);
}

TEST(Qxsim, BadCommandLinesExitTwo) {
  for (auto const& args : std::vector<std::vector<std::string>>{{"--frobnicate"},
                                                                {"--binmsg-port", "70000"},
                                                                {"--binmsg-port"},
                                                                {"--device", "dev1:NOPE"},
                                                                {"--fault", "qx:sleep"},
                                                                {"--fault", "dev77:stall"},
                                                                {"--seed", "-3"},
                                                                {"--front", "soap"},
                                                                {"--device", "dev1:VTRLI:usb"},
                                                                {"--fault", "qx:lookup:code=2"},
                                                                {"--fault", "orchestrator:stall"},
                                                                {"--signal", "dev1234/demods/0:sine"},
                                                                {"--signal", "dev1234/demods/0:square:duty=2"},
                                                                {"--signal", "dev99/demods/0:square"},
                                                                {"--impedance", "dev1234"},
                                                                {"--impedance", "dev1234:coil"},
                                                                {"--impedance", "dev1234:short"}}) {
    Qxsim qxsim(args);
    EXPECT_EQ(qxsim.readLine(), "") << args[0];
    EXPECT_EQ(qxsim.wait(), 2) << args[0];
  }
}

}  // namespace
