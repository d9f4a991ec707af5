/*
 * Renders a ModemIdentity against the program's AcceptedIdentity. identity_words builds one trace
 * line from the stage, the acknowledgement, up to four identity bytes and a verdict. refusal_line
 * builds a standard-error line only for the wrong-platform and wrong-country outcomes. Both
 * compare the outcome with AcceptedIdentity's codes rather than fixed numbers.
 */
#include "platform/realtime/modem_identity_text.h"

#include <cstdio>

namespace realtime {

namespace {

// Positions in ModemIdentity::identity.
constexpr uint8_t COUNTRY = 0;
// Indexes into identity[]; each position is read only when identity_count is above it.
constexpr uint8_t PLATFORM = 1;
constexpr uint8_t MUST_BE_ZERO = 2;
constexpr uint8_t FOURTH = 3;

constexpr uint8_t STAGE_LOADER = 2;
constexpr uint8_t STAGE_CODE = 4;

std::string hex_byte(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

// "13, 12, 2 or 9"
std::string one_of(const std::vector<uint16_t>& values) {
  // Puts " or " before the last value and ", " before the others; a single value stands alone, and
  // an empty list gives an empty string.
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += std::to_string(values[i]);
  }
  return text;
}

std::string countries_text(const AcceptedIdentity& accepted) {
  std::string text = one_of(accepted.countries);
  // A negative wildcard adds nothing; a wildcard N appends " (or N: any country)".
  if (accepted.country_wildcard >= 0)
    text += " (or " + std::to_string(accepted.country_wildcard) + ": any country)";
  return text;
}

std::string verdict(const ModemIdentity& identity, const AcceptedIdentity& accepted) {
  // The outcome is checked in this order. A non-zero third byte is named only when it was received
  // (identity_count above 2), and anything else is a failed handshake.
  if (identity.outcome == accepted.accepted) return "accepted";
  if (identity.outcome == accepted.wrong_platform)
    return "refused, the platform is not " + one_of(accepted.platforms);
  if (identity.outcome == accepted.wrong_country)
    return "refused, the country is not " + countries_text(accepted);
  if (identity.identity_count > MUST_BE_ZERO && identity.identity[MUST_BE_ZERO] != 0) {
    return "refused, the third byte is not 0";
  }
  return "handshake failed";
}

}  // namespace

std::string stage_name(uint8_t stage) {
  if (stage == STAGE_LOADER) return "loader";
  if (stage == STAGE_CODE) return "code";
  return "stage " + std::to_string(stage);
}

std::string identity_words(const ModemIdentity& identity, const AcceptedIdentity& accepted) {
  // An acknowledgement of 0 shows as "none"; any other value shows as two-digit hex.
  std::string text =
      "identity for the " + stage_name(identity.stage) + ": acknowledgement " +
      (identity.acknowledgement != 0 ? hex_byte(identity.acknowledgement) : std::string("none"));
  static const char* const names[] = {"country", "platform", "third byte", "fourth byte"};
  if (identity.identity_count == 0) text += ", no identity bytes";
  // Stops at identity_count or after the fourth byte, whichever comes first, so names[] is never
  // read past its four entries.
  for (uint8_t i = 0; i < identity.identity_count && i <= FOURTH; ++i) {
    text += std::string(", ") + names[i] + " " + std::to_string(identity.identity[i]);
  }
  return text + ": " + verdict(identity, accepted);
}

std::string refusal_line(const ModemIdentity& identity, const AcceptedIdentity& accepted) {
  // A modem that fell silent before the byte is judged on the 0 in its place.
  const auto reported = [&identity](const char* what, uint8_t position) {
    if (identity.identity_count <= position) return std::string("mfw: the modem did not report its ") + what;
    return std::string("mfw: the modem reports ") + what + " " + std::to_string(identity.identity[position]);
  };
  if (identity.outcome == accepted.wrong_platform) {
    return reported("platform", PLATFORM) + "; this firmware is for platform " + one_of(accepted.platforms) +
           "\n";
  }
  if (identity.outcome == accepted.wrong_country) {
    return reported("country", COUNTRY) + "; this firmware is for country " + countries_text(accepted) + "\n";
  }
  // Any other outcome, including accepted, gives an empty string, and the caller then writes
  // nothing.
  return "";
}

}  // namespace realtime
