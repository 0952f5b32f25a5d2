// qxsim: the simulated data server as a program. It prints one JSON line
// with its ports once it listens, and exits 0 on SIGTERM, SIGINT or the end
// of its standard input (a pipe or a terminal); a bad command line exits 2
// with the flag named.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/mds_firmware.h"
#include "sim/sim_server.h"

namespace {

using tolva::sim::SimOptions;

constexpr char const* usage =
    "usage: qxsim [FLAG VALUE]...\n"
    "\n"
    "A simulated data server. Once it listens it prints one line, its ports as JSON, and runs until\n"
    "SIGINT (Ctrl-C), SIGTERM, or the end of its standard input when that is a pipe or a terminal;\n"
    "started in the background from a script (standard input /dev/null) it runs until it is ended.\n"
    "\n"
    "Network:\n"
    "  --listen ADDR          the address to listen on (127.0.0.1)\n"
    "  --binmsg-port N        the binary message port, the one the examples connect to (0: a free one)\n"
    "  --kernel-port N        the kernel port of the server \"qx\"; the devices take N+1, N+2, ...\n"
    "  --front capnp|http     also serve the kernel lookup (orchestrator) over Cap'n Proto or HTTP\n"
    "  --no-stdin             never end at the end of standard input\n"
    "Instruments:\n"
    "  --device SERIAL:MODEL[:binmsg|:capnp][:samples]\n"
    "                         an instrument (repeatable; without any, dev1234:VTRLI). Models: VTRLI\n"
    "                         (lock-in: demods, oscs, scope, PIDs, counters, DIO), JVIA (impedance),\n"
    "                         TQAWG8, TQAWG4 (AWG), VTRQA (quantum analyzer), RHVQC, KX4LI (older\n"
    "                         lock-in family), RHVLI, WRNLI, BQTR. The orchestrator names a Cap'n\n"
    "                         Proto kernel for the RHV and WRN models (their demodulators send\n"
    "                         records), a binary message kernel for the others; binmsg or capnp\n"
    "                         names that one instead. samples: the binary message front sends the\n"
    "                         demodulator samples of an RHV or WRN model one by one, not as records\n"
    "  --response SERIAL[:f0=HZ,q=Q,a=V,noise=V,seed=N]\n"
    "                         the demodulators show a resonance (f0 100 kHz, Q 10, amplitude 0.01 V\n"
    "                         unless given) behind their filters; without it a demodulator carries a\n"
    "                         1 Hz beat of 1 mV\n"
    "  --signal SERIAL/demods/N:beat|square[:key=value,...]\n"
    "                         what demodulator N carries: beat (freq=HZ) or a square trigger signal\n"
    "                         (period=S, duty, high=V, low=V, trigbits, dio, rows); both take noise=V\n"
    "  --impedance SERIAL:short|open|rc|series[:r=OHM,c=F,noise=OHM]\n"
    "                         the load on the impedance unit (R || C of 1 kOhm and 100 nF unless given)\n"
    "  --mds-firmware SERIAL,SERIAL,...\n"
    "                         model the synchronisation firmware of these devices (multi-device sync)\n"
    "  --mds-cable FROM:TO[,TO...]\n"
    "                         a trigger cable from device FROM to each TO (repeatable; all of them\n"
    "                         named by --mds-firmware); TQAWG synchronisation needs its cables\n"
    "  --mds-cable-ring SERIAL,SERIAL,...\n"
    "                         cables in a ring: each device to the next, the last one to the first\n"
    "Noise and faults:\n"
    "  --seed N               the seed of every noise that names none of its own (0)\n"
    "  --fault TARGET:KIND[:key=value,...]\n"
    "                         a protocol fault injected into the connections of TARGET (repeatable)\n"
    "  --loss STREAM:every=N,samples=K\n"
    "                         the stream (a demodulator's sample node) loses K samples every N or more\n"
    "                         samples (repeatable)\n"
    "  --hold-back STREAM:TICKS\n"
    "                         the stream sends only what is due TICKS of its clock ago, as one a server\n"
    "                         holds up on the way (repeatable)\n"
    "Server identity:\n"
    "  --revision N           the server revision (its banner, /qx/about/revision)\n"
    "  --older-server         greet as the older server family\n"
    "  --schema TEXT          the schema text of every hello\n"
    "  --mrver TEXT           the product version of every hello ('' leaves it out)\n"
    "  --help                 this text\n"
    "\n"
    "A bad flag exits 2 with the flag named. sim/README.md tells the rest.\n";

[[noreturn]] void fail(std::string const& message) {
  std::cerr << "qxsim: " << message << "\n" << usage;
  std::exit(2);
}

std::uint64_t number(std::string const& flag, std::string const& text, std::uint64_t max) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    if (text.empty() || text[0] == '-') throw std::invalid_argument(text);
    value = std::stoull(text, &used, 10);
  } catch (std::exception const&) {
    fail("bad value '" + text + "' for " + flag);
  }
  if (used != text.size() || value > max) fail("bad value '" + text + "' for " + flag);
  return value;
}

// A stream that loses `samples` samples about every `every` (--loss).
struct PeriodicLoss {
  std::string path;
  std::uint64_t every = 0;
  std::uint64_t samples = 0;
};

// "STREAM:every=N,samples=K" (a stream's path such as dev1234/demods/1/sample),
// both counts above 0.
PeriodicLoss parseLoss(std::string const& flag, std::string const& text) {
  auto const colon = text.find(':');
  std::size_t const begin = text.starts_with('/') ? 1 : 0;
  if (colon == std::string::npos || colon <= begin) fail("bad value '" + text + "' for " + flag);
  PeriodicLoss loss{"/" + text.substr(begin, colon - begin)};
  std::size_t start = colon + 1;
  while (start <= text.size()) {
    auto const end = std::min(text.find(',', start), text.size());
    auto const item = text.substr(start, end - start);
    auto const equals = item.find('=');
    if (equals == std::string::npos) fail("bad value '" + text + "' for " + flag);
    auto const key = item.substr(0, equals);
    auto const count = number(flag, item.substr(equals + 1), UINT64_MAX);
    if (key == "every") {
      loss.every = count;
    } else if (key == "samples") {
      loss.samples = count;
    } else {
      fail("unknown key '" + key + "' for " + flag);
    }
    start = end + 1;
  }
  if (loss.every == 0 || loss.samples == 0) fail("bad value '" + text + "' for " + flag + " (every and samples above 0)");
  return loss;
}

// "STREAM:TICKS" (--hold-back): the stream sends only what is due that far behind its clock.
std::pair<std::string, std::uint64_t> parseHoldBack(std::string const& flag, std::string const& text) {
  auto const colon = text.find(':');
  std::size_t const begin = text.starts_with('/') ? 1 : 0;
  if (colon == std::string::npos || colon <= begin) fail("bad value '" + text + "' for " + flag);
  return {"/" + text.substr(begin, colon - begin), number(flag, text.substr(colon + 1), UINT64_MAX)};
}

struct CommandLine {
  SimOptions options;
  std::vector<tolva::sim::TargetedFault> faults;
  std::vector<tolva::sim::TargetedSignal> signals;
  std::vector<PeriodicLoss> losses;
  std::vector<std::pair<std::string, std::uint64_t>> holdBacks;  // (stream, ticks)
  std::vector<std::string> mdsFirmware;  // devices whose synchronisation firmware is modelled
  // Trigger cables of the modelled firmware: from a device to the devices it reaches.
  std::vector<std::pair<std::string, std::vector<std::string>>> mdsCables;
  std::vector<std::vector<std::string>> mdsCableRings;
  bool watchStdin = true;
};

// The serials of a comma-separated list; an empty entry is a bad value of the flag.
std::vector<std::string> serialList(std::string const& flag, std::string const& list) {
  std::vector<std::string> serials;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto const end = std::min(list.find(',', start), list.size());
    if (end == start) fail("empty device in '" + list + "' (" + flag + ")");
    serials.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return serials;
}

CommandLine parse(int argc, char** argv) {
  CommandLine out;
  out.options.realTime = true;
  // The clocks follow the wall clock: a stream the loop cannot keep up with
  // loses samples instead of starving the requests.
  out.options.maxStepRecords = 131072;
  for (int i = 1; i < argc; ++i) {
    std::string const flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + flag);
      return argv[++i];
    };
    try {
      if (flag == "--listen") {
        out.options.listenAddress = value();
      } else if (flag == "--binmsg-port") {
        out.options.binmsgPort = static_cast<std::uint16_t>(number(flag, value(), 65535));
      } else if (flag == "--kernel-port") {
        out.options.kernelPort = static_cast<std::uint16_t>(number(flag, value(), 65535));
      } else if (flag == "--device") {
        out.options.devices.push_back(tolva::sim::parseDeviceSpec(value()));
      } else if (flag == "--revision") {
        out.options.revision = number(flag, value(), 999999999);
      } else if (flag == "--older-server") {
        out.options.olderServer = true;
      } else if (flag == "--front") {
        auto const front = value();
        if (front == "capnp") {
          out.options.orchestrator.front = tolva::sim::Front::capnp;
        } else if (front == "http") {
          out.options.orchestrator.front = tolva::sim::Front::http;
        } else {
          fail("bad value '" + front + "' for --front (capnp or http)");
        }
      } else if (flag == "--schema") {
        // Of every hello: the kernels' and the orchestrator's.
        out.options.hello.schema = value();
        out.options.orchestrator.schema = out.options.hello.schema;
      } else if (flag == "--mrver") {
        auto text = value();
        // An empty text leaves the member out of the hello.
        out.options.hello.mrVer = text.empty() ? std::nullopt : std::optional<std::string>(text);
        out.options.orchestrator.mrVer = out.options.hello.mrVer;
      } else if (flag == "--seed") {
        out.options.seed = number(flag, value(), UINT64_MAX);
      } else if (flag == "--response") {
        // The device's demodulators show a resonator behind their filters; the noise follows --seed.
        auto const text = value();
        auto const colon = text.find(':');
        tolva::sim::ResponseOptions response;
        response.seed = 0;
        if (colon != std::string::npos) response = tolva::sim::parseResponseOptions(text.substr(colon + 1), response);
        out.options.responseModels.emplace_back(text.substr(0, colon), response);
      } else if (flag == "--impedance") {
        // The load on the device's impedance unit; its noise follows --seed.
        auto const text = value();
        auto const colon = text.find(':');
        if (colon == std::string::npos) fail("bad value '" + text + "' for " + flag);
        out.options.impedanceLoads.emplace_back(text.substr(0, colon), tolva::sim::parseImpedanceLoad(text.substr(colon + 1)));
      } else if (flag == "--fault") {
        out.faults.push_back(tolva::sim::parseFault(value()));
      } else if (flag == "--signal") {
        out.signals.push_back(tolva::sim::parseDemodSignal(value()));
      } else if (flag == "--loss") {
        out.losses.push_back(parseLoss(flag, value()));
      } else if (flag == "--hold-back") {
        out.holdBacks.push_back(parseHoldBack(flag, value()));
      } else if (flag == "--mds-firmware") {
        for (auto& serial : serialList(flag, value())) out.mdsFirmware.push_back(std::move(serial));
      } else if (flag == "--mds-cable") {
        auto const text = value();
        auto const colon = text.find(':');
        if (colon == std::string::npos || colon == 0) fail("bad value '" + text + "' for " + flag + " (FROM:TO,...)");
        out.mdsCables.emplace_back(text.substr(0, colon), serialList(flag, text.substr(colon + 1)));
      } else if (flag == "--mds-cable-ring") {
        out.mdsCableRings.push_back(serialList(flag, value()));
      } else if (flag == "--no-stdin") {
        out.watchStdin = false;
      } else if (flag == "--help" || flag == "-h") {
        std::cout << usage;
        std::exit(0);
      } else {
        fail("unknown flag '" + flag + "'");
      }
    } catch (std::invalid_argument const& e) {
      fail(std::string(e.what()) + " (" + flag + ")");
    }
  }
  if ((!out.mdsCables.empty() || !out.mdsCableRings.empty()) && out.mdsFirmware.empty()) {
    fail("--mds-cable and --mds-cable-ring need --mds-firmware naming the cabled devices");
  }
  return out;
}

// Whether the end of standard input ends the server: it does for a pipe (the
// peer that started the server went) and for a terminal (Ctrl-D), not for
// /dev/null, which a shell script gives a command it starts in the background,
// nor for a standard input that is closed.
bool stdinEndsServer() {
  struct stat info{};
  if (::fstat(STDIN_FILENO, &info) != 0) return false;
  return !S_ISCHR(info.st_mode) || ::isatty(STDIN_FILENO) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto commandLine = parse(argc, argv);

  // Streams at full rate make and free calls of several MiB many times a
  // second: the heap keeps such blocks for the next ones instead of handing
  // them back to the system and taking them afresh, page fault by page fault.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  // The signals are taken by sigwait below, never by a handler; every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Made before the server and gone after it: the server's hooks call it.
  std::unique_ptr<tolva::sim::MdsFirmware> mdsFirmware;
  std::unique_ptr<tolva::sim::SimServer> server;
  try {
    server = std::make_unique<tolva::sim::SimServer>(commandLine.options);
    for (auto& fault : commandLine.faults) server->injectFault(fault.target, fault.spec);
    for (auto& signal : commandLine.signals) server->setDemodSignal(signal.path, signal.signal);
    for (auto& loss : commandLine.losses) server->setPeriodicLoss(loss.path, loss.every, loss.samples);
    for (auto& [path, ticks] : commandLine.holdBacks) server->holdStreamBack(path, ticks);
    if (!commandLine.mdsFirmware.empty()) {
      mdsFirmware = std::make_unique<tolva::sim::MdsFirmware>(server->store(), commandLine.mdsFirmware);
      for (auto const& [from, to] : commandLine.mdsCables) mdsFirmware->setCable(from, to);
      for (auto const& ring : commandLine.mdsCableRings) mdsFirmware->setCableRing(ring);
    }
  } catch (std::invalid_argument const& e) {
    fail(e.what());
  }
  tolva::sim::SimPorts ports;
  try {
    ports = server->start();
  } catch (std::exception const& e) {
    std::cerr << "qxsim: cannot listen: " << e.what() << "\n";
    return 1;
  }
  std::cout << ports.toJson() << std::endl;

  // The end of standard input ends the server as a signal would.
  if (commandLine.watchStdin && stdinEndsServer()) {
    std::thread([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int received = 0;
  sigwait(&signals, &received);
  server->stop();
  return 0;
}
