// The hidden credits page: drawn straight on the text screen, not through standard output.
#include "control/credits.h"

#include "platform/platform.h"

namespace {

struct PageLine {
  uint8_t row;
  uint8_t column;
  uint8_t attribute;  // PC text attribute: foreground in bits 0-3, background in bits 4-6
  const char* text;
};

// Every credit line has its colon in its 56th character (screen column 63) and ends by column 80.
constexpr char CREDIT_DESIGN[] = "Design and Coding                                      : Tomas Wrenfield";
constexpr char CREDIT_SYSTEM[] = "System Level Coding                                    : Imke Sollander";
constexpr char CREDIT_MANAGEMENT[] =
    "Management, Vision and Focus                           : Rafael Ostrand";
constexpr char CREDIT_LOADER[] = "Loader Code                                            : Dalia Fenwright";

constexpr uint8_t CREDIT_COLON_AT = 56;
constexpr uint8_t CREDIT_MAX_LENGTH = 73;

constexpr bool credit_line_fits(const char* text) {
  size_t colon = 0;
  while (text[colon] != '\0' && text[colon] != ':') ++colon;
  size_t length = colon;
  while (text[length] != '\0') ++length;
  return colon + 1 == CREDIT_COLON_AT && length <= CREDIT_MAX_LENGTH;
}
static_assert(credit_line_fits(CREDIT_DESIGN) && credit_line_fits(CREDIT_SYSTEM) &&
              credit_line_fits(CREDIT_MANAGEMENT) && credit_line_fits(CREDIT_LOADER));

constexpr PageLine CREDITS_PAGE[] = {
    {1, 20, 0x5B, "Orvandel Modem Software Downloader"},  // light cyan on magenta
    {2, 33, 0x4F, " Version 1.70 "},                      // bright white on red
    {4, 8, 0x0F, MAKER_COPYRIGHT},                        // bright white on black
    {7, 8, 0x0E, CREDIT_DESIGN},                          // yellow on black
    {9, 8, 0x02, CREDIT_SYSTEM},                          // green on black
    {11, 8, 0x0C, CREDIT_MANAGEMENT},                     // light red on black
    {13, 8, 0x0F, CREDIT_LOADER},                         // bright white on black
    {25, 2, 0x0F, "Hit any key..."},                      // the attribute of the line before
};

constexpr uint8_t BLACK = 0;
// Only these three letters count: /ORVX shows the page too.
constexpr char CREDITS_SWITCH[] = "ORV";

}  // namespace

StatusCode show_credits(const char* text) {
  char letters[sizeof CREDITS_SWITCH] = {};
  for (size_t i = 0; i + 1 < sizeof CREDITS_SWITCH; ++i) {
    if (text[i] == '\0') return ST_DONE;
    letters[i] = static_cast<char>(upper_case(static_cast<uint8_t>(text[i])));
  }
  if (compare_texts(letters, CREDITS_SWITCH) != 0) return ST_DONE;

  set_background_colour(BLACK);
  clear_screen();
  for (const PageLine& line : CREDITS_PAGE) {
    position_cursor(line.column, line.row);
    set_text_attribute(line.attribute);
    write_text_at_cursor(line.text);
  }

  // read key waits for the keystroke itself, and at the end of input takes that as the key press.
  read_key();

  restore_text_mode();
  clear_screen();
  return ST_DONE;
}
