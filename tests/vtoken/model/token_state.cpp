/*
 * Keeps a token's lasting state in a line-based text file, with byte values written as hex so that
 * each stays a single whitespace-free field. Saving writes a complete new file beside the old one
 * and then renames it into place. Loading parses into a separate object and replaces the current
 * state only after the last line has been accepted, so saving and loading must agree on the tags,
 * the version line and the field form.
 */
#include "model/token_state.h"

#include "common/vtoken_proto.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vtoken::model {

namespace {

constexpr char kStateFile[] = "/token-state.txt";
constexpr char kVersionLine[] = "vtoken-state 1";

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting at position 1 keeps a
// leading slash from producing an empty path.
bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
    // directory.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hex with ':' between bytes, so a value is one field of its line; "-" for no bytes.
std::string FieldHex(const uint8_t* p, size_t n) {
    std::string hex = Hex(p, n);
    for (auto& c : hex)
        if (c == ' ') c = ':';
    return hex.empty() ? "-" : hex;
}

// An empty field means the value is missing from the line and fails; "-" is the explicit form of
// no bytes and succeeds with an empty result.
bool FieldUnhex(const std::string& field, std::vector<uint8_t>& out) {
    out.clear();
    return !field.empty() && (field == "-" || Unhex(field, out));
}

}  // namespace

// Spaces and line breaks are excluded because the key is one whitespace-delimited field of a
// record line.
bool TokenState::ValidKey(const std::string& key) {
    if (key.empty() || key.size() > 200) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '/' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool TokenState::Save(const std::string& dir) const {
    if (!MakeDirs(dir)) return false;
    std::string path = dir + kStateFile;
    // The temporary name lies in the same directory, so the rename stays within one file system
    // and replaces the old file in one step.
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        out << kVersionLine << "\n";
        out << "serial " << FieldHex(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()) << "\n";
        out << "fingerprint " << (fingerprintSensor ? 1 : 0) << "\n";
        for (const auto& rec : records)
            out << "record " << rec.first << " " << FieldHex(rec.second.data(), rec.second.size()) << "\n";
        // A failed write returns here, before the rename, so the previous state file remains in
        // place.
        if (!out.flush()) return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

bool TokenState::Load(const std::string& dir) {
    std::ifstream in(dir + kStateFile);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || line != kVersionLine) return false;
    // Starts from the defaults, so a tag absent from the file leaves its default value rather than
    // the current one; a repeated key keeps its last value.
    TokenState next;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "serial") {
            std::string hex;
            fields >> hex;
            std::vector<uint8_t> bytes;
            if (!FieldUnhex(hex, bytes)) return false;
            next.serial.assign(bytes.begin(), bytes.end());
        } else if (tag == "fingerprint") {
            int v = -1;
            fields >> v;
            if (v != 0 && v != 1) return false;
            next.fingerprintSensor = v == 1;
        } else if (tag == "record") {
            std::string key, hex;
            fields >> key >> hex;
            std::vector<uint8_t> bytes;
            if (!ValidKey(key) || !FieldUnhex(hex, bytes)) return false;
            next.records[key] = bytes;
        } else {
            // An unknown tag rejects the whole file instead of being skipped.
            return false;
        }
    }
    *this = std::move(next);
    return true;
}

}  // namespace vtoken::model
