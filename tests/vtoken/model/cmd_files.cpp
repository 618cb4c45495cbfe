// File commands of the token: SELECT by file id and by DF name, READ and UPDATE BINARY on the current EF with
// its access rights, DELETE FILE under secure messaging, and the free-space query. The file system is that of
// fs_model.h.
#include "model/fs_model.h"

namespace vtoken::model {

namespace {

constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwNoCurrentEf = 0x6986;
constexpr uint16_t kSwNoSpace = 0x6A84;
constexpr uint16_t kSwWrongOffset = 0x6B00;
constexpr uint16_t kSwWrongData = 0x6A80;

// Control information: a DF answers 6F L [84 n name] 83 02 id 80 02 00 00, an EF 62 L 83 02 id 80 02 size;
// the size is always in the last two bytes.
Response Fci(const std::string& path, const FileNode& node) {
    uint16_t id = uint16_t(std::stoul(path.substr(path.size() - 4), nullptr, 16));
    std::vector<uint8_t> body;
    if (node.type == kFileDf && !node.dfName.empty()) {
        body.push_back(0x84);
        body.push_back(uint8_t(node.dfName.size()));
        body.insert(body.end(), node.dfName.begin(), node.dfName.end());
    }
    body.insert(body.end(), {0x83, 0x02, uint8_t(id >> 8), uint8_t(id)});
    size_t size = node.type == kFileEf ? node.content.size() : 0;
    body.insert(body.end(), {0x80, 0x02, uint8_t(size >> 8), uint8_t(size)});
    Response r;
    r.data.push_back(node.type == kFileDf ? 0x6F : 0x62);
    r.data.push_back(uint8_t(body.size()));
    r.data.insert(r.data.end(), body.begin(), body.end());
    return r;
}

Response Selected(Token& token, const std::string& path, const FileNode& node) {
    if (node.type == kFileDf)
        SelectDf(token, path);
    else
        SelectEf(token, path);
    return Fci(path, node);
}

// 00 A4 00 00 02 id: the MF, a file of the current DF, the current DF itself, a sibling of it, a file of the MF.
Response SelectById(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (a.data.size() != 2) return Response::Status(kSwWrongLength);
    const std::string id = Hex4(uint16_t(a.data[0] << 8 | a.data[1]));
    const std::string df = CurrentDf(token);
    std::vector<std::string> candidates;
    if (id == "3F00") candidates.push_back("3F00");
    candidates.push_back(df + "/" + id);
    if (df.size() >= 4 && df.compare(df.size() - 4, 4, id) == 0) candidates.push_back(df);
    if (!Parent(df).empty()) candidates.push_back(Parent(df) + "/" + id);
    candidates.push_back("3F00/" + id);
    for (const auto& path : candidates) {
        FileNode node;
        if (LoadFile(token.State(), path, node)) return Selected(token, path, node);
    }
    return Response::Status(kSwFileNotFound);
}

// 00 A4 04 00 name: any DF whose name is the given bytes (trailing zero bytes of the given name ignored).
Response SelectByName(Token& token, const Command& c) {
    std::vector<uint8_t> name = c.apdu.data;
    while (!name.empty() && name.back() == 0) name.pop_back();
    for (const auto& rec : token.State().records) {
        if (rec.first.compare(0, 3, "fs/") != 0) continue;
        const std::string path = rec.first.substr(3);
        FileNode node;
        if (LoadFile(token.State(), path, node) && node.type == kFileDf && !node.dfName.empty() &&
            (node.dfName == name || node.dfName == c.apdu.data))
            return Selected(token, path, node);
    }
    return Response::Status(kSwFileNotFound);
}

Response ReadBinary(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    const std::string ef = CurrentEf(token);
    FileNode node;
    if (ef.empty() || !LoadFile(token.State(), ef, node)) return Response::Status(kSwNoCurrentEf);
    if (!AccessAllowed(token, node.readAccess, Parent(ef))) return Response::Status(kSwSecurity);
    const size_t offset = size_t(a.p1) << 8 | a.p2;
    const size_t want = a.hasLe ? a.le : 0;
    if (!a.data.empty() || want == 0) return Response::Status(kSwWrongLength);
    if (offset + want > node.content.size()) return Response::Status(kSwWrongOffset);
    Response r;
    r.data.assign(node.content.begin() + long(offset), node.content.begin() + long(offset + want));
    return r;
}

Response UpdateBinary(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    const std::string ef = CurrentEf(token);
    FileNode node;
    if (ef.empty() || !LoadFile(token.State(), ef, node)) return Response::Status(kSwNoCurrentEf);
    if (!AccessAllowed(token, node.writeAccess, Parent(ef))) return Response::Status(kSwSecurity);
    const size_t offset = size_t(a.p1) << 8 | a.p2;
    if (a.data.empty()) return Response::Status(kSwWrongLength);
    if (offset + a.data.size() > node.content.size()) return Response::Status(kSwNoSpace);
    std::copy(a.data.begin(), a.data.end(), node.content.begin() + long(offset));
    StoreFile(token.State(), ef, node);
    return Response();
}

// 84 EE kind 00 02 id, MAC under the management key. Kind 1: an application DF of the MF; kind 2: a file of
// the current DF.
Response DeleteFile(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (c.smKeyLen != 16) return Response::Status(kSwSecurity);
    if (a.data.size() != 2) return Response::Status(kSwWrongLength);
    const std::string id = Hex4(uint16_t(a.data[0] << 8 | a.data[1]));
    std::string path;
    if (a.p1 == 1)
        path = "3F00/" + id;
    else if (a.p1 == 2)
        path = CurrentDf(token) + "/" + id;
    else
        return Response::Status(kSwWrongP1P2);
    FileNode node;
    if (!LoadFile(token.State(), path, node)) return Response::Status(kSwFileNotFound);
    if ((a.p1 == 1) != (node.type == kFileDf)) return Response::Status(kSwWrongData);
    RemoveTree(token.State(), path);
    const std::string df = CurrentDf(token);
    if (df == path || df.compare(0, path.size() + 1, path + "/") == 0) SelectDf(token, "3F00");
    if (CurrentEf(token) == path) token.Session().erase("fs.ef");
    return Response();
}

size_t UsedBytes(const TokenState& state) {
    size_t used = 0;
    for (const auto& rec : state.records)
        if (rec.first.compare(0, 3, "fs/") == 0) used += rec.second.size();
    return used;
}

size_t TotalBytes(const TokenState& state) {
    auto it = state.records.find("dev/space");
    size_t kb = (it != state.records.end() && it->second.size() == 1) ? it->second[0] : 64;
    return kb * 1024;
}

// 80 EA 00 02 Le 5: byte 0 reserved, bytes 1-4 the free bytes big-endian.
Response FreeSpace(Token& token, const Command& c) {
    size_t total = TotalBytes(token.State());
    size_t used = UsedBytes(token.State());
    uint32_t freeBytes = uint32_t(used < total ? total - used : 0);
    Response r;
    r.data = {0x00, uint8_t(freeBytes >> 24), uint8_t(freeBytes >> 16), uint8_t(freeBytes >> 8), uint8_t(freeBytes)};
    return r;
}

}  // namespace

void AddFileCommands(CommandTable& table) {
    table.Add({0xA4, 0x00, 0x00, kSmNone, SelectById, "SELECT FILE"});
    table.Add({0xA4, 0x04, 0x00, kSmNone, SelectByName, "SELECT BY NAME"});
    table.Add({0xB0, -1, -1, kSmNone, ReadBinary, "READ BINARY"});
    table.Add({0xD6, -1, -1, kSmNone, UpdateBinary, "UPDATE BINARY"});
    table.Add({0xEE, -1, 0x00, kSmManagementKey, DeleteFile, "DELETE FILE"});
    table.Add({0xEA, 0x00, 0x02, kSmNone, FreeSpace, "FREE SPACE"});
}

}  // namespace vtoken::model
