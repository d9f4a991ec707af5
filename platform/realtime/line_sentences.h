// The lines on standard error that tell which device stands for the port and why it cannot be used,
// composed from a back end's reason (line_reason.h): the same words for the same cause on every back
// end. Each line ends with its line end.
//
//   choice_sentence   the device and how it was chosen; empty when none stands for the port
//   problem_sentence  why it cannot be used; the reason's cause is not none
//   refusal_sentence  the generated image refused for it
//   same_cause        whether a second reason would tell the user nothing new: the same device and
//                     cause, whatever the system's words (a holder seen as a lock before the
//                     question meets the open as exclusive mode)
#pragma once

#include <cstdint>
#include <string>

#include "platform/realtime/line_reason.h"

namespace realtime {

std::string choice_sentence(const LineReason& reason, uint16_t base_address);
std::string problem_sentence(const LineReason& reason, uint16_t base_address);
std::string refusal_sentence(const LineReason& reason);
bool same_cause(const LineReason& a, const LineReason& b);

}  // namespace realtime
