// Device and file-system commands of the token beside the basic families:
//
//   84 EC 02 00 04 code (+MAC)       writes the device code (record "dev/code"); only under secure messaging
//                                    with the short management key (plain: 6982)
//   80 D2 01 00 / 80 D2 02 00        selects the D2 mode (record "cfg/d2-mode": P1)
//   80 D2 02 00 10 data              stores 16 bytes for mode 02 (record "cfg/d2-data"); other lengths 6700
//   80 52 4D 6B Lc id(2) n data(n)   stores a parameter record under its identifier ("cfg/52/<id hex>");
//                                    n must match the data that follows (else 6700)
//   80 34 00 00                      lists the current DF: one 6-byte record per file directly below it, in
//                                    identifier order: id (2, big-endian), type (01 DF, 02 EF), read access,
//                                    size (2, big-endian; 0 for a DF)
#include "model/fs_model.h"
#include "model/more_commands.h"

namespace vtoken::model {

namespace {

constexpr uint16_t kSwSecurity = 0x6982;

// Four hex digits of a file name in the state; false for anything else (a state file edited by hand).
bool FileId(const std::string& id, uint16_t& out) {
    if (id.size() != 4) return false;
    out = 0;
    for (char ch : id) {
        const int v = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
        if (v < 0) return false;
        out = uint16_t(out << 4 | v);
    }
    return true;
}

Response WriteDeviceCode(Token& token, const Command& c) {
    if (c.smKeyLen == 0) return Response::Status(kSwSecurity);
    if (c.apdu.data.size() != 4) return Response::Status(kSwWrongLength);
    token.State().records["dev/code"] = c.apdu.data;
    return Response();
}

Response CommandD2(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (a.p1 != 0x01 && a.p1 != 0x02) return Response::Status(kSwWrongP1P2);
    if (a.data.empty()) {
        token.State().records["cfg/d2-mode"] = {a.p1};
        return Response();
    }
    if (a.p1 != 0x02) return Response::Status(kSwWrongP1P2);
    if (a.data.size() != 16) return Response::Status(kSwWrongLength);
    token.State().records["cfg/d2-data"] = a.data;
    return Response();
}

Response Command52(Token& token, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (d.size() < 3 || d[2] != d.size() - 3) return Response::Status(kSwWrongLength);
    token.State().records["cfg/52/" + Hex2(d[0]) + Hex2(d[1])] = std::vector<uint8_t>(d.begin() + 3, d.end());
    return Response();
}

Response ListDirectory(Token& token, const Command&) {
    const std::string df = CurrentDf(token);
    const std::string prefix = "fs/" + df + "/";
    Response r;
    auto& records = token.State().records;
    for (auto it = records.lower_bound(prefix); it != records.end(); ++it) {
        const std::string& key = it->first;
        if (key.compare(0, prefix.size(), prefix) != 0) break;
        const std::string id = key.substr(prefix.size());
        uint16_t fid = 0;
        if (!FileId(id, fid)) continue;  // deeper files are not listed
        FileNode node;
        if (!LoadFile(token.State(), df + "/" + id, node)) continue;
        const size_t size = node.type == kFileDf ? 0 : node.content.size();
        r.data.insert(r.data.end(), {uint8_t(fid >> 8), uint8_t(fid), node.type, node.readAccess,
                                     uint8_t(size >> 8), uint8_t(size)});
    }
    return r;
}

}  // namespace

void AddDeviceExtCommands(CommandTable& table) {
    table.Add({0xEC, 0x02, 0x00, kSmShortKey, WriteDeviceCode, "WRITE DEVICE CODE"});
    table.Add({0xD2, -1, 0x00, kSmNone, CommandD2, "D2 MODE"});
    table.Add({0x52, 0x4D, 0x6B, kSmNone, Command52, "PARAMETER RECORD"});
    table.Add({0x34, 0x00, 0x00, kSmNone, ListDirectory, "LIST DIRECTORY"});
}

}  // namespace vtoken::model
