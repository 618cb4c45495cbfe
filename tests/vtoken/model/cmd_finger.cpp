// The fingerprint sensor (see finger_model.h for the state and the commands).
#include "model/finger_model.h"

#include "model/fs_model.h"

#include <cstring>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwLocked = 0x6983;
constexpr uint16_t kSwSecurity = 0x6982;
// One bit per place, so the map has room for 64 places; SetEnrolled and IsEnrolled index it
// without any further bound than kFingerPlaces.
constexpr size_t kMapLen = 8;
constexpr size_t kStateAnswerLen = 32;
constexpr uint8_t kLastStep = 5;
// Group byte that the last enrolment step must carry; it has to agree with the group SoPlace gives
// for the id.
constexpr uint8_t kGroupSo = 0x08;
constexpr uint8_t kGroupUser = 0x04;

// Returns a copy that is kMapLen bytes long whatever the record holds: a missing or short record
// is padded with zeros, a longer one is cut. A change takes effect only when the copy is written
// back, as SetEnrolled does.
std::vector<uint8_t> Map(const TokenState& state) {
    auto it = state.records.find("finger/map");
    std::vector<uint8_t> map(kMapLen, 0);
    if (it != state.records.end())
        std::memcpy(map.data(), it->second.data(), it->second.size() < kMapLen ? it->second.size() : kMapLen);
    return map;
}

bool SoPlace(uint16_t id) { return id < kFingerSoPlaces; }

// The next finger on the sensor, or -1 when there is none.
int TakeTouch(TokenState& state) {
    auto it = state.records.find("finger/touch");
    // A leftover single byte counts as no touch and stays in the record.
    if (it == state.records.end() || it->second.size() < 2) return -1;
    int finger = it->second[0] << 8 | it->second[1];
    it->second.erase(it->second.begin(), it->second.begin() + 2);
    return finger;
}

// Returns a reference into the record so that callers can count up, lock or reset in place. Byte 0
// counts for the user group, byte 1 for the SO group; a missing record is created with both at
// zero.
uint8_t& FailCount(TokenState& state, bool so) {
    std::vector<uint8_t>& fails = state.records["finger/fails"];
    if (fails.size() < 2) fails.resize(2, 0);
    return fails[so ? 1 : 0];
}

// role: 1 user, 2 SO, 3 the finger named by the command data.
Response Verify(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (a.p2 < 1 || a.p2 > 3) return Response::Status(kSwWrongP1P2);
    if (a.data.size() != (a.p2 == 3 ? 1u : 0u)) return Response::Status(kSwWrongLength);
    TokenState& state = token.State();
    const int wanted = a.p2 == 3 ? a.data[0] : -1;
    // By id the group is the named finger's; it counts against that role.
    const bool so = a.p2 == 2 || (a.p2 == 3 && SoPlace(uint16_t(wanted)));
    // Checked before a touch is taken, so a locked group leaves the queue as it is.
    if (FailCount(state, so) >= kFingerMaxFails) return Response::Status(kSwLocked);

    int finger = TakeTouch(state);
    // A missing finger or a poor read uses up no try; only a finger that was read and does not
    // match is counted.
    if (finger < 0 || finger == kTouchNone) return Response::Status(kSwConditions);
    if (finger == kTouchPoorRead) return Response::Status(kSwWrongP1P2);
    if (finger == kTouchLocked) {
        FailCount(state, so) = kFingerMaxFails;
        return Response::Status(kSwLocked);
    }
    // The range test must come before the cast: a queued value of 0x0101 would otherwise be looked
    // up as place 1.
    bool match = finger < kFingerPlaces && IsEnrolled(state, uint8_t(finger));
    if (a.p2 == 3)
        match = match && finger == wanted;
    else
        match = match && SoPlace(uint16_t(finger)) == so;
    if (!match) {
        ++FailCount(state, so);
        return Response::Status(kSwWrongData);
    }
    // Success clears the count of this group only. Verification by id also logs in the role that
    // the finger's group stands for.
    FailCount(state, so) = 0;
    SetVerified(token, so ? "sec.so" : "sec.user", CurrentDf(token));
    Response r;
    r.data = {uint8_t(finger >> 8), uint8_t(finger)};
    return r;
}

// The SO may manage both groups, the user only the user group; either login is looked up for the
// current DF.
bool MayEnrol(Token& token, bool so) {
    const std::string df = CurrentDf(token);
    return SoVerified(token, df) || (!so && UserVerified(token, df));
}

// Enrolment runs through steps 1 to 5 with the same id, and the place is marked only by the last
// one. Login and free place are tested again at each step, so losing the login midway stops the
// sequence.
Response Enrol(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    const uint8_t step = a.p2;
    if (step < 1 || step > kLastStep) return Response::Status(kSwWrongP1P2);
    if (a.data.size() != (step == kLastStep ? 3u : 2u)) return Response::Status(kSwWrongLength);
    const uint16_t id = uint16_t(a.data[0] << 8 | a.data[1]);
    if (!MayEnrol(token, SoPlace(id))) return Response::Status(kSwConditions);
    if (id >= kFingerPlaces) return Response::Status(kSwWrongData);
    if (IsEnrolled(token.State(), uint8_t(id))) return Response::Status(kSwWrongP1P2);

    // Holds the id (2 bytes) and the last step accepted. It is empty before step 1, which the size
    // test below turns into a refusal of any later step.
    auto& progress = token.Session()["finger.enrol"];
    // Step 1 always starts over, dropping an unfinished enrolment of this or another id.
    if (step == 1) {
        progress = {a.data[0], a.data[1], 1};
        return Response();
    }
    // For id 00 03 after step 2 the entry is 00 03 02, so only step 3 with 00 03 is accepted next.
    // A refused step leaves the entry unchanged and may be repeated correctly.
    const bool follows = progress.size() == 3 && progress[0] == a.data[0] && progress[1] == a.data[1] &&
                         progress[2] == step - 1;
    if (!follows) return Response::Status(kSwWrongP1P2);
    if (step < kLastStep) {
        progress[2] = step;
        return Response();
    }
    if (a.data[2] != (SoPlace(id) ? kGroupSo : kGroupUser)) return Response::Status(kSwWrongP1P2);
    progress.clear();
    SetEnrolled(token.State(), uint8_t(id), true);
    return Response();
}

Response Delete(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (a.p2 != 0) return Response::Status(kSwWrongP1P2);
    if (a.data.size() != 2) return Response::Status(kSwWrongLength);
    const uint16_t id = uint16_t(a.data[0] << 8 | a.data[1]);
    // Deleting needs the same login as enrolling; this token tells that with 6A86 here.
    if (!MayEnrol(token, SoPlace(id))) return Response::Status(kSwWrongP1P2);
    if (id >= kFingerPlaces || !IsEnrolled(token.State(), uint8_t(id))) return Response::Status(kSwConditions);
    SetEnrolled(token.State(), uint8_t(id), false);
    return Response();
}

// Answer of 32 bytes: the map in bytes 0 to 7, the number of enrolled places in byte 8, the number
// of places in byte 9, then zeros.
Response State(Token& token, const Command& c) {
    if (c.apdu.p2 != 0 || !c.apdu.data.empty()) return Response::Status(kSwWrongP1P2);
    Response r;
    r.data = Map(token.State());
    uint8_t count = 0;
    for (uint8_t place = 0; place < kFingerPlaces; ++place) count = uint8_t(count + IsEnrolled(token.State(), place));
    r.data.push_back(count);
    r.data.push_back(kFingerPlaces);
    r.data.resize(kStateAnswerLen, 0);
    return r;
}

Response Clear(Token& token, const Command& c) {
    static const uint8_t kClear[5] = {'C', 'L', 'E', 'A', 'R'};
    const Apdu& a = c.apdu;
    if (a.p2 != 0) return Response::Status(kSwWrongP1P2);
    if (a.data.size() != sizeof(kClear) || std::memcmp(a.data.data(), kClear, sizeof(kClear)) != 0)
        return Response::Status(kSwWrongData);
    // Needs device authentication in this session, not a user or SO login.
    auto auth = token.Session().find("sec.devauth");
    if (auth == token.Session().end() || auth->second.empty() || auth->second[0] != 1)
        return Response::Status(kSwSecurity);
    // Missing records read as no finger enrolled and no failed tries, so erasing them also unlocks
    // both groups. Queued touches stay.
    token.State().records.erase("finger/map");
    token.State().records.erase("finger/fails");
    token.Session().erase("finger.enrol");
    return Response();
}

Response Finger(Token& token, const Command& c) {
    if (!token.State().fingerprintSensor) return Response::Status(kSwInsUnknown);
    switch (c.apdu.p1) {
    case 0x01: return Enrol(token, c);
    case 0x02: return Verify(token, c);
    case 0x03: return Delete(token, c);
    case 0x04: return State(token, c);
    case 0x05: return Clear(token, c);
    default: return Response::Status(kSwWrongP1P2);
    }
}

}  // namespace

// Places out of range are ignored. Place 10, for example, is bit 2 of byte 1, mask 0x04.
void SetEnrolled(TokenState& state, uint8_t place, bool enrolled) {
    if (place >= kFingerPlaces) return;
    std::vector<uint8_t> map = Map(state);
    const uint8_t bit = uint8_t(1u << (place % 8));
    if (enrolled)
        map[place / 8] |= bit;
    else
        map[place / 8] &= uint8_t(~bit);
    state.records["finger/map"] = map;
}

bool IsEnrolled(const TokenState& state, uint8_t place) {
    if (place >= kFingerPlaces) return false;
    return (Map(state)[place / 8] >> (place % 8) & 1) != 0;
}

// Appends two bytes, high byte first, at the end; TakeTouch removes from the front, so touches are
// used in the order they were queued.
void QueueTouch(TokenState& state, uint16_t finger) {
    std::vector<uint8_t>& touches = state.records["finger/touch"];
    touches.push_back(uint8_t(finger >> 8));
    touches.push_back(uint8_t(finger));
}

void AddFingerCommands(CommandTable& table) {
    // P1 and P2 are left open here because Finger selects the function by P1 and each function
    // checks P2 itself.
    table.Add({0xE8, -1, -1, kSmNone, Finger, "FINGERPRINT"});
}

}  // namespace vtoken::model
