// The hand-over sequences of a strip as whole instruction lists: every variant of one-
// and two-head jobs, file kinds, the last strip of a pass, the simple handshake, the
// card synchronisation between strips and time-based exposure, compared with lists
// written out by hand from the hand-over rules. The card is the PCI card simulated
// without a device, so the lists are read back from the command layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

using namespace triggercard;

const std::string kKey = std::string(kRegistryRootKey) + "Heads\\FirstHead\\Trigger\\";

// Output lines.
constexpr uint32_t F = 0x1, X = 0x2, Y = 0x4, YO = 0x8, ZF = 0x80, L = 0x800, BK0 = 0x1000, BK1 = 0x2000;

// One instruction as the card sees it: M mask A (parameter the mask), S software
// trigger, T relative time (parameter the ticks), H hold of 256 ticks (kinds 10, 11).
struct Ins {
  char kind;
  uint32_t parameter;
  uint32_t outputs;
  bool operator==(const Ins&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ins& i) {
  char text[64];
  std::snprintf(text, sizeof text, "%c 0x%X out 0x%X", i.kind, i.parameter, i.outputs);
  return out << text;
}

// The list builder of the expected sequences, tracking the output word as the card does.
class Golden {
 public:
  explicit Golden(uint32_t start) : last_(start) {}
  Golden& Mask(uint32_t mask, uint32_t outputs) { return Add('M', mask, outputs); }
  Golden& Soft() { return Add('S', 0, last_); }
  Golden& Soft(uint32_t outputs) { return Add('S', 0, outputs); }
  Golden& Time(uint32_t ticks, uint32_t outputs) { return Add('T', ticks, outputs); }
  Golden& Hold(uint32_t outputs) { return Add('H', 0, outputs); }
  Golden& Hold() { return Add('H', 0, last_); }
  // The four-phase handshake with the other head's card.
  Golden& Sync() {
    Hold(last_ | BK0);
    Mask(0x10001000, last_ | BK1);
    Mask(0x10001000, last_ | BK1);
    Mask(0x20002000, last_ & ~BK0);
    Mask(0x1000, last_ & ~BK1);
    return Mask(0x2000, last_);
  }
  Golden& Pulse(uint32_t minPulse, uint32_t off) {
    Time(minPulse / 2, last_ & ~off);
    return Time((minPulse + 1) / 2, last_ | F);
  }
  uint32_t Last() const { return last_; }
  const std::vector<Ins>& List() const { return list_; }

 private:
  Golden& Add(char kind, uint32_t parameter, uint32_t outputs) {
    list_.push_back({kind, parameter, outputs});
    last_ = outputs;
    return *this;
  }
  uint32_t last_;
  std::vector<Ins> list_;
};

struct Variant {
  bool simple = false;
  bool sync = true;
  bool timeBased = false;
};

class HandshakeListTest : public ::testing::Test {
 protected:
  void Make(const Variant& v) {
    RegistryAccess r;
    r.WriteDword(kKey, "Type", 0);
    r.WriteDword(kKey, "HardwareType", 0);
    r.WriteDword(kKey, "IsActive[bool]", 0);
    r.WriteDword(kKey, "SyncBetweenStrips[bool]", v.sync ? 1 : 0);
    r.WriteDword(std::string(kRegistryRootKey) + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", v.simple ? 1 : 0);
    TriggerCommands::Options o;
    o.pacer = &pacer;
    t = std::make_unique<TriggerCommands>(0, nullptr, o);
    t->timeBased = v.timeBased;
    ASSERT_EQ(t->GetSimpleHandshake(), v.simple);
    ASSERT_EQ(t->GetSyncBetweenStrips(), v.sync);
    P = t->GetMinPulseTicks();
    ASSERT_NE(P / 2, 256u);  // a pulse half must not read as a hold
    ASSERT_NE((P + 1) / 2, 256u);
  }
  // An empty list starting from the output word start.
  void Start(uint32_t start) {
    t->ResetCard(2, -2);
    t->SetLastOutputBits(start, 0xFFFFFFFFu);
  }
  std::vector<Ins> List() const {
    std::vector<Ins> out;
    for (int32_t i = 0; i < t->GetCount(); ++i) {
      const Tr8Instruction& s = *t->Tr8Slot(i);
      char kind = '?';
      uint32_t parameter = 0;
      if (s.trigger == kCommandMaskA) {
        kind = 'M';
        parameter = s.maskA;
      } else if (s.trigger == kCommandSoftTR) {
        kind = 'S';
      } else if (s.trigger == kCommandRelativeTime) {
        kind = s.time == 256 ? 'H' : 'T';
        parameter = kind == 'T' ? s.time : 0;
      }
      out.push_back({kind, parameter, s.output});
    }
    return out;
  }
  uint32_t Wait(double ms) const { return std::max(P, t->GetTicks(ms)); }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<TriggerCommands> t;
  uint32_t P = 0;
};

TEST_F(HandshakeListTest, PreConditionLists) {
  struct Case {
    const char* name;
    Variant v;
    int heads;
  };
  const Case cases[] = {
      {"one head", {}, 1},
      {"one head, no sync between strips", {false, false, false}, 1},
      {"two heads", {}, 2},
      {"two heads, no sync between strips", {false, false, false}, 2},
      {"simple, one head", {true, true, false}, 1},
      {"simple, two heads", {true, true, false}, 2},
      {"time based, two heads", {false, true, true}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.v);
    Start(0x81);
    EXPECT_EQ(t->AddTriggersForPreCondition(k.heads), 0);
    Golden g(0x81);
    if (k.v.timeBased)
      g.Hold();
    else if (!k.v.simple)
      g.Mask(k.heads == 2 ? 0xE000E : 0x60006, 0x81);
    if (k.heads == 2) g.Sync();  // whatever the sync setting says
    g.Soft().Soft().Hold();
    EXPECT_EQ(List(), g.List());
  }
}

TEST_F(HandshakeListTest, PreExposureLists) {
  struct Case {
    const char* name;
    Variant v;
    int heads;
    int fileKind;
    int32_t positionType;
  };
  const int32_t kMiddle = 2, kLastStep = 0x20 | 4;
  const Case cases[] = {
      {"SBX", {}, 1, 1, kMiddle},
      {"SBX simple", {true, true, false}, 1, 1, kMiddle},
      {"one head", {}, 1, 2, kMiddle},
      {"one head, SDF", {}, 1, 3, kMiddle},
      {"one head, last step", {}, 1, 2, kLastStep},
      {"two heads", {}, 2, 2, kMiddle},
      {"two heads, no sync", {false, false, false}, 2, 2, kMiddle},
      {"two heads, last step", {}, 2, 3, kLastStep},
      {"simple, two heads", {true, true, false}, 2, 2, kMiddle},
      {"time based, two heads", {false, true, true}, 2, 2, kMiddle},
  };
  const uint32_t start = F | X | Y | YO;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.v);
    Start(start);
    EXPECT_EQ(t->AddTriggersForHandshakePreExposure(k.heads, k.fileKind, k.positionType), 0);
    const bool two = k.heads == 2;
    const bool sync = two && k.v.sync;
    const uint32_t yOther = two ? YO : 0;
    Golden g(start);
    if (k.fileKind == 1) {
      g.Hold(k.v.simple ? start | L : (start | L) & ~(X | Y));
    } else if (k.positionType & 0x20) {
      if (sync) g.Sync();
      g.Hold(g.Last() | X | Y | yOther);
    } else {
      if (sync) g.Sync();
      if (!k.v.simple) g.Hold(g.Last() & ~(X | Y | yOther));
      if (sync) g.Sync();
      if (k.v.timeBased) {
        g.Hold(g.Last() | Y | L | yOther);
      } else {
        if (k.v.simple)
          g.Hold(g.Last() | Y | L | yOther);
        else
          g.Mask(two ? 0xC : 0x4, g.Last() | Y | L | yOther);
        if (sync) g.Sync();
      }
    }
    EXPECT_EQ(List(), g.List());
  }
}

TEST_F(HandshakeListTest, PostExposureLists) {
  struct Case {
    const char* name;
    Variant v;
    int heads;
    int fileKind;
    int32_t positionType;
    double waitAfterExpose, waitAfterXStep;
    bool openingPulse = false;  // the last strip's opening pulse after the start's triggers
  };
  const int32_t kMiddle = 2, kLastStep = 0x20 | 4;
  const Case cases[] = {
      {"SBX", {}, 1, 1, kMiddle, 0, 0},
      {"SBX simple", {true, true, false}, 1, 1, kMiddle, 0, 0},
      {"SBX time based", {false, true, true}, 1, 1, kMiddle, 0, 0},
      {"one head, both waits", {}, 1, 2, kMiddle, 1.0, 2.0},
      {"one head, no waits", {}, 1, 3, kMiddle, 0, 0},
      {"one head, short waits", {}, 1, 2, kMiddle, 0.0001, 0.0001},
      {"two heads, both waits", {}, 2, 2, kMiddle, 1.0, 2.0},
      {"two heads, no sync", {false, false, false}, 2, 2, kMiddle, 1.0, 0},
      {"simple, two heads, both waits", {true, true, false}, 2, 2, kMiddle, 1.0, 2.0},
      {"time based, two heads", {false, true, true}, 2, 2, kMiddle, 1.0, 2.0},
      {"last step", {}, 1, 2, kLastStep, 1.0, 2.0},
      {"last step SBX", {}, 1, 1, kLastStep, 0, 0},
      {"last step, two heads", {false, false, false}, 2, 3, kLastStep, 0, 0},
      {"last step with its opening pulse", {}, 1, 2, kLastStep, 0, 0, true},
      {"last step with its opening pulse, two heads", {false, false, false}, 2, 3, kLastStep, 0, 0, true},
  };
  const uint32_t start = F | Y | L;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.v);
    Start(start);
    EXPECT_EQ(
        t->AddTriggersForHandshakePostExposure(k.heads, k.fileKind, k.positionType, k.waitAfterExpose, k.waitAfterXStep,
                                               k.openingPulse),
        1);
    const bool two = k.heads == 2;
    const bool sync = two && k.v.sync;
    const uint32_t yOther = two ? YO : 0;
    Golden g(start);
    if (k.positionType & 0x20) {
      if (two) g.Sync();
      g.Soft().Soft(k.fileKind == 1 ? g.Last() | X | Y : g.Last());
      if (k.openingPulse) g.Pulse(P, F);
      g.Pulse(P, F | L).Soft().Soft().Hold();
    } else if (k.fileKind == 1) {
      if (k.v.timeBased || k.v.simple)
        g.Hold(g.Last() | X | Y);
      else
        g.Mask(0x6, g.Last() | X | Y);
      g.Soft().Soft().Pulse(P, F).Soft();
      if (!k.v.simple) g.Mask(0x60006, g.Last() & ~(X | Y));
      g.Soft().Hold();
    } else {
      g.Hold(g.Last() & ~L);
      if (k.v.timeBased) {
        g.Hold(g.Last() | X);
      } else {
        if (k.waitAfterExpose != 0) {
          if (!k.v.simple) g.Mask(two ? 0xC000C : 0x40004, g.Last());
          g.Time(Wait(k.waitAfterExpose), g.Last());
        }
        if (sync) g.Sync();
        if (k.v.simple)
          g.Hold(g.Last() | X);
        else
          g.Mask(0x2, g.Last() | X);
      }
      g.Soft().Soft().Pulse(P, F).Soft();
      if (k.v.timeBased) {
        g.Hold(g.Last() & ~(X | Y | yOther));
      } else {
        if (k.waitAfterXStep != 0) {
          if (!k.v.simple) g.Mask(0x20002, g.Last());
          g.Time(Wait(k.waitAfterXStep), g.Last());
        }
        if (sync) g.Sync();
        if (!k.v.simple) g.Mask(two ? 0xE000E : 0x60006, g.Last() & ~(X | Y | yOther));
      }
      g.Soft();
      if (sync) g.Sync();
      g.Hold();
    }
    EXPECT_EQ(List(), g.List());
    EXPECT_EQ(t->GetLastOutput(), g.Last());
  }
}

// Across every variant: the simple handshake never waits on X, Y_OWN or Y_OTHER, and a
// one-head job never synchronises with another card.
TEST_F(HandshakeListTest, SimpleHandshakeHasNoServoMaskAndOneHeadNoCardSync) {
  for (const bool simple : {false, true}) {
    for (const int heads : {1, 2}) {
      Make({simple, true, false});
      Start(0);
      t->AddTriggersForPreCondition(heads);
      for (const int fileKind : {1, 2, 3})
        for (const int32_t type : {1, 2, 0x24}) {
          t->AddTriggersForHandshakePreExposure(heads, fileKind, type);
          t->AddTriggersForHandshakePostExposure(heads, fileKind, type, 1.0, 1.0);
        }
      bool servoMask = false, cardSync = false;
      for (const Ins& i : List()) {
        if (i.kind != 'M') continue;
        servoMask |= (i.parameter & 0xE) != 0;
        cardSync |= (i.parameter & 0x3000) != 0;
      }
      SCOPED_TRACE(std::string(simple ? "simple" : "full") + (heads == 2 ? ", two heads" : ", one head"));
      EXPECT_EQ(servoMask, !simple);
      EXPECT_EQ(cardSync, heads == 2);
    }
  }
}

TEST_F(HandshakeListTest, UnknownFileKindAppendsNothingOfTheSequence) {
  Make({});
  Start(0);
  EXPECT_EQ(t->AddTriggersForHandshakePreExposure(1, 4, 2), 0);
  EXPECT_EQ(t->AddTriggersForHandshakePostExposure(1, 4, 2, 1.0, 1.0), 1);
  EXPECT_EQ(t->AddTriggersForHandshakePostExposure(1, 0, 0x24, 1.0, 1.0), 1);
  EXPECT_EQ(t->GetCount(), 0);
  std::vector<std::string> texts;
  for (const Error& e : TestEnvironment::ListEntries(4830)) {
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    texts.push_back(e.GetInfo());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"FirstHead\\ AddTriggersForHandshakePreExposure() 4",
                                             "FirstHead\\ AddTriggersForHandshakePostExposure() 4",
                                             "FirstHead\\ AddTriggersForHandshakePostExposure() LASTSTEP 0"}));
}

TEST_F(HandshakeListTest, FrameExposureAndFormatterPulseLists) {
  Make({});
  Start(F | ZF);
  const uint32_t pause = t->GetMinPauseTicks();
  EXPECT_EQ(t->AddTriggersForFrameExposure(0.01, 2.0, 3.0), 3);
  Golden g(F | ZF);
  g.Hold(ZF);
  g.Time(pause, ZF | F).Time(P - pause, ZF);  // 0.01 ms: stretched to the minimum pulse
  g.Time(pause, ZF | F).Time(std::max(t->GetTicks(2.0), P) - pause, ZF);
  g.Time(pause, ZF | F).Time(std::max(t->GetTicks(3.0), P) - pause, ZF | F);
  EXPECT_EQ(List(), g.List());
  EXPECT_EQ(t->GetLastOutput(), F) << "ZF cleared without an instruction";

  Start(X);
  EXPECT_EQ(t->AddFormatterPulse(), 1);
  EXPECT_EQ(List(), Golden(X).Pulse(P, F).List());
}

TEST_F(HandshakeListTest, FullListAppendsNothingOfASequence) {
  Make({});
  Start(0);
  // Room for five: the card sync of six does not fit, nor does the post-exposure.
  while (t->GetCount() < t->GetCapacity() - 5) ASSERT_TRUE(t->AddInstruction(TriggerCommands::kHold, 0, 0));
  const int32_t before = t->GetCount();
  t->AddTriggersForCardSync();
  EXPECT_EQ(t->AddTriggersForHandshakePostExposure(1, 2, 2, 0, 0), 0);
  EXPECT_EQ(t->GetCount(), before);
  EXPECT_EQ(t->GetLastOutput(), 0u) << "the output word of a refused sequence is restored";
  EXPECT_TRUE(t->ListOverflowed());
  EXPECT_EQ(t->AddFormatterPulse(), 1) << "two still fit";
  t->ResetCard(2, -2);
  EXPECT_FALSE(t->ListOverflowed());
}

}  // namespace
