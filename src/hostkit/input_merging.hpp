#pragma once
// The rules the queues that input waits in share (the session's inbox and the injector's own
// queue): which messages may merge into the one before them, and which must never be dropped.
#include "protocol/input_message.hpp"

namespace nimbrel::hostkit {

// Merges pointer motion `m` into `tail` when both are of one kind that may combine: absolute
// positions (same display and buttons) and pencil samples keep the latest, relative moves (same
// buttons) add up while the sum stays finite. False: nothing merged, keep both.
bool mergeMotion(protocol::InputMessage& tail, const protocol::InputMessage& m);
// The same for scroll deltas of the same phase and momentum.
bool mergeScroll(protocol::InputMessage& tail, const protocol::InputMessage& m);
// Input that lets go of something the client holds (a key or button up, a position without the
// left button, a pencil sample, a modifier reset): dropping it would leave something held down.
bool letsGo(const protocol::InputMessage& m);

}  // namespace nimbrel::hostkit
