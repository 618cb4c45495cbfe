// SKF SM2 signatures against the virtual token, and the SKF software SM2 beside OpenSSL's.
//   SKF_ECCSignData      one signature of a 32-byte digest through the daemon, beside the bare sign exchange
//                        of the same key looped through the device's driver: the difference is the SKF
//                        layer's share (container resolution, cache refresh, device lock); goal: the driver's
//                        time is at least 1 / 1.2 of ours (the layer adds under 20%)
//   slot refresh         the object-cache refresh with the private objects that every container resolution
//                        starts with, alone: the part of the layer's share that the store owns
//   device lock          the device lookup, lock and unlock of every call, alone
//   SKF_ExtECCSign       a software signature with a caller's key, beside OpenSSL's SM2 signature
//   SKF_ExtECCVerify     a software verification, beside OpenSSL's
//
// The library uses its System V names and pipes: the program runs in a namespace of its own
// (scripts/isolate -- build/host/bench/bench_skf_bench).
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "model/images.h"
#include "object/obj.h"
#include "pkcs11qv.h"
#include "qv_bench.h"
#include "skf.h"
#include "slot/RealSlot.h"
#include "test_support/fork_helpers.h"
#include "test_support/openssl_oracle.h"
#include "test_support/sm2_oracle.h"
#include "token/tokenbase.h"
#include "vtoken_fixture.h"

namespace {

struct Fixture {
    vtoken::VirtualBus bus;
    DEVHANDLE dev = nullptr;
    HCONTAINER ctn = nullptr;
    CTokenBase* token = nullptr;
    CSlot* slot = nullptr;
    uint8_t keyIndex = 0xFF;
    uint8_t digest[32];
    qvtest::Sm2RefKey soft;
    ECCPUBLICKEYBLOB pub = {};
    ECCPRIVATEKEYBLOB prv = {};
    ECCSIGNATUREBLOB sig = {};
    std::vector<uint8_t> der;
    bool ready = false;
};

// The signature key file of the container's private signature key, from the slot's object cache.
uint8_t SignKeyIndex(CSlot* slot, const std::string& keyName) {
    for (auto& entry : slot->GetObjMap()) {
        CP11ObjBase* obj = entry.second;
        const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
        const CP11ObjAttr* name = obj->GetAttr(CKA_CONTAINER_NAME);
        const CP11ObjAttr* index = obj->GetAttr(CKA_KEY_INDEX);
        if (!cls || !name || !index || cls->Length() != 4 || index->Length() < 1) continue;
        uint32_t objClass = 0;
        std::memcpy(&objClass, cls->GetValue(), 4);
        if (objClass == CKO_PRIVATE_KEY && std::string(reinterpret_cast<const char*>(name->GetValue())) == keyName)
            return index->GetValue()[0];
    }
    return 0xFF;
}

bool SetUp(Fixture& f) {
    if (!f.bus.Start()) return false;
    vtoken::model::ImageLayout layout;
    if (!f.bus.PlugImage(vtoken::model::PreparedImage(layout)).Valid()) return false;
    char name[] = "QV7700GM RUR 1";
    if (!testfork::WaitFor([&] { return SKF_ConnectDev(name, &f.dev) == SAR_OK; }, 60000)) return false;
    HAPPLICATION app = nullptr;
    char appName[] = "APP1", so[] = "87654321", user[] = "12345678", ctnName[] = "bench";
    if (SKF_CreateApplication(f.dev, appName, so, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK) return false;
    ULONG retries = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, user, &retries) != SAR_OK) return false;
    if (SKF_CreateContainer(app, ctnName, &f.ctn) != SAR_OK) return false;
    if (SKF_GenECCKeyPair(f.ctn, SGD_SM2_1, &f.pub) != SAR_OK) return false;
    for (size_t i = 0; i < sizeof f.digest; ++i) f.digest[i] = uint8_t(0xA0 + i);

    CDummySlot* device = nullptr;
    CSlot* slot = nullptr;
    if (QVCSP11Env::GetInstance()->FindDummySlot(1, &device) != CKR_OK || !device ||
        device->FindTokenBySlotID(1, &slot) != CKR_OK || !slot)
        return false;
    f.slot = slot;
    f.token = slot->GetToken();
    f.keyIndex = SignKeyIndex(slot, "bench<~2<~E");
    if (!f.token || f.keyIndex == 0xFF) return false;

    f.pub.BitLen = 256;
    std::memcpy(f.pub.XCoordinate + 32, f.soft.pub, 32);
    std::memcpy(f.pub.YCoordinate + 32, f.soft.pub + 32, 32);
    f.prv.BitLen = 256;
    std::memcpy(f.prv.PrivateKey + 32, f.soft.d, 32);
    if (SKF_ExtECCSign(f.dev, &f.prv, f.digest, 32, &f.sig) != SAR_OK) return false;
    uint8_t rs[64];
    std::memcpy(rs, f.sig.r + 32, 32);
    std::memcpy(rs + 32, f.sig.s + 32, 32);
    f.der = qvtest::Sm2SignatureDer(rs);
    f.ready = true;
    return true;
}

bool OpenSslSign(EVP_PKEY* key, const uint8_t* digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t der[80];
    size_t len = sizeof der;
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &len, digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool OpenSslVerify(EVP_PKEY* key, const std::vector<uint8_t>& der, const uint8_t* digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

void Rows(qvbench::Table& table) {
    auto f = std::make_shared<Fixture>();
    SetUp(*f);
    table.Add({"SKF_ECCSignData", "32 B",
               [f] {
                   ECCSIGNATUREBLOB sig;
                   return f->ready && SKF_ECCSignData(f->ctn, f->digest, 32, &sig) == SAR_OK;
               },
               [f] {
                   ECCSIGNATUREBLOB sig;
                   return f->ready && f->token->SM2SignHash(f->keyIndex, f->digest, 32, &sig) == CKR_OK;
               },
               1 / 1.2});
    table.Add({"slot refresh", "private",
               [f] { return f->ready && f->slot->RefreshObj(true) == CKR_OK; }, nullptr, 0});
    table.Add({"device lock", "",
               [f] {
                   CDummySlot* device = nullptr;
                   if (QVCSP11Env::GetInstance()->FindDummySlot(1, &device) != CKR_OK || device->Lock() != CKR_OK)
                       return false;
                   return device->Unlock() == CKR_OK;
               },
               nullptr, 0});
    table.Add({"SKF_ExtECCSign", "32 B",
               [f] {
                   ECCSIGNATUREBLOB sig;
                   return f->ready && SKF_ExtECCSign(f->dev, &f->prv, f->digest, 32, &sig) == SAR_OK;
               },
               [f] { return f->ready && OpenSslSign(f->soft.pkey, f->digest); }, 0});
    table.Add({"SKF_ExtECCVerify", "32 B",
               [f] { return f->ready && SKF_ExtECCVerify(f->dev, &f->pub, f->digest, 32, &f->sig) == SAR_OK; },
               [f] { return f->ready && OpenSslVerify(f->soft.pkey, f->der, f->digest); }, 0});
}
QV_BENCH_ROWS(Rows)

}  // namespace
