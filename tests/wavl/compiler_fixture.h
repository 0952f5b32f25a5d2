#pragma once

// A compiler core per program, and a fixture that evaluates statements in
// one global scope, shared by the compiler's suites.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva::testing {

// A compiler core of its own for each program.
struct Core {
  explicit Core(AwgDeviceType type = AwgDeviceTypeAlvek) {
    config.deviceType = type;
    config.fifoPlay = type == AwgDeviceTypeBrenik;
    constants = getDeviceConstants(type);
    front = std::make_shared<WavetableFront>(constants, 0);
    compiler = std::make_unique<Compiler>(config, constants, front);
  }
  // The instruction texts of a compiled program.
  std::vector<std::string> compile(std::string const& source) {
    std::vector<std::string> lines;
    for (auto const& a : compiler->compile(source).first) {
      auto text = a.str(false);
      lines.push_back(text.substr(text.find_first_not_of('\t')));
    }
    return lines;
  }
  std::string messages() const {
    std::string all;
    for (auto const& m : compiler->getCompileMessages()) all += m.str(false) + "\n";
    return all;
  }
  std::string failure(std::string const& source) {
    try {
      compiler->compile(source);
    } catch (CompilerException const& e) {
      return e.what();
    }
    return "";
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front;
  std::unique_ptr<Compiler> compiler;
};

// Evaluates statements in one global scope, so that each expression can be
// checked on its own instructions and value.
struct Expressions : ::testing::Test {
  void SetUp() override {
    auto statics = std::make_shared<StaticResources>([](std::string const&) {});
    statics->init(core.config, core.constants);
    scope = std::make_shared<GlobalResources>(statics);
    eval("var x = 7; var y = 9; cvar cv = 2; string s = \"t\";");
    x = "R" + std::to_string(scope->getRegister("x"));
    y = "R" + std::to_string(scope->getRegister("y"));
  }
  std::shared_ptr<EvalResults> eval(std::string const& source) {
    auto r = core.compiler->evaluate(core.compiler->parse(source), scope);
    EXPECT_TRUE(r) << source;
    return r ? r : std::make_shared<EvalResults>();
  }
  // The instructions of one expression, with its fresh registers named
  // "Rn1", "Rn2", ... in the order they were taken, and labels by name.
  std::vector<std::string> code(std::string const& source) {
    int const first = Resources::getRegisterNumber() + 1;
    auto const r = eval(source);
    std::vector<std::string> lines;
    for (auto const& e : r->asmList) {
      auto text = e.assembler.str(false);
      auto const start = text.find_first_not_of('\t');
      text = start == std::string::npos ? std::string() : text.substr(start);
      for (int n = first + 9; n >= first; --n) {
        std::string const reg = "R" + std::to_string(n);
        for (auto at = text.find(reg); at != std::string::npos; at = text.find(reg, at + 1)) {
          bool const whole = at + reg.size() == text.size() || !std::isdigit(text[at + reg.size()]);
          if (whole) text.replace(at, reg.size(), "Rn" + std::to_string(n - first + 1));
        }
      }
      lines.push_back(text);
    }
    return lines;
  }
  std::string messages() const {
    std::string all;
    for (auto const& m : core.compiler->getCompileMessages()) all += m.str(false) + "\n";
    return all;
  }

  Core core;
  std::shared_ptr<Resources> scope;
  std::string x;
  std::string y;
};

}  // namespace tolva::testing
