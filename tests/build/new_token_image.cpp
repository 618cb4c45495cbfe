// The state of a token as it is handed out new, for the virtual bus to load (vtokenctl plug --state DIR): one
// application with an initialised object store, the build settings' default PINs and token label.
//
//   vtoken_new_token DIR     writes the state into DIR
//   vtoken_new_token --pins  prints the PINs as shell assignments (QVTOKEN_USER_PIN=..., QVTOKEN_SO_PIN=...)
#include <cstdio>
#include <cstring>
#include <string>

#include "model/fs_model.h"
#include "p11_new_token.h"
#include "qv_settings.h"

namespace {

// A word in single quotes, as the shell reads it back unchanged.
std::string Quoted(const char* text) {
    std::string out = "'";
    for (const char* p = text; *p; ++p) out += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return out + "'";
}

void SetPin(vtoken::model::TokenState& state, uint8_t ref, const char* pin, uint8_t tries) {
    vtoken::model::PinRecord record;
    vtoken::model::PinDigestOf(pin, record.digest);
    record.maxTries = record.left = tries;
    vtoken::model::StorePin(state, vtoken::model::kSampleAppPath, ref, record);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR | --pins\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "--pins") == 0) {
        std::printf("QVTOKEN_USER_PIN=%s\nQVTOKEN_SO_PIN=%s\n", Quoted(qv::settings::kDefaultUserPin).c_str(),
                    Quoted(qv::settings::kDefaultSoPin).c_str());
        return 0;
    }
    vtoken::model::TokenState state = p11test::NewStoreImage(qv::settings::kDefaultTokenLabel);
    state.serial.clear();  // the bus gives each token its own
    SetPin(state, vtoken::model::kPinUser, qv::settings::kDefaultUserPin, 6);
    SetPin(state, vtoken::model::kPinSo, qv::settings::kDefaultSoPin, 10);
    if (!state.Save(argv[1])) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
