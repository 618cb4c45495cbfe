// The key-file list of the current DF, as the object store asks for it:
//
//   80 D8 00 00                     {key index, tag} pairs, two bytes each: first the RSA key files (tag 22,
//                                   the token's RSA private-key record type, for every key record 22 nn of
//                                   the DF), then the SM2 key files (tag 19, the SM2 key record type, for
//                                   every SM2 key file nn of the DF), each in ascending index. The DF's own
//                                   SM2 transport key 1F is listed with tag 3F: a tag of 30 or more names a
//                                   file the host must not hand out. The high nibble of a tag is the kind
//                                   (2 RSA, 1 SM2), which is what the host reads.
//
// A state record "cfg/key-file-list" replaces the answer with its bytes (lists a token could send but this
// model would not make).
#include "model/fs_model.h"
#include "model/more_commands.h"

#include <cctype>
#include <cstdlib>

namespace vtoken::model {

namespace {

constexpr uint8_t kRsaTag = 0x22;
constexpr uint8_t kSm2Tag = 0x19;
constexpr uint8_t kTransportKey = 0x1F;
constexpr uint8_t kTransportTag = 0x3F;
constexpr size_t kMaxPairs = 127;

// The two hex digits that end a record name under the prefix, or -1.
int TrailingNumber(const std::string& name, size_t prefixLen) {
    if (name.size() != prefixLen + 2) return -1;
    const char hi = name[prefixLen], lo = name[prefixLen + 1];
    if (!std::isxdigit(uint8_t(hi)) || !std::isxdigit(uint8_t(lo))) return -1;
    return int(std::strtoul(name.substr(prefixLen).c_str(), nullptr, 16));
}

Response KeyFileList(Token& token, const Command& c) {
    if (c.apdu.cla != 0x80 || !c.apdu.data.empty()) return Response::Status(kSwWrongLength);
    const auto& records = token.State().records;
    auto fixed = records.find("cfg/key-file-list");
    if (fixed != records.end()) {
        Response r;
        r.data = fixed->second;
        return r;
    }
    const std::string df = CurrentDf(token);
    Response r;
    const std::string rsaPrefix = "key/" + df + "/22";
    for (auto it = records.lower_bound(rsaPrefix); it != records.end(); ++it) {
        if (it->first.compare(0, rsaPrefix.size(), rsaPrefix) != 0) break;
        const int index = TrailingNumber(it->first, rsaPrefix.size());
        if (index > 0 && r.data.size() < 2 * kMaxPairs) r.data.insert(r.data.end(), {uint8_t(index), kRsaTag});
    }
    const std::string sm2Prefix = "sm2/" + df + "/";
    for (auto it = records.lower_bound(sm2Prefix); it != records.end(); ++it) {
        if (it->first.compare(0, sm2Prefix.size(), sm2Prefix) != 0) break;
        const int index = TrailingNumber(it->first, sm2Prefix.size());
        if (index <= 0 || r.data.size() >= 2 * kMaxPairs) continue;
        r.data.insert(r.data.end(), {uint8_t(index), index == kTransportKey ? kTransportTag : kSm2Tag});
    }
    return r;
}

}  // namespace

void AddKeyFileCommands(CommandTable& table) {
    table.Add({0xD8, 0x00, 0x00, kSmNone, KeyFileList, "KEY FILE LIST"});
}

}  // namespace vtoken::model
