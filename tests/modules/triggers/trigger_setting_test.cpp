#include <string>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/triggers/trigger_setting.h"

namespace tolva {
namespace {

std::uint64_t signalIndex(std::string const& text) { return signalIndexFromNode(PathSignalPair(text)); }
std::uint64_t hwMask(std::string const& text) { return hwTriggerIndexFromNode(PathSignalPair(text)); }

TEST(TriggerSourceDecoding, SignalIndexByPathKindAndName) {
  struct Case {
    char const* source;
    std::uint64_t index;
  };
  for (auto c : {Case{"/DEV1234/DEMODS/0/SAMPLE.X", 0}, Case{"/dev1/demods/3/sample.y", 1},
                 Case{"/dev1/demods/0/sample.r", 2}, Case{"/dev1/demods/0/sample.realz", 0},
                 Case{"/dev1/demods/0/sample.theta", 3}, Case{"/dev1/demods/0/sample.phasez", 3},
                 Case{"/dev1/demods/0/sample.frequency", 4}, Case{"/dev1/demods/0/sample.freqx", 4},
                 Case{"/dev1/demods/0/sample.phase", 5}, Case{"/dev1/demods/0/sample.auxin1", 7},
                 Case{"/dev1/demods/0/sample.dio", 8}, Case{"/dev1/demods/0/sample.trigindex", 253},
                 Case{"/dev1/demods/0/sample.trig1", 254}, Case{"/dev1/demods/0/sample.trigger", 254},
                 Case{"/dev1/imps/0/sample.x", 0}, Case{"/dev1/imps/0/sample.absz", 2},
                 Case{"/dev1/imps/0/sample.param0", 6}, Case{"/dev1/auxins/0/sample.auxin1", 7},
                 Case{"/dev1/auxins/0/sample.AuxIn0", 6}, Case{"/dev1/cnts/2/sample.value", 9},
                 Case{"/dev1/cnts/2/sample.trigin1", 254}, Case{"/dev1/triggers/streams/0/sample.anything", 254},
                 Case{"/dev1/triggers/streams/0/sample", 254}}) {
    EXPECT_EQ(signalIndex(c.source), c.index) << c.source;
  }
}

TEST(TriggerSourceDecoding, RefusedSourcesNameTheOriginalText) {
  for (char const* source : {"/dev1/auxins/0/sample.X", "/dev1/cnts/0/sample", "/dev1/cnts/0/sample.x",
                             "/dev1/demods/0/sample.z", "/dev1/demods/0/sample", "/dev1/pids/0/stream/value.x",
                             "/dev1/demods/0/sample/extra.x"}) {
    try {
      signalIndex(source);
      ADD_FAILURE() << source;
    } catch (QXAPIException const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Illegal source path/signal for trigger: " + PathSignalPair(source).getPathSignal() + ".");
    }
  }
  EXPECT_THROW(signalIndex("/dev1/auxins/0/sample.x"), QXAPIException);
}

TEST(TriggerSourceDecoding, HardwareMasks) {
  struct Case {
    char const* source;
    std::uint64_t mask;
  };
  for (auto c : {Case{"/dev1/demods/0/sample.trigin1", 4}, Case{"/dev1/demods/0/sample.trigin3", 1},
                 Case{"/dev1/demods/0/sample.TrigIn4", 2}, Case{"/dev1/demods/0/sample.trigdio1", 2},
                 Case{"/dev1/demods/0/sample.trigout2", 128}, Case{"/dev1/demods/0/sample.trigdemod8phase", 512},
                 Case{"/dev1/demods/0/sample.trigawgtrig3", 4096}, Case{"/dev1/demods/0/sample.trigawgmarker4", 131072},
                 Case{"/dev1/imps/0/sample.trigawgmarker1", 16384}, Case{"/dev1/triggers/streams/0/sample.trigmiss3", 4},
                 Case{"/dev1/triggers/streams/0/sample.trigawgtrig2", 2}, Case{"/dev1/triggers/streams/0/sample.trigin8", 128},
                 Case{"/dev1/cnts/0/sample.triginhd8", 128}, Case{"/dev1/cnts/0/sample.trigin2", 8},
                 Case{"/dev1/cnts/0/sample.trigawgtrig1", 1024}}) {
    EXPECT_EQ(hwMask(c.source), c.mask) << c.source;
  }
  for (char const* source : {"/dev1/demods/0/sample.trigin5", "/dev1/demods/0/sample.triginhd1",
                             "/dev1/cnts/0/sample.trigdio0", "/dev1/auxins/0/sample.trigin1",
                             "/dev1/triggers/streams/0/sample.trigin9", "/dev1/demods/0/sample.trigawgtrig0"}) {
    try {
      hwMask(source);
      ADD_FAILURE() << source;
    } catch (QXAPIException const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Illegal source path/signal for HW trigger: " + PathSignalPair(source).getPathSignal() + ".");
    }
  }
}

TEST(TriggerSettingRecord, DefaultsAndHysteresisBand) {
  TriggerSetting setting(3);
  EXPECT_EQ(setting.getIndex(), 3u);
  EXPECT_EQ(setting.delay, -0.001);
  EXPECT_EQ(setting.holdOffTime, 0.2);
  EXPECT_EQ(setting.pulseMax, 0.001);
  EXPECT_EQ(setting.gridCols, 512);
  EXPECT_EQ(setting.hwTriggerMask, 4);
  EXPECT_EQ(setting.source, 2);

  struct Case {
    std::int64_t edge;
    double low, high;
  };
  for (auto c : {Case{3, -0.5, 0.5}, Case{1, -0.5, 0.0}, Case{2, 0.0, 0.5}, Case{0, 0.0, 0.0}}) {
    setting.edge = c.edge;
    setting.updateHysteresis(0.5);
    EXPECT_EQ(setting.hysteresis, 0.5);
    EXPECT_EQ(setting.hysteresisLow, c.low) << c.edge;
    EXPECT_EQ(setting.hysteresisHigh, c.high) << c.edge;
  }
  // Changing the edge alone leaves the band.
  setting.edge = 3;
  EXPECT_EQ(setting.hysteresisLow, 0.0);
}

TEST(TriggerSettingRecord, SettingsThatFindNoTriggerSaySo) {
  // Each of these kinds finds nothing whatever comes: one that selects no edge, a tracking trigger without
  // the low-pass (the signal less its low-passed value is 0), a digital trigger without a mask, a hardware
  // trigger without a line within the trigger word, an event count in a mode it does not have, a type no kind
  // of the source path's samples has. The same kinds set up to work say nothing.
  struct Case {
    TriggerType type;
    void (*change)(TriggerSetting&);
    char const* why;
  };
  Case const cases[] = {
      {TriggerType::trackingEdge, [](TriggerSetting& s) { s.bandwidth = 0; },
       "\"0/bandwidth\" is 0 Hz, so the low-pass is off, and a tracking trigger compares the signal with its "
       "low-passed value, which is then the signal itself"},
      {TriggerType::trackingPulse, [](TriggerSetting& s) { s.bandwidth = 0; }, "\"0/bandwidth\" is 0 Hz"},
      {TriggerType::trackingEdge, [](TriggerSetting& s) { s.bandwidth = 10; }, ""},
      {TriggerType::digital, [](TriggerSetting& s) { s.bitMask = 0; },
       "\"0/bitmask\" is 0, so no bit is compared, and the masked bits never change"},
      {TriggerType::digital, [](TriggerSetting& s) { s.bitMask = 0x80000000u; }, ""},
      {TriggerType::hardware, [](TriggerSetting& s) { s.hwTriggerMask = 0; },
       "a hardware trigger watches the trigger lines its signal names (trigin1, for one), and this signal names "
       "none"},
      {TriggerType::hardware, [](TriggerSetting& s) { s.hwTriggerMask = std::int64_t{1} << 32; },
       "the hardware trigger mask 4294967296 reaches beyond the 32 trigger bits of a sample"},
      {TriggerType::hardware, [](TriggerSetting& s) { s.hwTriggerMask = -1; }, "the hardware trigger mask -1"},
      {TriggerType::hardware, [](TriggerSetting& s) { s.hwTriggerMask = 0x80000000; }, ""},
      {TriggerType::eventCount, [](TriggerSetting& s) { s.eventCountMode = 3; },
       "\"0/eventcount/mode\" is 3, and an event count triggers only with 1 (every counter sample) or 2 (a "
       "counter that rose)"},
      {TriggerType::eventCount, [](TriggerSetting& s) { s.eventCountMode = 0; }, "\"0/eventcount/mode\" is 0"},
      {TriggerType::eventCount, [](TriggerSetting& s) { s.eventCountMode = 2; }, ""},
      {TriggerType::change, [](TriggerSetting&) {},
       "\"0/type\" 5 has no trigger in the samples of /dev1/demods/0/sample: they trigger with \"0/type\" 1, 2, 3, "
       "4, 6 or 7"},
      {TriggerType::edge, [](TriggerSetting& s) { s.nodePath = "/dev1/cnts/0/sample"; },
       "\"0/type\" 1 has no trigger in the samples of /dev1/cnts/0/sample: they trigger with \"0/type\" 6 or 8"},
      {TriggerType::continuous, [](TriggerSetting& s) { s.nodePath = "/dev1/cnts/0/sample"; }, ""},
      {TriggerType::burst, [](TriggerSetting& s) { s.nodePath = "/dev1/cnts/0/sample"; }, ""},
      {TriggerType::change, [](TriggerSetting& s) { s.nodePath = "/dev1/pids/0/stream/error"; }, ""},
      {TriggerType::pulse, [](TriggerSetting& s) { s.edge = 4; },
       "\"0/edge\" is 4, which selects no edge: 1 takes rising edges, 2 falling ones, 3 both"},
      {TriggerType::hardware, [](TriggerSetting& s) { s.edge = 0; }, "\"0/edge\" is 0"},
      {TriggerType::eventCount, [](TriggerSetting& s) { s.edge = 0; }, ""},
      // A trigger stream's samples trigger as the hardware kind whatever the type: it reads the trigger mask
      // alone.
      {TriggerType::trackingEdge,
       [](TriggerSetting& s) {
         s.nodePath = "/dev1/triggers/streams/0/sample";
         s.bandwidth = 0;
         s.bitMask = 0;
         s.pulseMin = 1;
       },
       ""},
      {TriggerType::digital,
       [](TriggerSetting& s) {
         s.nodePath = "/dev1/triggers/streams/0/sample";
         s.bitMask = 0;
         s.hwTriggerMask = 0;
       },
       "a hardware trigger watches"},
      // The other kinds do not read these fields.
      {TriggerType::edge,
       [](TriggerSetting& s) {
         s.bitMask = 0;
         s.hwTriggerMask = 0;
         s.eventCountMode = 0;
       },
       ""},
  };
  for (auto const& c : cases) {
    TriggerSetting setting(0);
    setting.nodePath = c.type == TriggerType::eventCount ? "/dev1/cnts/0/sample" : "/dev1/demods/0/sample";
    setting.type = static_cast<std::int64_t>(c.type);
    c.change(setting);
    std::string const why = setting.findsNoTrigger("0/");
    SCOPED_TRACE(why);
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tolva
