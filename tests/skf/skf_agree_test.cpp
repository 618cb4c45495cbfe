// SKF session keys wrapped under an SM2 public key and SM2 key agreement between two tokens, against the
// virtual token with OpenSSL as the other side: OpenSSL opens the wrapped keys, the two sides of an agreement
// run in two processes on two tokens and reach the key that an independent computation of the exchange gives,
// and the agreement handles live in a table that refuses values it does not hold.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_test.h"
#include "test_support/openssl_oracle.h"
#include "test_support/sm2_oracle.h"

namespace {

using skftest::Checks;
using skftest::ConnectWhenThere;
using skftest::DeviceName;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::kAppName;
using skftest::kSoPin;
using skftest::kUserPin;
using skftest::P11;
using skftest::BlobOf;
using skftest::Point;
using skftest::S;
using Bytes = std::vector<uint8_t>;

// Adds nothing to FormattedTokenTest but a suite name of its own. The first token comes from the
// base through tok(); a test that needs a second one plugs it itself.
class SkfAgreeTest : public FormattedTokenTest {};

// Device `number`, its application (made when missing) with the user logged in, and a new container.
HCONTAINER ContainerOn(Checks& c, int number, const char* name, DEVHANDLE* dev, HAPPLICATION* app) {
    // __LINE__ names a line of this helper, not of the calling test, so the text labels are what
    // tell the steps apart in a failure.
    c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(number), dev));
    // Any failure to open leads to a creation, whose result is checked. A real fault in opening
    // therefore shows up as a failed "create app" step.
    if (SKF_OpenApplication(*dev, S(kAppName), app) != SAR_OK) {
        c.Rv(__LINE__, "create app", SAR_OK,
             SKF_CreateApplication(*dev, S(kAppName), S(kSoPin), 5, S(kUserPin), 5, SECURE_ANYONE_ACCOUNT, app));
    }
    ULONG retries = 0;
    c.Rv(__LINE__, "login", SAR_OK, SKF_VerifyPIN(*app, USER_TYPE, S(kUserPin), &retries));
    // Stays null when the creation fails. The failure is already recorded in c, and the caller
    // goes on with a null container.
    HCONTAINER ctn = nullptr;
    c.Rv(__LINE__, "container", SAR_OK, SKF_CreateContainer(*app, S(name), &ctn));
    return ctn;
}

// An identity argument that lives until the process ends.
BYTE* B(const std::string& text) {
    return reinterpret_cast<BYTE*>(S(text));
}

// The object handle inside an SKF key handle, and the handle of a PKCS#11 object of slot 1.
CK_OBJECT_HANDLE ObjectOf(HANDLE key) {
    // The mask clears bits 16 to 23, where KeyHandleOf puts the slot number: 0x00010005 gives
    // object 5.
    return static_cast<CK_OBJECT_HANDLE>(reinterpret_cast<uintptr_t>(key) & 0xFF00FFFFu);
}
// The shift binds before the OR, so object 5 becomes 0x00010005. The object handle must have bits
// 16 to 23 clear, or ObjectOf does not give it back.
HANDLE KeyHandleOf(CK_OBJECT_HANDLE object) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1u << 16 | object));
}

// CKA_VALUE of the session key, read through the application's own PKCS#11 session.
Bytes KeyValue(Checks& c, HAPPLICATION app, HANDLE key) {
    // The module may already have been initialized in this process, so that answer counts as
    // success too.
    CK_RV rv = P11()->C_Initialize(nullptr);
    c.True(__LINE__, "C_Initialize", rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // The application handle's value serves directly as the PKCS#11 session handle.
    const CK_SESSION_HANDLE session = static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(app));
    Bytes value(64);
    CK_ATTRIBUTE attr = {CKA_VALUE, value.data(), CK_ULONG(value.size())};
    c.Rv(__LINE__, "CKA_VALUE", CKR_OK, P11()->C_GetAttributeValue(session, ObjectOf(key), &attr, 1));
    // PKCS#11 reports a length of CK_ULONG(-1) for a value it will not or cannot return. That
    // becomes an empty result, which fails the callers' length checks instead of causing a huge
    // resize.
    value.resize(attr.ulValueLen == CK_ULONG(-1) ? 0 : attr.ulValueLen);
    return value;
}

// What OpenSSL deciphers of an ECCCIPHERBLOB.
Bytes Unwrap(EVP_PKEY* key, const ECCCIPHERBLOB* blob) {
    // Keeps the copy below inside the 32 key bytes that CipherRoom provides. An empty result then
    // fails the caller's comparison.
    if (blob->CipherLen > 32) return {};
    // Builds the input for OpenSSL: 04 for an uncompressed point, x, y, the ciphertext and last
    // the hash. Coordinates stand right-aligned in 64-byte fields, so the 32 bytes that count
    // start at offset 32.
    Bytes c1c2c3 = {0x04};
    c1c2c3.insert(c1c2c3.end(), blob->XCoordinate + 32, blob->XCoordinate + 64);
    c1c2c3.insert(c1c2c3.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
    c1c2c3.insert(c1c2c3.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
    c1c2c3.insert(c1c2c3.end(), blob->HASH, blob->HASH + 32);
    return qvtest::Sm2Decrypt(key, c1c2c3);
}

// Room for an ECCCIPHERBLOB of a key of up to 32 bytes.
struct CipherRoom {
    // The blob needs 164 bytes ahead of the ciphertext (64 + 64 for the point, 32 for the hash, 4
    // for the length), then up to 32 for the key. The last 8 are spare, to catch writes past the
    // end.
    union {
        ECCCIPHERBLOB blob;
        uint8_t bytes[164 + 32 + 8];
    };
    // The fill makes bytes that a call did not write recognizable: the test looks for 0xA5 after a
    // refusal and just behind a finished blob.
    CipherRoom() { std::memset(bytes, 0xA5, sizeof bytes); }
};

TEST_F(SkfAgreeTest, SessionKeysWrappedForTheCaller) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("session keys wrapped");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER ctn = ContainerOn(c, 1, "W1", &dev, &app);
        qvtest::Sm2RefKey caller;
        ECCPUBLICKEYBLOB pub = BlobOf(caller.pub);

        // The whole key of the algorithm is drawn and wrapped, at least 16 bytes of it.
        struct AlgCase {
            const char* name;
            ULONG algId;
            ULONG keyLen;
            ULONG wrapped;
        };
        // The columns are the key's own length and the wrapped length. They differ for DES, whose
        // 8-byte key travels in a 16-byte wrapping; only the first 8 bytes are compared with the
        // key.
        const AlgCase algs[] = {{"SM4", SGD_SMS4_ECB, 16, 16}, {"triple DES", 0x2001, 24, 24}, {"DES", 0x1001, 8, 16}};
        HANDLE sm4Key = nullptr;
        for (const AlgCase& a : algs) {
            CipherRoom room;
            HANDLE key = nullptr;
            c.Rv(__LINE__, a.name, SAR_OK, SKF_ECCExportSessionKey(ctn, a.algId, &pub, &room.blob, &key));
            c.Rv(__LINE__, a.name, a.wrapped, room.blob.CipherLen);
            const Bytes opened = Unwrap(caller.pkey, &room.blob);
            // The value has to be read in the same round, because a later export replaces this
            // key.
            const Bytes value = KeyValue(c, app, key);
            // The sizes are tested first, so the iterator range that follows stays within the
            // opened bytes.
            c.True(__LINE__, std::string(a.name) + ": OpenSSL opens the key's value",
                   value.size() == a.keyLen && opened.size() == a.wrapped &&
                       Bytes(opened.begin(), opened.begin() + a.keyLen) == value);
            // Kept although it goes stale: the SM4 handle is used further down as one whose key is
            // gone.
            if (a.algId == SGD_SMS4_ECB) sm4Key = key;
        }
        CipherRoom room;
        // A marker value, not a real handle. It shows that a refused export leaves the caller's
        // handle variable alone.
        HANDLE key = reinterpret_cast<HANDLE>(0x77);
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ECCExportSessionKey(ctn, 0x8010, &pub, &room.blob, &key));
        SKF_EXPECT(c, key == reinterpret_cast<HANDLE>(0x77));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ECCExportSessionKey(ctn, SGD_SMS4_ECB, nullptr, &room.blob, &key));
        // A null container counts as a bad parameter, not as a bad handle.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ECCExportSessionKey(nullptr, SGD_SMS4_ECB, &pub, &room.blob, &key));

        // An existing key wrapped again; the SM4 key of the first round was replaced by the later ones.
        HANDLE des3 = nullptr;
        CipherRoom first;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ECCExportSessionKey(ctn, 0x2001, &pub, &first.blob, &des3));
        const Bytes des3Value = KeyValue(c, app, des3);
        ULONG size = 0;
        // With no buffer the call reports the size needed: 24 key bytes and the 164 bytes ahead of
        // them, 188 in all.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ECCExportSessionKeyEx(des3, &pub, nullptr, &size));
        SKF_EXPECT_RV(c, 24 + 164, size);
        // One byte short. Here the needed size is written back along with the error, and the
        // buffer's first byte is still the fill.
        size = 24 + 164 - 1;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_ECCExportSessionKeyEx(des3, &pub, room.bytes, &size));
        SKF_EXPECT_RV(c, 24 + 164, size);
        SKF_EXPECT(c, room.bytes[0] == 0xA5);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ECCExportSessionKeyEx(des3, &pub, room.bytes, &size));
        SKF_EXPECT_RV(c, 24 + 164, size);
        SKF_EXPECT(c, room.blob.CipherLen == 24 && Unwrap(caller.pkey, &room.blob) == des3Value);
        // Byte 188 is the first one behind the blob and must still hold the fill.
        SKF_EXPECT(c, room.bytes[24 + 164] == 0xA5);
        // A handle whose key has been replaced is a handle error, while the null handle on the
        // next call is a parameter error.
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_ECCExportSessionKeyEx(sm4Key, &pub, nullptr, &size));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ECCExportSessionKeyEx(nullptr, &pub, nullptr, &size));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ECCExportSessionKeyEx(des3, &pub, nullptr, nullptr));

        // Keys of PKCS#11 callers: a public key is no session key; a secret key leaves only when its value is
        // at most 32 bytes, readable and extractable.
        ECCPUBLICKEYBLOB signKey = {};
        // Puts a public key object on the token for the search below to find.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &signKey));
        CK_SESSION_HANDLE session = skftest::OpenSession(c, CKF_RW_SESSION);
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE find = {CKA_CLASS, &pubClass, sizeof pubClass};
        CK_OBJECT_HANDLE pubObject = 0;
        CK_ULONG found = 0;
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_FindObjectsInit(session, &find, 1));
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_FindObjects(session, &pubObject, 1, &found));
        P11()->C_FindObjectsFinal(session);
        // Confirms that pubObject was filled in before it is turned into a key handle.
        SKF_EXPECT(c, found == 1);
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_ECCExportSessionKeyEx(KeyHandleOf(pubObject), &pub, nullptr, &size));

        struct SecretCase {
            const char* name;
            CK_KEY_TYPE type;
            CK_ULONG length;
            CK_BBOOL sensitive, extractable;
            ULONG rv;
        };
        // The refused rows stay close to a permitted key: 33 bytes is one over the limit, and each
        // 16-byte key has just one of its two flags set against export.
        const SecretCase secrets[] = {
            {"32 bytes", CKK_GENERIC_SECRET, 32, CK_FALSE, CK_TRUE, SAR_OK},
            {"33 bytes", CKK_GENERIC_SECRET, 33, CK_FALSE, CK_TRUE, SAR_NOTEXPORTERR},
            {"sensitive", CKK_SMS4, 16, CK_TRUE, CK_TRUE, SAR_NOTEXPORTERR},
            {"not extractable", CKK_SMS4, 16, CK_FALSE, CK_FALSE, SAR_NOTEXPORTERR},
        };
        for (const SecretCase& s : secrets) {
            // CK_ATTRIBUTE takes pointers to non-const data, so the values of the const table row
            // are copied into locals first.
            CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
            CK_BBOOL no = CK_FALSE;
            CK_KEY_TYPE type = s.type;
            CK_BBOOL sensitive = s.sensitive, extractable = s.extractable;
            Bytes value(s.length, 0x5C);
            // CKA_TOKEN is false, which makes these session objects that are not stored on the
            // token. The count of 6 given to C_CreateObject must follow this array.
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &no, 1},                   {CKA_SENSITIVE, &sensitive, 1},
                                   {CKA_EXTRACTABLE, &extractable, 1},    {CKA_VALUE, value.data(), s.length}};
            CK_OBJECT_HANDLE secret = 0;
            c.Rv(__LINE__, s.name, CKR_OK, P11()->C_CreateObject(session, tmpl, 6, &secret));
            size = 0;
            // No buffer is passed, so the refusals already come at the size query, before anything
            // would be wrapped.
            c.Rv(__LINE__, s.name, s.rv, SKF_ECCExportSessionKeyEx(KeyHandleOf(secret), &pub, nullptr, &size));
            // For the 32-byte key this is 196, the largest size this call accepts.
            if (s.rv == SAR_OK) c.Rv(__LINE__, s.name, s.length + 164, size);
        }
        return c.Failures();
    }));
}

// ---- agreement ----

// The two sides' public values, handed between the two processes.
struct Exchange {
    // Says whose values are ready: 1 after the initiator's public values, 2 after the responder's
    // ephemeral value and key. The atomic store comes after the plain fields are written, so a
    // process that sees the step also sees them.
    std::atomic<int> step{0};
    ECCPUBLICKEYBLOB initiatorStatic, initiatorEphemeral, responderStatic, responderEphemeral;
    // As large as the buffer KeyValue reads into, so its result fits when copied here.
    uint8_t initiatorKey[64], responderKey[64];
    size_t initiatorKeyLen, responderKeyLen;
};

// The identities have different lengths, 16 and 11 bytes, so a mix-up of the two sides shows in
// the commands' length bytes as well as in the key.
const std::string kInitiatorId = "1234567812345678";
const std::string kResponderId = "responder-b";

// x~ = 2^127 + (x mod 2^127).
BIGNUM* Reduced(const uint8_t* x) {
    // The caller owns the result and must free it.
    BIGNUM* v = BN_bin2bn(x, 32, nullptr);
    // BN_mask_bits reports an error when the number is already shorter than 127 bits and leaves it
    // unchanged, which is the right value here, so its result is not checked. An x of 5 ends as
    // 2^127 + 5.
    BN_mask_bits(v, 127);
    BN_set_bit(v, 127);
    return v;
}

// The initiator's key of the exchange: t = (d + x~(R) r) mod n, U = [t](P' + [x~(R')] R'),
// K = SM3(xU || yU || Z_A || Z_B || 00 00 00 01).
Bytes ExchangeKey(const uint8_t d[32], const uint8_t r[32], const Bytes& ownEphemeral, const Bytes& peerStatic,
                  const Bytes& peerEphemeral, const Bytes& za, const Bytes& zb) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    // Makes a curve point from 64 bytes, x then y. The caller frees the point; the two coordinates
    // are freed here.
    auto point = [&](const Bytes& xy) {
        EC_POINT* p = EC_POINT_new(group);
        BIGNUM* x = BN_bin2bn(xy.data(), 32, nullptr);
        BIGNUM* y = BN_bin2bn(xy.data() + 32, 32, nullptr);
        EC_POINT_set_affine_coordinates(group, p, x, y, ctx);
        BN_free(x);
        BN_free(y);
        return p;
    };
    EC_POINT *pb = point(peerStatic), *rb = point(peerEphemeral), *u = EC_POINT_new(group);
    BIGNUM *dA = BN_bin2bn(d, 32, nullptr), *rA = BN_bin2bn(r, 32, nullptr), *t = BN_new();
    BIGNUM *x1 = Reduced(ownEphemeral.data()), *x2 = Reduced(peerEphemeral.data());
    BIGNUM *ux = BN_new(), *uy = BN_new();
    // Borrowed from the group: it is not freed on its own and is valid only until EC_GROUP_free.
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BN_mod_mul(t, x1, rA, n, ctx);
    BN_mod_add(t, t, dA, n, ctx);
    // The order matters: R' is scaled first, then P' is added, and only the sum is multiplied by
    // t. The null argument leaves the generator out of each product. SM2's cofactor is 1, so no
    // further factor appears.
    EC_POINT_mul(group, u, nullptr, rb, x2, ctx);
    EC_POINT_add(group, u, u, pb, ctx);
    EC_POINT_mul(group, u, nullptr, u, t, ctx);
    EC_POINT_get_affine_coordinates(group, u, ux, uy, ctx);
    Bytes in(64);
    // Padding to 32 bytes keeps leading zeros. A shorter coordinate would shift everything after
    // it and change the hash.
    BN_bn2binpad(ux, in.data(), 32);
    BN_bn2binpad(uy, in.data() + 32, 32);
    // The initiator's Z comes first whichever side computes, so the two values must not be
    // swapped.
    in.insert(in.end(), za.begin(), za.end());
    in.insert(in.end(), zb.begin(), zb.end());
    // The counter of the key derivation, high byte first. One SM3 block gives 32 bytes, enough for
    // the 16-byte key, so no second round is needed.
    in.insert(in.end(), {0, 0, 0, 1});
    for (BIGNUM* v : {dA, rA, t, x1, x2, ux, uy}) BN_free(v);
    for (EC_POINT* p : {pb, rb, u}) EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return qvtest::Sm3(in);
}

std::string HexOf(const Bytes& bytes) {
    return vtoken::Hex(bytes);
}

// The agreement command a token received: CLA DE S 10 Lc, then the points and the identity.
struct AgreeCommand {
    // The class byte carries two things: bit 7 is set for the responder, and the low 7 bits name
    // the file of the ephemeral key. signIndex names the file of the signature key.
    uint8_t cla = 0, signIndex = 0;
    Bytes data;
    bool found = false;
};
// Goes through the whole log without stopping, so when a token received several such commands the
// last one is returned. found stays false when there was none.
AgreeCommand AgreeCommandOf(vtoken::VToken& tok) {
    AgreeCommand cmd;
    for (const std::string& hex : tok.Apdus()) {
        const Bytes apdu = vtoken::Unhex(hex);
        // The length is tested first, so the byte accesses here and below stay inside the command.
        if (apdu.size() < 5 || apdu[1] != 0xDE || apdu[3] != 0x10) continue;
        cmd.cla = apdu[0];
        cmd.signIndex = apdu[2];
        cmd.data.assign(apdu.begin() + 4, apdu.end());  // from the length byte on
        cmd.found = true;
    }
    return cmd;
}

// The private scalar of the key file that holds the point, in any application folder of the token.
bool PrivateOf(vtoken::VToken& tok, uint8_t index, const Bytes& point, uint8_t d[32]) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Key files are named by two upper-case hex digits: index 0x1A gives "1A".
    const std::string file = {kDigits[index >> 4], kDigits[index & 15]};
    for (int folder = 0x2000; folder < 0x2010; ++folder) {
        char df[16];
        std::snprintf(df, sizeof df, "3F00/%04X", folder);
        Bytes record;
        // A key record is 96 bytes: the 32-byte scalar, then the 64-byte point.
        if (!tok.Record(std::string("sm2/") + df + "/" + file, record) || record.size() != 96) continue;
        // The same file number can occur in more than one folder, so the point decides which
        // record is meant.
        if (Bytes(record.begin() + 32, record.end()) != point) continue;
        std::memcpy(d, record.data(), 32);
        return true;
    }
    // d is left unwritten here, so callers must test the result before using it.
    return false;
}

TEST_F(SkfAgreeTest, TwoTokensInTwoProcessesReachTheSameKey) {
    vtoken::model::ImageLayout layout;
    // Gives the second token a serial of its own.
    layout.serial = "VT00000000000002";
    vtoken::VToken second = bus().PlugImage(vtoken::model::PreparedImage(layout));
    ASSERT_TRUE(second.Valid());
    // The shared block has to exist before the processes start, so that both work on the same
    // memory. Each lambda copies only the pointer.
    Exchange* x = testfork::SharedBlock<Exchange>();
    ASSERT_NE(nullptr, x);

    pid_t initiator = skftest::Start([x] {
        Checks c("initiator");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER ctn = ContainerOn(c, 1, "KA", &dev, &app);
        // The signature key must be there before the agreement starts; AgreementRefusals shows
        // that without one the call returns SAR_OBJERR.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &x->initiatorStatic));
        HANDLE agreement = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenerateAgreementDataWithECC(ctn, SGD_SMS4_ECB, &x->initiatorEphemeral,
                                                                  B(kInitiatorId), ULONG(kInitiatorId.size()),
                                                                  &agreement));
        // Set only once the static and the ephemeral value are both in the block, because the
        // responder reads them as soon as it sees the step.
        x->step = 1;
        c.True(__LINE__, "responder done", testfork::WaitFor([x] { return x->step >= 2; }, 120000));
        HANDLE key = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenerateKeyWithECC(agreement, &x->responderStatic, &x->responderEphemeral,
                                                        B(kResponderId), ULONG(kResponderId.size()), &key));
        const Bytes value = KeyValue(c, app, key);
        x->initiatorKeyLen = value.size();
        std::memcpy(x->initiatorKey, value.data(), value.size());

        // The handle stays for another derivation until it is closed; then, like a value never handed
        // out, it is refused.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateKeyWithECC(agreement, &x->responderStatic, nullptr,
                                                                     B(kResponderId), 11, &key));
        // 48 bytes is refused as the peer's identity on this side, while the responder's call
        // takes up to 123.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateKeyWithECC(agreement, &x->responderStatic,
                                                                     &x->responderEphemeral, B(std::string(48, 'i')),
                                                                     48, &key));
        // The close succeeds, so neither the derivation nor the two refused calls used up the
        // handle.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseHandle(agreement));
        // The address of a local variable, which the library never gave out as a handle.
        HANDLE unknown = &key;
        for (HANDLE h : {agreement, unknown}) {
            SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GenerateKeyWithECC(h, &x->responderStatic,
                                                                          &x->responderEphemeral, B(kResponderId),
                                                                          11, &key));
        }
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateKeyWithECC(nullptr, &x->responderStatic,
                                                                     &x->responderEphemeral, B(kResponderId), 11,
                                                                     &key));
        return c.Failures();
    });
    pid_t responder = skftest::Start([x] {
        Checks c("responder");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER ctn = ContainerOn(c, 2, "KB", &dev, &app);
        // Made before the wait, so the responder's static key is in the block well before step 2
        // announces it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &x->responderStatic));
        c.True(__LINE__, "initiator ready", testfork::WaitFor([x] { return x->step >= 1; }, 120000));
        HANDLE key = nullptr;
        // The responder needs no agreement handle: this one call makes its ephemeral pair and
        // derives the key. Its own identity goes first, the initiator's second.
        SKF_EXPECT_RV(c, SAR_OK,
                      SKF_GenerateAgreementDataAndKeyWithECC(
                          ctn, SGD_SMS4_ECB, &x->initiatorStatic, &x->initiatorEphemeral, &x->responderEphemeral,
                          B(kResponderId), ULONG(kResponderId.size()), B(kInitiatorId), ULONG(kInitiatorId.size()),
                          &key));
        const Bytes value = KeyValue(c, app, key);
        x->responderKeyLen = value.size();
        std::memcpy(x->responderKey, value.data(), value.size());
        // Must stay last: the initiator goes on to use the responder's static and ephemeral values
        // as soon as it sees step 2.
        x->step = 2;
        return c.Failures();
    });
    // The responder is collected first because the initiator cannot finish until step 2 is set.
    SKF_EXPECT_SCENARIO(skftest::Finish(responder));
    SKF_EXPECT_SCENARIO(skftest::Finish(initiator));

    const Bytes keyA(x->initiatorKey, x->initiatorKey + x->initiatorKeyLen);
    const Bytes keyB(x->responderKey, x->responderKey + x->responderKeyLen);
    // Stops here on a wrong length, since the final comparison is with exactly 16 bytes.
    ASSERT_EQ(16u, keyA.size());
    EXPECT_EQ(HexOf(keyA), HexOf(keyB));

    // Each token's commands: its own identity, then the peer's values behind the role and the key files.
    vtoken::VToken tokens[2] = {tok(), second};
    AgreeCommand sent[2];
    for (int i = 0; i < 2; ++i) sent[i] = AgreeCommandOf(tokens[i]);
    ASSERT_TRUE(sent[0].found && sent[1].found);
    // Which token served which side is read from the command, not assumed from the plug order: if
    // the first token's command has bit 7 set, a is 1 and b is 0. The two assertions below fail if
    // both tokens took the same role.
    const int a = (sent[0].cla & 0x80) ? 1 : 0, b = 1 - a;
    ASSERT_EQ(0, sent[a].cla & 0x80) << "the initiator's command has bit 7 clear";
    ASSERT_EQ(0x80, sent[b].cla & 0x80) << "the responder's command has bit 7 set";
    const Bytes pa = Point(x->initiatorStatic), ra = Point(x->initiatorEphemeral);
    const Bytes pb = Point(x->responderStatic), rb = Point(x->responderEphemeral);
    auto commandData = [](const std::string& peerId, const Bytes& p, const Bytes& r) {
        // The length byte covers two 64-byte points and the identity: 128 + 11 = 139 (8B) in the
        // initiator's command, 128 + 16 = 144 (90) in the responder's.
        Bytes d = {uint8_t(128 + peerId.size())};
        d.insert(d.end(), p.begin(), p.end());
        d.insert(d.end(), r.begin(), r.end());
        d.insert(d.end(), peerId.begin(), peerId.end());
        return d;
    };
    // Each token is sent the other side's values, so the responder's points and identity are
    // expected at the initiator, and the reverse below.
    EXPECT_EQ(HexOf(commandData(kResponderId, pb, rb)), HexOf(sent[a].data));
    EXPECT_EQ(HexOf(commandData(kInitiatorId, pa, ra)), HexOf(sent[b].data));
    auto identity = [](const std::string& id) {
        return "80 DA 00 00 " + HexOf({uint8_t(id.size())}) + " " + HexOf(Bytes(id.begin(), id.end()));
    };
    const std::vector<std::string> apdusA = tokens[a].Apdus(), apdusB = tokens[b].Apdus();
    // Checks that each identity was sent to its own token, not at which place in the log.
    EXPECT_NE(apdusA.end(), std::find(apdusA.begin(), apdusA.end(), identity(kInitiatorId)));
    EXPECT_NE(apdusB.end(), std::find(apdusB.begin(), apdusB.end(), identity(kResponderId)));

    // The exchange computed here from the initiator's key files, which the command names.
    uint8_t d[32], r[32];
    // PrivateOf also compares the points, so this proves that the command named the files of the
    // very keys whose public halves were exchanged.
    ASSERT_TRUE(PrivateOf(tokens[a], sent[a].signIndex, pa, d));
    ASSERT_TRUE(PrivateOf(tokens[a], sent[a].cla & 0x7F, ra, r));
    // Each Z joins an identity to that side's static key, not to its ephemeral one.
    const Bytes za = qvtest::Sm2Z(pa.data(), kInitiatorId), zb = qvtest::Sm2Z(pb.data(), kResponderId);
    const Bytes expected = ExchangeKey(d, r, ra, pb, rb, za, zb);
    // The SM4 key is the first half of the 32-byte hash. The responder's key is covered too, as it
    // was found equal to keyA above.
    EXPECT_EQ(HexOf(Bytes(expected.begin(), expected.begin() + 16)), HexOf(keyA));
}

TEST_F(SkfAgreeTest, AgreementRefusals) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("refusals");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        // This container gets no key pair, which is what the first two calls are refused for.
        HCONTAINER empty = ContainerOn(c, 1, "E1", &dev, &app);
        ECCPUBLICKEYBLOB temp = {}, peer = BlobOf(qvtest::Sm2RefKey().pub);
        // One long text serves all the cases: each call passes the length it wants and so uses a
        // prefix of it.
        BYTE* id = B(std::string(252, 'i'));
        HANDLE untouched = reinterpret_cast<HANDLE>(0x77);
        HANDLE agreement = untouched, key = untouched;

        // No signature key: no ephemeral pair, no handle.
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_GenerateAgreementDataWithECC(empty, SGD_SMS4_ECB, &temp, id, 16, &agreement));
        SKF_EXPECT_RV(c, SAR_OBJERR, SKF_GenerateAgreementDataAndKeyWithECC(empty, SGD_SMS4_ECB, &peer, &peer, &temp,
                                                                          id, 16, id, 16, &key));
        // A refused call must not write its output handle, so both still hold the 0x77 marker.
        SKF_EXPECT(c, agreement == untouched && key == untouched);

        // Identities beyond the commands' room, and missing arguments, are refused before the token works.
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("K1"), &ctn));
        // With a signature key present, the refusals that follow come from the arguments and no
        // longer from the missing key.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &temp));
        struct IdCase {
            const char* name;
            ULONG ownLen, peerLen;
        };
        // Each row is one byte over a single limit, 251 for the own identity and 123 for the
        // sponsor's, while the other length is an ordinary 16.
        const IdCase responderIds[] = {{"own 252", 252, 16}, {"sponsor 124", 16, 124}};
        for (const IdCase& k : responderIds) {
            c.Rv(__LINE__, k.name, SAR_INVALIDPARAMERR,
                 SKF_GenerateAgreementDataAndKeyWithECC(ctn, SGD_SMS4_ECB, &peer, &peer, &temp, id, k.ownLen, id,
                                                        k.peerLen, &key));
        }
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateAgreementDataAndKeyWithECC(ctn, SGD_SMS4_ECB, &peer, nullptr,
                                                                                   &temp, id, 16, id, 16, &key));
        // For the initiator's call the limit on the own identity is lower: 76 bytes is refused,
        // and 75 is accepted below.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateAgreementDataWithECC(ctn, SGD_SMS4_ECB, &temp, id, 76,
                                                                             &agreement));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenerateAgreementDataWithECC(ctn, SGD_SMS4_ECB, &temp, nullptr, 0,
                                                                             &agreement));
        SKF_EXPECT(c, agreement == untouched && key == untouched);

        // The longest identities that fit are sent whole.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenerateAgreementDataWithECC(ctn, SGD_SMS4_ECB, &temp, id, 75, &agreement));
        // Null is ruled out as well, so a real handle was given out and the close that follows
        // tests something.
        SKF_EXPECT(c, agreement != untouched && agreement != nullptr);
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseHandle(agreement));
        // Two different valid points take the places of the peer's static and ephemeral keys. No
        // second token is needed, since the private halves play no part in this call.
        ECCPUBLICKEYBLOB peerTemp = BlobOf(qvtest::Sm2RefKey().pub), peerStatic = BlobOf(qvtest::Sm2RefKey().pub);
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenerateAgreementDataAndKeyWithECC(ctn, SGD_SMS4_ECB, &peerStatic, &peerTemp,
                                                                      &temp, id, 251, id, 123, &key));
        return c.Failures();
    }));
    bool own = false, sponsor = false;
    for (const std::string& hex : tok().Apdus()) {
        const Bytes apdu = vtoken::Unhex(hex);
        // Four header bytes, the length byte and all 251 identity bytes: a cut identity would give
        // a shorter command.
        if (apdu.size() == 5 + 251 && apdu[1] == 0xDA && apdu[4] == 251) own = true;
        // 128 bytes of points and 123 of identity make 251, or FB. Bit 7 restricts the match to
        // the responder's command.
        if (apdu.size() == 5 + 128 + 123 && apdu[1] == 0xDE && (apdu[0] & 0x80) && apdu[4] == 0xFB) sponsor = true;
    }
    EXPECT_TRUE(own && sponsor);
}

}  // namespace
