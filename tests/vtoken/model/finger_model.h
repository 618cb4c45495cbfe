// The fingerprint sensor of tokens plugged with the fingerprint-sensor option (cmd_finger.cpp).
//
// Lasting state (TokenState records):
//   "finger/map"    8 bytes: bit k (byte k / 8, bit k % 8) set when finger place k is enrolled. Places 0 to 9
//                   belong to the SO, places 10 to 63 to the user.
//   "finger/touch"  what the next verifications read, one poll each, 2 bytes per entry (big-endian), oldest
//                   first: a finger place, or kTouchUnknown (a finger the sensor does not know: a refusal,
//                   6A80), kTouchPoorRead (a read too poor to judge, 6A86), kTouchNone (no finger on the sensor
//                   in this poll, 6985), kTouchLocked (the sensor locks the role: its refusal count goes to
//                   kFingerMaxFails, 6983 now and for every later verification of the role). With no entry left
//                   no finger is on the sensor (6985). Tests script verdicts poll by poll by writing this record
//                   (in process, in a saved state, or through the daemon's record request).
//   "finger/fails"  2 bytes: refused verifications in a row of the user and of the SO; from kFingerMaxFails on
//                   the role's verification answers 6983 (a match resets the count before that; clearing, or
//                   rewriting the record, after).
// Volatile state (Token::Session): "finger.enrol" the enrolment in progress: id high, id low, last step done.
//
// Commands (INS E8, no secure messaging; every one answers 6D00 on a token without a sensor):
//   80 E8 04 00             32 bytes: the 8 map bytes, then byte 8 the number of enrolled fingers, byte 9 the
//                           number of places (64), zeros.
//   80 E8 02 01 / 02 02     verify the finger on the sensor for the user / the SO: 9000 and its id (2 bytes) when
//                           it is enrolled in the role's group, which also logs the role in to the current DF as
//                           its PIN would; 6A80 when not (a refusal counted); 6983 once locked; 6985 no finger;
//                           6A86 a poor read.
//   80 E8 02 03 01 id       verify that the finger on the sensor is finger id (either group): the same answers.
//   80 E8 01 step 02 hi lo  enrolment steps 1 to 4; step 5 adds a third byte, 08 for an SO place, 04 for a user
//     (step 5: 03 hi lo g)  place. Needs the SO logged in to the current DF for an SO place, the user or the SO for
//                           a user place (6985 otherwise). Step 1 starts an enrolment, every other step must
//                           follow the one before for the same id; an enrolled id, a step out of order or a wrong
//                           group byte is refused with 6A86; an id beyond the places gives 6A80 (no room).
//   80 E8 03 00 02 00 id    delete finger id: 6A86 when nobody is logged in (as for enrolment), 6985 when the id
//                           is not enrolled.
//   80 E8 05 00 05 "CLEAR"  clears every finger, the refusal counts and the enrolment; needs the device
//                           authenticated in this session (6982 otherwise); other data 6A80.
#ifndef VTOKEN_MODEL_FINGER_MODEL_H
#define VTOKEN_MODEL_FINGER_MODEL_H

#include "model/token_model.h"

#include <cstdint>
#include <vector>

namespace vtoken::model {

void AddFingerCommands(CommandTable& table);

constexpr uint16_t kTouchUnknown = 0xFFFF;
constexpr uint16_t kTouchPoorRead = 0xFFFE;
constexpr uint16_t kTouchNone = 0xFFFD;
constexpr uint16_t kTouchLocked = 0xFFFC;
constexpr uint8_t kFingerPlaces = 64;
constexpr uint8_t kFingerSoPlaces = 10;
constexpr uint8_t kFingerMaxFails = 5;

// Helpers for tests and the handlers.
void SetEnrolled(TokenState& state, uint8_t place, bool enrolled);
bool IsEnrolled(const TokenState& state, uint8_t place);
void QueueTouch(TokenState& state, uint16_t finger);  // appends to "finger/touch"

}  // namespace vtoken::model

#endif
