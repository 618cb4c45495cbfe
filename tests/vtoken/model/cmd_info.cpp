// Device information of the token: device code, serial value, PIN retry counters, and the GET DATA tags of the
// label (01 81), the version record (01 83), the device-authentication algorithm (01 85) and the total space
// (01 82).
//
// Records read here: "dev/serial" (8 bytes) is the serial value when present (tests choose it), else the
// serial text packed as below; "dev/label" (32 bytes, written by 84 EC 12 00) is the label, 32 zero bytes
// while none was written; "dev/devauth" byte 0 is the algorithm byte 01 85 reports (the device authentication
// itself computes SM4 whatever it says).
#include "model/fs_model.h"

namespace vtoken::model {

namespace {

std::vector<uint8_t> Record(const TokenState& state, const char* key, size_t len) {
    auto it = state.records.find(key);
    if (it == state.records.end() || it->second.size() < len) return std::vector<uint8_t>(len, 0);
    return std::vector<uint8_t>(it->second.begin(), it->second.begin() + long(len));
}

// 80 FC 02 00 Le 4: the device code; 80 FC 04 ref Le 1: (maximum << 4) | tries left of a PIN of the current DF.
Response DeviceQuery(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    Response r;
    if (a.p1 == 0x02 && a.p2 == 0x00) {
        r.data = Record(token.State(), "dev/code", 4);
        return r;
    }
    if (a.p1 == 0x04) {
        PinRecord pin;
        if (!LoadPin(token.State(), CurrentDf(token), a.p2, pin)) return Response::Status(kSwDataNotFound);
        r.data = {uint8_t(pin.maxTries << 4 | (pin.left & 0x0F))};
        return r;
    }
    return Response::Status(kSwWrongP1P2);
}

// 80 EA 00 00 Le 8: the serial value: "dev/serial", else the serial text packed as BCD ("VT" and 14 digits:
// FF then 7 bytes).
Response SerialNumber(Token& token, const Command& c) {
    auto fixed = token.State().records.find("dev/serial");
    if (fixed != token.State().records.end() && fixed->second.size() == 8) {
        Response r;
        r.data = fixed->second;
        return r;
    }
    const std::string& s = token.State().serial;
    std::string tail = s.size() > 16 ? s.substr(s.size() - 16) : std::string(16 - s.size(), 'F') + s;
    Response r;
    for (size_t i = 0; i < 16; i += 2) {
        auto nibble = [](char ch) -> uint8_t { return (ch >= '0' && ch <= '9') ? uint8_t(ch - '0') : 0x0F; };
        r.data.push_back(uint8_t(nibble(tail[i]) << 4 | nibble(tail[i + 1])));
    }
    return r;
}

Response GetDataTags(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    Response r;
    switch (a.p2) {
    case 0x81:
        r.data = Record(token.State(), "dev/label", 32);
        return r;
    case 0x82: {  // total space: 9 bytes, byte 3 in KB
        std::vector<uint8_t> kb = Record(token.State(), "dev/space", 1);
        r.data.assign(9, 0);
        r.data[3] = kb[0];
        return r;
    }
    case 0x83:
        r.data = Record(token.State(), "dev/version", 32);
        return r;
    case 0x85:
        r.data = {Record(token.State(), "dev/devauth", 1)[0], 0x00};
        return r;
    default:
        return Response::Status(kSwDataNotFound);
    }
}

}  // namespace

void AddInfoCommands(CommandTable& table) {
    table.Add({0xFC, -1, -1, kSmNone, DeviceQuery, "DEVICE QUERY"});
    table.Add({0xEA, 0x00, 0x00, kSmNone, SerialNumber, "SERIAL NUMBER"});
    table.Add({0xCA, 0x01, 0x81, kSmNone, GetDataTags, "GET DATA 81"});
    table.Add({0xCA, 0x01, 0x82, kSmNone, GetDataTags, "GET DATA 82"});
    table.Add({0xCA, 0x01, 0x83, kSmNone, GetDataTags, "GET DATA 83"});
    table.Add({0xCA, 0x01, 0x85, kSmNone, GetDataTags, "GET DATA 85"});
}

}  // namespace vtoken::model
