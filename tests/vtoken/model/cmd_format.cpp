// File-system administration of the token: CREATE FILE for the MF, application DFs and EFs from their
// descriptors, key-record writes into the current DF's key store, DELETE of the MF, the device-code and label
// writes and the DF listing. Every command but the listing comes under secure messaging: the MF-level ones
// (CREATE MF, DELETE MF, device code, label) with the short management key, the others with the full one.
//
// What the token keeps (besides the files of fs_model.h):
//   "key/<df path>/<id><P2>"  one key record as written: the 9-byte header and the value (id the record's
//                             byte 2, both as two hex digits). A PIN record (0B, 04) also becomes the DF's PIN
//                             (retry limit = low nibble of the retry byte), an SM2 record (19) the key file of
//                             its number (d, X, Y from the 96 bytes), record 09 in the MF the device-
//                             authentication key ("dev/devauth": algorithm byte 6 and the 16-byte value).
//   a DF's content            its reserved size as given in the descriptor (u16 big-endian); its write access
//                             is the create-file condition of the descriptor (not enforced: every creation
//                             already carries the management key's MAC).
//   "dev/label"               the 32-byte label.
// The key file FFFD is an EF of the size its descriptor gives that nobody reads or writes; key records need it
// in every DF but the MF. A created file becomes current: a DF as the current DF, an EF as the current EF.
#include "model/fs_model.h"

#include <cstring>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwNoSpace = 0x6A84;
constexpr uint16_t kSwFileExists = 0x6A89;

constexpr size_t kDfDescriptorLen = 41;
constexpr size_t kEfDescriptorLen = 19;
constexpr size_t kKeyHeaderLen = 9;
constexpr const char* kMfPath = "3F00";
constexpr uint16_t kKeyFileId = 0xFFFD;

// Bytes 2-3 of a DF descriptor say what kind of DF is made: the MF or an application DF. A descriptor of the
// other kind is bad data, as a card would answer it.
constexpr uint8_t kMfKind[2] = {0x20, 0x10};
constexpr uint8_t kAppDfKind[2] = {0x32, 0x01};

bool IsKind(const std::vector<uint8_t>& d, const uint8_t kind[2]) { return d[2] == kind[0] && d[3] == kind[1]; }

bool AccessFromByte(uint8_t b, uint8_t& access) {
    switch (b) {
    case 0x10: access = kAccessAnyone; return true;
    case 0x34: access = kAccessUser; return true;
    case 0x38: access = kAccessSo; return true;
    case 0xC0: access = kAccessNever; return true;
    default: return false;
    }
}

// A DF's conditions: the four bytes of the table, anything else (the MF's 3A) is "under secure messaging".
uint8_t DfAccess(uint8_t b) {
    uint8_t access = kAccessAnyone;
    return AccessFromByte(b, access) ? access : uint8_t(kAccessAnyone);
}

size_t UsedBytes(const TokenState& state) {
    size_t used = 0;
    for (const auto& rec : state.records)
        if (rec.first.compare(0, 3, "fs/") == 0) used += rec.second.size();
    return used;
}

size_t FreeBytes(const TokenState& state) {
    auto it = state.records.find("dev/space");
    size_t total = ((it != state.records.end() && it->second.size() == 1) ? it->second[0] : 64) * size_t(1024);
    size_t used = UsedBytes(state);
    return used < total ? total - used : 0;
}

bool IsDf(const TokenState& state, const std::string& path) {
    FileNode node;
    return LoadFile(state, path, node) && node.type == kFileDf;
}

FileNode DfFromDescriptor(const std::vector<uint8_t>& d) {
    FileNode node;
    node.type = kFileDf;
    node.writeAccess = DfAccess(d[6]);
    node.readAccess = DfAccess(d[7]);
    node.dfName.assign(d.begin() + 9, d.begin() + 25);
    while (!node.dfName.empty() && node.dfName.back() == 0) node.dfName.pop_back();
    node.content = {d[4], d[5]};
    return node;
}

// 84 E0 00 83 29: the MF (descriptor 3F 00 20 10 ...); it becomes the current DF.
Response CreateMf(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (d.size() != kDfDescriptorLen) return Response::Status(kSwWrongLength);
    if (d[0] != 0x3F || d[1] != 0x00 || !IsKind(d, kMfKind)) return Response::Status(kSwWrongData);
    FileNode existing;
    if (LoadFile(token.State(), kMfPath, existing)) return Response::Status(kSwFileExists);
    StoreFile(token.State(), kMfPath, DfFromDescriptor(d));
    SelectDf(token, kMfPath);
    return Response();
}

// 84 E0 01 00 29: an application DF (descriptor id 32 01 ...) in the current DF; it becomes the current DF.
Response CreateDf(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (d.size() != kDfDescriptorLen) return Response::Status(kSwWrongLength);
    const uint16_t id = uint16_t(d[0] << 8 | d[1]);
    if (id == 0x3F00 || id == kKeyFileId || !IsKind(d, kAppDfKind)) return Response::Status(kSwWrongData);
    const std::string parent = CurrentDf(token);
    if (!IsDf(token.State(), parent)) return Response::Status(kSwFileNotFound);
    const std::string path = parent + "/" + Hex4(id);
    FileNode existing;
    if (LoadFile(token.State(), path, existing)) return Response::Status(kSwFileExists);
    if (size_t(d[4] << 8 | d[5]) > FreeBytes(token.State())) return Response::Status(kSwNoSpace);
    StoreFile(token.State(), path, DfFromDescriptor(d));
    SelectDf(token, path);
    return Response();
}

// 84 E0 02 00 13: an EF in the current DF (bytes 4-6: transparent 00 00 00, or the key file 15 80 00, which only
// FFFD may be); it becomes the current EF.
Response CreateEf(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (d.size() != kEfDescriptorLen) return Response::Status(kSwWrongLength);
    const uint16_t id = uint16_t(d[0] << 8 | d[1]);
    const size_t size = size_t(d[2] << 8 | d[3]);
    const bool transparent = d[4] == 0x00 && d[5] == 0x00 && d[6] == 0x00;
    const bool keyFile = d[4] == 0x15 && d[5] == 0x80 && d[6] == 0x00;
    FileNode node;
    if (id == 0x3F00 || (!transparent && !keyFile) || keyFile != (id == kKeyFileId) ||
        !AccessFromByte(d[7], node.readAccess) || !AccessFromByte(d[8], node.writeAccess))
        return Response::Status(kSwWrongData);
    if (keyFile) node.readAccess = node.writeAccess = kAccessNever;  // key records, not binary content
    const std::string parent = CurrentDf(token);
    if (!IsDf(token.State(), parent)) return Response::Status(kSwFileNotFound);
    const std::string path = parent + "/" + Hex4(id);
    FileNode existing;
    if (LoadFile(token.State(), path, existing)) return Response::Status(kSwFileExists);
    if (size > FreeBytes(token.State())) return Response::Status(kSwNoSpace);
    node.content.assign(size, 0);
    StoreFile(token.State(), path, node);
    SelectEf(token, path);
    return Response();
}

// 84 F0 00 P2: one key record into the current DF's key store. Keys that exist once (03, 04, 09, 0B) carry
// P2 00; numbered keys (22 RSA private, 2A RSA public, 19 SM2) their number in P2.
Response WriteKey(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (d.size() < kKeyHeaderLen || d[1] != d.size() - kKeyHeaderLen) return Response::Status(kSwWrongLength);
    const std::string df = CurrentDf(token);
    if (!IsDf(token.State(), df)) return Response::Status(kSwFileNotFound);
    FileNode keyFile;
    if (df != kMfPath && !LoadFile(token.State(), df + "/" + Hex4(kKeyFileId), keyFile))
        return Response::Status(kSwFileNotFound);

    const uint8_t kind = d[0], id = d[2], p2 = c.apdu.p2;
    const uint8_t* value = d.data() + kKeyHeaderLen;
    const size_t valueLen = d.size() - kKeyHeaderLen;
    switch (id) {
    case 0x03:
    case 0x04:
    case 0x09:
    case 0x0B:
        if (p2 != 0) return Response::Status(kSwWrongP1P2);
        if (kind != 0x00 || valueLen != 16) return Response::Status(kSwWrongData);
        break;
    case 0x19:
        if (p2 == 0) return Response::Status(kSwWrongP1P2);
        if (kind != 0x00 || valueLen != 96) return Response::Status(kSwWrongData);
        break;
    case 0x22:
    case 0x2A:
        if (p2 == 0) return Response::Status(kSwWrongP1P2);
        if (kind != (id == 0x22 ? 0x04 : 0x01)) return Response::Status(kSwWrongData);
        break;
    default:
        return Response::Status(kSwWrongData);
    }

    token.State().records["key/" + df + "/" + Hex2(id) + Hex2(p2)] = d;
    if (id == kPinUser || id == kPinSo) {
        PinRecord pin;
        memcpy(pin.digest, value, 16);
        pin.maxTries = pin.left = uint8_t(d[7] & 0x0F);
        StorePin(token.State(), df, id, pin);
    } else if (id == 0x19) {
        Sm2KeyFile key;
        memcpy(key.d, value, 32);
        memcpy(key.x, value + 32, 32);
        memcpy(key.y, value + 64, 32);
        StoreSm2Key(token.State(), df, p2, key);
    } else if (id == 0x09 && df == kMfPath) {
        std::vector<uint8_t> devauth = {d[6]};
        devauth.insert(devauth.end(), value, value + 16);
        token.State().records["dev/devauth"] = devauth;
    }
    return Response();
}

// 84 EE 00 00 02 3F 00: the MF with everything under it, every key of the token included.
Response DeleteMf(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (d.size() != 2) return Response::Status(kSwWrongLength);
    if (d[0] != 0x3F || d[1] != 0x00) return Response::Status(kSwWrongData);
    FileNode mf;
    if (!LoadFile(token.State(), kMfPath, mf)) return Response::Status(kSwFileNotFound);
    RemoveTree(token.State(), kMfPath);
    token.State().records.erase("dev/devauth");
    SelectDf(token, kMfPath);
    return Response();
}

// 84 EC 02 00 04: the device code (as cmd_device_ext.cpp answers it); 84 EC 12 00 20: the label.
Response WriteDeviceData(Token& token, const Command& c) {
    const bool code = c.apdu.p1 == 0x02;
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (c.apdu.data.size() != (code ? 4u : 32u)) return Response::Status(kSwWrongLength);
    token.State().records[code ? "dev/code" : "dev/label"] = c.apdu.data;
    return Response();
}

// 80 34 00 00: one 6-byte record per file directly below the current DF, in identifier order: identifier,
// type (01 DF, 02 EF), read access (the model's value), size (an EF's bytes, 0 for a DF), big-endian. The same
// answer as the listing of cmd_device_ext.cpp, which a token of the other families may register first.
Response ListDirectory(Token& token, const Command&) {
    const std::string df = CurrentDf(token);
    const std::string below = "fs/" + df + "/";
    Response r;
    for (const auto& rec : token.State().records) {
        if (rec.first.compare(0, below.size(), below) != 0) continue;
        const std::string id = rec.first.substr(below.size());
        if (id.size() != 4 || id.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
        FileNode node;
        if (!LoadFile(token.State(), df + "/" + id, node)) continue;
        const uint16_t fid = uint16_t(std::stoul(id, nullptr, 16));
        const size_t size = node.type == kFileDf ? 0 : node.content.size();
        r.data.insert(r.data.end(), {uint8_t(fid >> 8), uint8_t(fid), node.type, node.readAccess,
                                     uint8_t(size >> 8), uint8_t(size)});
    }
    return r;
}

}  // namespace

void AddFormatCommands(CommandTable& table) {
    table.Add({0xE0, 0x00, 0x83, kSmShortKey, CreateMf, "CREATE MF"});
    table.Add({0xE0, 0x01, 0x00, kSmManagementKey, CreateDf, "CREATE DF"});
    table.Add({0xE0, 0x02, 0x00, kSmManagementKey, CreateEf, "CREATE EF"});
    table.Add({0xF0, 0x00, -1, kSmManagementKey, WriteKey, "WRITE KEY"});
    table.Add({0xEE, 0x00, 0x00, kSmShortKey, DeleteMf, "DELETE MF"});
    table.Add({0xEC, 0x02, 0x00, kSmShortKey, WriteDeviceData, "WRITE DEVICE CODE"});
    table.Add({0xEC, 0x12, 0x00, kSmShortKey, WriteDeviceData, "WRITE LABEL"});
    table.Add({0x34, 0x00, 0x00, kSmNone, ListDirectory, "LIST DIRECTORY"});
}

}  // namespace vtoken::model
