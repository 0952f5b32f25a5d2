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

// Where the program's standard input comes from: a pipe of the test, or
// /dev/null, as for a command a shell script starts in the background.
enum class Input { pipe, devNull };

// The qxsim program with pipes on its standard input and output.
class Qxsim {
 public:
  explicit Qxsim(std::vector<std::string> args, Input input = Input::pipe) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::pipe) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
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
  // Whether the program has ended (its status is then taken: wait() must not follow).
  bool ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Everything left on its standard output.
  std::string readAll() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(stdout_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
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
    Qxsim qxsim({"--front", front, "--device", "dev1234:VTRLI:capnp", "--device", "dev5:VTRLI:binmsg", "--fault",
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

// The options a simulation is made of; the ready line names the ports of what they made, and the end of the
// input ends the program, whatever its listeners do (here one that never answers).
TEST(Qxsim, TakesItsOptionsAndEndsWithItsInput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kernels;
  };
  Case const cases[] = {
      {{"--seed", "3", "--signal", "dev1234/demods/0:square:period=0.2,duty=0.3,trigbits=4", "--signal",
        "dev1234/demods/1:beat:noise=1e-5"},
       {"qx", "dev1234"}},
      {{"--device", "dev7000:JVIA", "--impedance", "dev7000:rc:r=2000,c=1e-8,noise=0.1"}, {"qx", "dev7000"}},
      {{"--fault", "binmsg:stall"}, {"qx", "dev1234"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args.back());
    Qxsim qxsim(c.args);
    auto const line = qxsim.readLine();
    boost::system::error_code error;
    auto const ready = boost::json::parse(line, error);
    ASSERT_FALSE(error) << line;
    auto const& json = ready.as_object();
    EXPECT_FALSE(json.contains("orchestrator")) << line;
    auto const port = [](boost::json::value const& value) {
      return value.is_int64() && value.as_int64() > 0 && value.as_int64() < 65536;
    };
    EXPECT_TRUE(json.contains("binmsg") && port(json.at("binmsg"))) << line;
    ASSERT_TRUE(json.contains("kernels") && json.at("kernels").is_object()) << line;
    std::vector<std::string> names;
    for (auto const& [name, value] : json.at("kernels").as_object()) {
      names.emplace_back(name);
      EXPECT_TRUE(port(value)) << name;
    }
    EXPECT_EQ(names, c.kernels);
    qxsim.closeStdin();
    EXPECT_EQ(qxsim.wait(), 0);
  }
}

// A client's whole exchange with the server: the banner of a fresh connection.
std::string banner(std::string const& readyLine) {
  auto const json = boost::json::parse(readyLine).as_object();
  tolva::sim::test::TestSocket client(static_cast<std::uint16_t>(json.at("binmsg").as_int64()));
  return client.read(12);
}

// Standard input at its end from the start, /dev/null as a shell script gives a command it starts in the
// background, is not a peer that went; nor is the end of any input with --no-stdin.
TEST(Qxsim, WithoutAPeerOnItsInputItRunsUntilEnded) {
  struct Case {
    std::vector<std::string> args;
    Input input;
  };
  for (auto const& [args, input] : {Case{{}, Input::devNull}, Case{{"--no-stdin"}, Input::pipe}}) {
    Qxsim qxsim(args, input);
    auto const ready = qxsim.readLine();
    ASSERT_FALSE(ready.empty());
    qxsim.closeStdin();
    EXPECT_EQ(banner(ready), "qxDataServer");
    EXPECT_EQ(banner(ready), "qxDataServer");
    EXPECT_FALSE(qxsim.ended());
    qxsim.signal(SIGTERM);
    EXPECT_EQ(qxsim.wait(), 0);
  }
}

TEST(Qxsim, HelpGivesEveryFlagItsMeaning) {
  Qxsim qxsim({"--help"});
  auto const help = qxsim.readAll();
  EXPECT_EQ(qxsim.wait(), 0);
  for (std::string flag : {"--listen", "--binmsg-port", "--kernel-port", "--front", "--no-stdin", "--device",
                           "--response", "--signal", "--impedance", "--mds-firmware", "--mds-cable",
                           "--mds-cable-ring", "--seed", "--fault", "--loss", "--revision", "--older-server",
                           "--schema", "--mrver", "--help"}) {
    // The meaning follows the flag's signature after a gap on its line, or fills the line below when the
    // signature takes the whole width.
    auto const at = help.find("\n  " + flag + " ");
    ASSERT_NE(at, std::string::npos) << flag;
    auto const end = help.find('\n', at + 1);
    auto const line = help.substr(at + 3, end - at - 3);
    auto const gap = line.find("  ");
    std::string meaning;
    if (gap != std::string::npos) {
      meaning = line.substr(line.find_first_not_of(' ', gap));
    } else {
      auto const below = help.substr(end + 1, help.find('\n', end + 1) - end - 1);
      EXPECT_EQ(below.rfind(std::string(20, ' '), 0), 0u) << flag << ": " << below;
      meaning = below.substr(below.find_first_not_of(' '));
    }
    EXPECT_NE(meaning.find(' '), std::string::npos) << flag << ": '" << meaning << "'";
  }
  for (auto const* words : {"1 Hz beat of 1 mV", "resonance", "square trigger signal", "VTRLI", "JVIA", "TQAWG8",
                            "synchronisation", "background"}) {
    EXPECT_NE(help.find(words), std::string::npos) << words;
  }
}

TEST(Qxsim, BadCommandLinesExitTwo) {
  std::vector<std::vector<std::string>> const commandLines{
      {"--frobnicate"},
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
      {"--impedance", "dev1234:short"},
      {"--mds-cable", "dev1234:dev1234"},
      {"--mds-cable-ring", "dev1234"},
      {"--mds-firmware", "dev1234", "--mds-cable", "dev1234"},
      {"--mds-firmware", "dev1234", "--mds-cable", "dev1234:"},
      {"--mds-firmware", "dev1234", "--mds-cable", "dev1234:dev9"},
      {"--mds-firmware", "dev1234", "--mds-cable-ring", "dev1234,dev9"},
  };
  for (auto const& args : commandLines) {
    Qxsim qxsim(args);
    EXPECT_EQ(qxsim.readLine(), "") << args[0];
    EXPECT_EQ(qxsim.wait(), 2) << args[0];
  }
}

}  // namespace
