// The token images of the PKCS#11 tests, of with-vtoken and of the fuzz target: one application with an
// initialised object store, its files with the access rights that the library's own token initialisation
// gives them.
#pragma once

#include <string>

#include "model/fs_model.h"
#include "store_fixture.h"

namespace p11test {

// The store's information and public files are written by anyone (a public token object needs no login);
// the private file only after the user's PIN.
inline void OpenPublicStoreFiles(vtoken::model::TokenState& state) {
    for (const char* id : {"A001", "A002"}) {
        const std::string path = std::string(vtoken::model::kSampleAppPath) + "/" + id;
        vtoken::model::FileNode node;
        if (!vtoken::model::LoadFile(state, path, node)) continue;
        node.writeAccess = vtoken::model::kAccessAnyone;
        vtoken::model::StoreFile(state, path, node);
    }
}

inline vtoken::model::TokenState NewStoreImage(const std::string& label) {
    storetest::ImageOptions options;
    options.label = label;
    vtoken::model::TokenState state = storetest::StoreImage(options);
    OpenPublicStoreFiles(state);
    return state;
}

}  // namespace p11test
