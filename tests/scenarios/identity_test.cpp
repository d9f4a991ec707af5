// What the program tells the platform of the modem's identity, one entry a handshake: the
// acknowledgement, the identity bytes that came (and only those), and the handshake's outcome.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using scenario::Scene;

// Counts are compared before std::equal runs, so the byte comparison only happens when both counts
// match, and it covers just the first identity_count bytes; bytes past the count never affect the
// result.
bool same_identity(const ModemIdentity& a, const ModemIdentity& b) {
  return a.stage == b.stage && a.acknowledgement == b.acknowledgement &&
         a.identity_count == b.identity_count &&
         std::equal(a.identity, a.identity + a.identity_count, b.identity) && a.outcome == b.outcome;
}

// Renders one entry for the failure message, with the identity bytes listed up to identity_count
// only.
std::string shown(const ModemIdentity& m) {
  std::string text = "stage " + std::to_string(m.stage) + " ack " + std::to_string(m.acknowledgement) + " [";
  for (uint8_t i = 0; i < m.identity_count; ++i) text += " " + std::to_string(m.identity[i]);
  return text + " ] outcome " + std::to_string(m.outcome);
}

// The entries a good run tells: the loader handshake (stage 2) and then the code handshake (stage
// 4), which carry the same acknowledgement, identity and outcome.
const ModemIdentity GOOD_LOADER{2, 0xA1, 4, {0xE2, 13, 0, 1}, 14};
const ModemIdentity GOOD_CODE{4, 0xA1, 4, {0xE2, 13, 0, 1}, 14};

TEST(ModemIdentity, EachHandshakeTellsWhatCameAndHowItWasJudged) {
  const struct {
    const char* name;
    std::function<void(Scene&)> fault;
    std::vector<ModemIdentity> told;
  } cases[] = {
      {"a good run", [](Scene&) {}, {GOOD_LOADER, GOOD_CODE}},
      {"platform 99", [](Scene& s) { s.faults.loader.platform = 99; }, {{2, 0xA1, 4, {0xE2, 99, 0, 1}, 16}}},
      {"country 5, acknowledged with A4",
       [](Scene& s) {
         s.faults.loader.country = 5;
         s.faults.loader.ack = 0xA4;
       },
       {{2, 0xA4, 4, {5, 13, 0, 1}, 18}}},
      // The probe answered, then silence: judged on the zeros in place of the identity.
      {"no identity bytes",
       [](Scene& s) { s.faults.loader.silent_from = modem::State::wait_user_rate; },
       {{2, 0xA1, 0, {}, 16}}},
      {"no modem", [](Scene& s) { s.faults.silent = true; }, {{2, 0, 0, {}, 15}}},
      {"code stage: third byte 1",
       [](Scene& s) { s.faults.code.third = 1; },
       {GOOD_LOADER, {4, 0xA1, 4, {0xE2, 13, 1, 1}, 15}}},
  };
  // Each case starts from a fresh Scene run quiet with "/q", and its fault edits the scene before
  // the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.arguments = {"/q"};
    c.fault(scene);
    const scenario::Outcome r = scenario::run(scene);
    // ASSERT rather than EXPECT, so the loop below never indexes past r.identities; the cases that
    // fail at the loader stage expect a single entry, meaning no code-stage handshake is told.
    ASSERT_EQ(r.identities.size(), c.told.size());
    for (size_t i = 0; i < c.told.size(); ++i) {
      EXPECT_TRUE(same_identity(r.identities[i], c.told[i]))
          << shown(r.identities[i]) << " told, " << shown(c.told[i]) << " expected";
    }
  }
}

}  // namespace
