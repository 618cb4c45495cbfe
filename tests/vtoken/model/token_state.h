// The lasting state of one virtual token, as saved to and loaded from a directory.
#ifndef VTOKEN_MODEL_TOKEN_STATE_H
#define VTOKEN_MODEL_TOKEN_STATE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtoken::model {

// Identity plus named records. Command families keep what must survive a re-plug or a daemon restart in
// records under their own key prefix ("fs/...", "pin/...", "key/..."): a key is 1 to 200 characters of
// [A-Za-z0-9._/-]. Volatile state (challenge, selection, login) lives in the Token, not here.
struct TokenState {
    std::string serial;
    bool fingerprintSensor = false;
    std::map<std::string, std::vector<uint8_t>> records;

    static bool ValidKey(const std::string& key);

    // One text file "token-state.txt" in the directory (created when missing): a version line, then
    // "serial <hex>", "fingerprint 0|1" and one "record <key> <hex>" line per record.
    bool Save(const std::string& dir) const;
    // All or nothing: on a missing or malformed file the state is left unchanged and the result is false.
    bool Load(const std::string& dir);
};

}  // namespace vtoken::model

#endif
