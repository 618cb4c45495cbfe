// Commands every token of the family answers: GET CHALLENGE and the GET DATA probe.
#include "model/token_model.h"

namespace vtoken::model {

namespace {

// 00 84 00 00 Le: Le random bytes (1 to 255; the library asks for 8, or fewer for the tail of a random
// request). The answer becomes the last challenge.
Response GetChallenge(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (!a.data.empty() || !a.hasLe || a.le == 0 || a.le > 255) return Response::Status(kSwWrongLength);
    Response r;
    r.data = Token::RandomBytes(a.le);
    token.SetChallenge(r.data);
    return r;
}

// 00 CA 01 88: the probe the library sends first on every connection. 32 bytes; bytes 0 and 1 are 01 01 on a
// token with a fingerprint sensor and 00 00 without one.
Response GetDataProbe(Token& token, const Command&) {
    Response r;
    r.data.assign(32, 0);
    if (token.State().fingerprintSensor) {
        r.data[0] = 0x01;
        r.data[1] = 0x01;
    }
    return r;
}

// 00 CA 01 tag for a tag no family answers; P1 other than 01 is no GET DATA of this token.
Response GetDataOther(Token&, const Command& c) {
    return Response::Status(c.apdu.p1 == 0x01 ? kSwDataNotFound : kSwWrongP1P2);
}

}  // namespace

void AddBasicCommands(CommandTable& table) {
    table.Add({0x84, 0x00, 0x00, kSmNone, GetChallenge, "GET CHALLENGE"});
    table.Add({0xCA, 0x01, 0x88, kSmNone, GetDataProbe, "GET DATA probe"});
    table.Add({0xCA, -1, -1, kSmNone, GetDataOther, "GET DATA"});
}

}  // namespace vtoken::model
