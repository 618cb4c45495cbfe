/*
 * Takes a certificate file held in memory, as DER or as PEM text, guesses its kind from its first
 * bytes and, for PKCS#12, decrypts it and hands out the certificates and the RSA key as flat
 * buffers. SetData stores the bytes and the password and must come first; ParsePkcs12 then decodes
 * them, walks the bags through the helpers below and ends in ExportContents, which can be called
 * again on the parsed objects. Key derivation is priced before it runs and charged to one budget
 * per parse, so a file with huge iteration counts is refused and not computed. The parser object
 * owns the input copy, the password and the parsed OpenSSL objects until Clear or the next parse
 * releases them.
 */
#include "object/combo_cert_parser.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Nested safe-contents bags deeper than this are not walked.
constexpr int kMaxBagDepth = 8;

// DecodePem steps over this marker by adding 5, its length, so the two must change together.
const char kPemDashes[] = "-----";

// Finds pattern within [from, end) of text; returns end when absent.
size_t FindWithin(const uint8_t* text, size_t from, size_t end, const char* pattern) {
    size_t plen = strlen(pattern);
    // The bound is tested as i + plen, so a pattern longer than the remaining text is simply not
    // found and no byte at or after end is read.
    for (size_t i = from; i + plen <= end; ++i) {
        if (memcmp(text + i, pattern, plen) == 0) return i;
    }
    return end;
}

// An iteration count as the derivations use it (absent or 0: one); false for a negative or too large one.
bool IterationCount(const ASN1_INTEGER* iter, uint64_t* count) {
    // ASN1_INTEGER_get gives -1 for a number that does not fit a long, so an oversized count is
    // refused by the same test as a negative one.
    long value = iter ? ASN1_INTEGER_get(iter) : 1;
    if (value < 0 || value > CComboCertParser::kMaxPbeIterations) return false;
    *count = value == 0 ? 1 : uint64_t(value);
    return true;
}

// A scheme that is in neither this list nor the next one, and is not PBES2, has no known price;
// DerivationWork refuses it, so a scheme must be listed here before files using it will open.
bool IsPkcs12Pbe(int nid) {
    switch (nid) {
    case NID_pbe_WithSHA1And128BitRC4:
    case NID_pbe_WithSHA1And40BitRC4:
    case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And128BitRC2_CBC:
    case NID_pbe_WithSHA1And40BitRC2_CBC:
        return true;
    default:
        return false;
    }
}

bool IsPkcs5v1Pbe(int nid) {
    switch (nid) {
    case NID_pbeWithMD2AndDES_CBC:
    case NID_pbeWithMD5AndDES_CBC:
    case NID_pbeWithMD2AndRC2_CBC:
    case NID_pbeWithMD5AndRC2_CBC:
    case NID_pbeWithSHA1AndDES_CBC:
    case NID_pbeWithSHA1AndRC2_CBC:
        return true;
    default:
        return false;
    }
}

// PBES2 with PBKDF2 only: HMAC costs two digest computations per iteration and output block.
bool Pbes2Work(const ASN1_TYPE* params, uint64_t* work) {
    // Unpacking allocates a new structure, or gives null when the parameter is absent or
    // malformed. Both structures are freed on each path below, and work is written only together
    // with ok = true.
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params));
    if (!pbe2) return false;
    bool ok = false;
    if (pbe2->keyfunc && pbe2->encryption && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
        auto* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        uint64_t iterations = 0;
        int mdNid = NID_undef;
        // A PBKDF2 parameter block without a PRF means HMAC-SHA1, the default the standard sets.
        int prfNid = kdf && kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
        if (kdf && IterationCount(kdf->iter, &iterations) &&
            EVP_PBE_find(EVP_PBE_TYPE_PRF, prfNid, nullptr, &mdNid, nullptr)) {
            const EVP_MD* md = EVP_get_digestbynid(mdNid);
            const EVP_CIPHER* cipher = EVP_get_cipherbyobj(pbe2->encryption->algorithm);
            // The key length stated in the file wins; otherwise it is the cipher's own. An unknown
            // cipher gives -1, which the range test below turns into a refusal.
            long keyLength = kdf->keylength ? ASN1_INTEGER_get(kdf->keylength)
                                            : (cipher ? EVP_CIPHER_get_key_length(cipher) : -1);
            int mdSize = md ? EVP_MD_get_size(md) : 0;
            if (mdSize > 0 && keyLength > 0 && keyLength <= EVP_MAX_KEY_LENGTH) {
                // Rounds up to whole digest outputs. A 32-byte key with SHA-1 (20 bytes) needs (32
                // + 19) / 20 = 2 blocks, so 2048 iterations cost 2 * 2048 * 2 = 8192; with SHA-256
                // one block is enough and the cost is 4096.
                uint64_t blocks = (uint64_t(keyLength) + uint64_t(mdSize) - 1) / uint64_t(mdSize);
                *work = 2 * iterations * blocks;
                ok = true;
            }
        }
        PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
    return ok;
}

// What one parse may still spend on key derivation.
struct DerivationBudget {
    // One budget serves the MAC tries, the encrypted safes and the shrouded keys of a parse, so
    // many cheap items are bounded just as one expensive item is.
    uint64_t left = CComboCertParser::kMaxDerivationWork;
    bool Spend(uint64_t work) {
        // Comparing before subtracting keeps the unsigned remainder from wrapping. A refused
        // charge leaves the budget as it was.
        if (work > left) return false;
        left -= work;
        return true;
    }
    // Prices the algorithm first; a null, unknown or malformed one fails here without reaching the
    // decryption.
    bool Spend(const X509_ALGOR* alg) {
        uint64_t work = 0;
        return CComboCertParser::DerivationWork(alg, &work) && Spend(work);
    }
};

// State shared by the two passes over the bags.
struct BagWalk {
    // The password is borrowed from the caller of the walk. The length goes with it because a null
    // and an empty password both have length 0 yet derive different keys.
    const char* pass;
    int passLength;
    // key, cert and ca point to the caller's results, which own what the walk stores in them.
    // keyId is a copy made by BagKeyId, and Pkcs12Parse frees it.
    EVP_PKEY** key;
    X509** cert;
    STACK_OF(X509) * ca;
    ASN1_OCTET_STRING* keyId;
    int mask;  // 1: key found, 2: matching certificate found
    DerivationBudget* budget;
};

// Declared ahead because the two bag readers call it for nested bags while it calls them for each
// bag.
bool Pkcs12ParseBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BagWalk& walk, bool keyPass, int depth);

// The bag's localKeyID under the rule that only the first key id seen counts.
const ASN1_OCTET_STRING* BagKeyId(const PKCS12_SAFEBAG* bag, BagWalk& walk) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    const ASN1_OCTET_STRING* id = attr && attr->type == V_ASN1_OCTET_STRING ? attr->value.octet_string : nullptr;
    // Once the key and its certificate are both found, the remaining certificates keep whatever id
    // they carry; before that, an id different from the first one counts as none.
    if (!id || walk.mask == 3) return id;
    if (!walk.keyId) {
        // The id belongs to the bag, so the walk keeps its own copy to compare with later bags. If
        // the copy fails, the bag is treated as having no id.
        walk.keyId = ASN1_OCTET_STRING_dup(id);
        return walk.keyId ? id : nullptr;
    }
    return ASN1_OCTET_STRING_cmp(id, walk.keyId) == 0 ? id : nullptr;
}

// Returns false only for a failure that must end the parse; a bag of another type is passed over
// with true.
bool Pkcs12ParseKeyBag(const PKCS12_SAFEBAG* bag, BagWalk& walk, int depth) {
    int type = PKCS12_SAFEBAG_get_nid(bag);
    // Nested bags are walked in this pass only, so each bag is read once per pass.
    if (type == NID_safeContentsBag) return Pkcs12ParseBags(PKCS12_SAFEBAG_get0_safes(bag), walk, true, depth + 1);
    if (type != NID_keyBag && type != NID_pkcs8ShroudedKeyBag) return true;
    const ASN1_OCTET_STRING* id = BagKeyId(bag, walk);
    // A key bag without an accepted localKeyID is skipped and not treated as an error, so a file
    // whose only key lacks the id ends with no key, and ParsePkcs12 reports that.
    if (!id || !walk.key) return true;
    EVP_PKEY* key = nullptr;
    if (type == NID_pkcs8ShroudedKeyBag) {
        const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
        const X509_ALGOR* alg = nullptr;
        if (sig) X509_SIG_get0(sig, &alg, nullptr);
        // The charge must come before PKCS12_decrypt_skey, since that call runs the whole
        // derivation with the iteration count taken from the file.
        if (!walk.budget->Spend(alg)) return false;
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, walk.pass, walk.passLength);
        if (!p8) return false;
        key = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
    } else {
        // This structure still belongs to the bag and must not be freed here, unlike the decrypted
        // one in the other branch.
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        if (!p8) return false;
        key = EVP_PKCS82PKEY(p8);
    }
    if (!key) return false;
    // When several key bags share the accepted id the last one wins; the earlier key is released
    // so that it does not leak.
    EVP_PKEY_free(*walk.key);
    *walk.key = key;
    walk.mask |= 1;
    return true;
}

// Sorts each X.509 certificate into the single matching slot or the CA list. From get1_cert on,
// this function owns the certificate, so each way out either hands it over or frees it.
bool Pkcs12ParseCertBag(const PKCS12_SAFEBAG* bag, BagWalk& walk, int depth) {
    int type = PKCS12_SAFEBAG_get_nid(bag);
    // Nested bags are walked in this pass only: a certificate is listed once and is matched against the key
    // only once every key bag was read.
    if (type == NID_safeContentsBag) return Pkcs12ParseBags(PKCS12_SAFEBAG_get0_safes(bag), walk, false, depth + 1);
    if (type != NID_certBag || PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
    const ASN1_OCTET_STRING* id = BagKeyId(bag, walk);
    X509* x509 = PKCS12_SAFEBAG_get1_cert(bag);
    if (!x509) return false;
    // The id is only attached to the certificate as an attribute; whether it belongs to the key is
    // decided further down by comparing the public keys.
    if (id && !X509_keyid_set1(x509, id->data, id->length)) {
        X509_free(x509);
        return false;
    }
    const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    if (name && name->type == V_ASN1_BMPSTRING) {
        unsigned char* utf8 = nullptr;
        // A negative length means the conversion failed and utf8 is still null, which OPENSSL_free
        // accepts, so one clean-up serves both outcomes.
        int len = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
        bool ok = len >= 0 && X509_alias_set1(x509, utf8, len);
        OPENSSL_free(utf8);
        if (!ok) {
            X509_free(x509);
            return false;
        }
    }
    bool matches = false;
    // The first certificate that fits the key takes the slot. Later ones are not tested, so a
    // second copy of the same certificate goes to the CA list.
    if (walk.key && *walk.key && !*walk.cert) {
        ERR_set_mark();  // a certificate that does not match is not an error of the walk
        matches = X509_check_private_key(x509, *walk.key) == 1;
        ERR_pop_to_mark();
    }
    if (matches) {
        *walk.cert = x509;
        walk.mask |= 2;
        return true;
    }
    // A successful push passes ownership to the list; after a failed one the certificate is still
    // ours to free.
    if (!walk.ca || !sk_X509_push(walk.ca, x509)) {
        X509_free(x509);
        return false;
    }
    return true;
}

bool Pkcs12ParseBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BagWalk& walk, bool keyPass, int depth) {
    if (!bags) return false;
    // The outermost list has depth 0, so depths 0 to 8 are walked and a ninth nested level fails
    // the whole parse. This bounds the recursion on a file that nests bags endlessly.
    if (depth > kMaxBagDepth) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        bool ok = keyPass ? Pkcs12ParseKeyBag(bag, walk, depth) : Pkcs12ParseCertBag(bag, walk, depth);
        if (!ok) return false;
    }
    return true;
}

// Walks the authenticated safes twice: keys first, so that each certificate can be matched against the key
// whatever the order of the bags in the file. Each safe is opened (decrypted) once, for both passes.
bool Pkcs12ParseSafes(PKCS12* p12, BagWalk& walk) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes) return false;
    // Holds the opened bag lists for both passes. They are separate from the safes they came from
    // and are freed at the end whether or not the walk succeeded.
    std::vector<STACK_OF(PKCS12_SAFEBAG)*> lists;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(p7);
        } else if (type == NID_pkcs7_encrypted) {
            const PKCS7_ENC_CONTENT* content = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
            // When the budget refuses the charge, bags stays null and the parse fails below
            // exactly as it does after a failed decryption.
            if (content && walk.budget->Spend(content->algorithm))
                bags = PKCS12_unpack_p7encdata(p7, walk.pass, walk.passLength);
        } else {
            // Safes of other types, such as those encrypted to a public key, are ignored and not
            // rejected.
            continue;
        }
        ok = bags != nullptr;
        if (ok) lists.push_back(bags);
    }
    for (int pass = 0; ok && pass < 2; ++pass) {
        // Pass 0 reads the keys and pass 1 the certificates, both starting at depth 0; the first
        // failure stops both loops.
        for (size_t i = 0; ok && i < lists.size(); ++i) ok = Pkcs12ParseBags(lists[i], walk, pass == 0, 0);
    }
    for (STACK_OF(PKCS12_SAFEBAG)* bags : lists) sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

// On success the caller owns key, cert and the ca stack. The old values of key and cert are
// overwritten without being freed, so they must hold nothing on entry. On failure both are null
// again, and the stack is freed if it was created here or emptied if the caller supplied it.
bool Pkcs12Parse(PKCS12* p12, const char* password, EVP_PKEY** key, X509** cert, STACK_OF(X509) * *ca) {
    if (!p12 || !key || !cert || !ca) return false;
    bool ownCa = false;
    if (!*ca) {
        *ca = sk_X509_new_null();
        if (!*ca) return false;
        ownCa = true;
    }
    *key = nullptr;
    *cert = nullptr;

    // Each try of the MAC derives its key with the PKCS#12 derivation: one digest computation per iteration.
    DerivationBudget budget;
    const ASN1_INTEGER* macIterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
    uint64_t macWork = 0;
    // The count is read once, before any try, so an unacceptable MAC iteration count fails before
    // any derivation runs.
    if (!IterationCount(macIterations, &macWork)) return false;
    auto verify = [&](const char* pass, int passLength) {
        // Each try is charged separately: without a password, a file with a count of 2048 costs
        // 2048 for the null try and another 2048 if the empty one follows.
        return budget.Spend(macWork) && PKCS12_verify_mac(p12, pass, passLength);
    };

    // The password that verifies the MAC is the one that decrypts; without one, no password and then the empty
    // password are tried.
    const char* pass = nullptr;
    int passLength = 0;
    if (password && *password) {
        if (!verify(password, -1)) return false;
        pass = password;
        passLength = int(strlen(password));
    } else if (verify(nullptr, 0)) {
        // Null and empty are not the same to PKCS#12: null adds no bytes to the derivation, while
        // the empty string adds its two-byte terminator. The variant that passed the MAC must
        // therefore be the one used to decrypt.
        pass = nullptr;
    } else if (verify("", 0)) {
        pass = "";
    } else {
        return false;
    }

    BagWalk walk{pass, passLength, key, cert, *ca, nullptr, 0, &budget};
    bool ok = Pkcs12ParseSafes(p12, walk);
    ASN1_OCTET_STRING_free(walk.keyId);
    if (!ok) {
        EVP_PKEY_free(*key);
        *key = nullptr;
        X509_free(*cert);
        *cert = nullptr;
        // A stack supplied by the caller stays the caller's object, so only its contents are
        // dropped.
        if (ownCa) {
            sk_X509_pop_free(*ca, X509_free);
            *ca = nullptr;
        } else {
            while (sk_X509_num(*ca) > 0) X509_free(sk_X509_pop(*ca));
        }
    }
    return ok;
}

// Owns copies of the key's numbers. The destructor wipes and frees them on each return path, which
// is why ExportContents can return early without clean-up; unset members are null and are skipped.
struct RsaValues {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* d = nullptr;
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* dp = nullptr;
    BIGNUM* dq = nullptr;
    BIGNUM* qinv = nullptr;
    ~RsaValues() {
        for (BIGNUM* v : {n, e, d, p, q, dp, dq, qinv}) BN_clear_free(v);
    }
};

// A missing value does not fit either, so one test covers both absence and excess length.
bool Fits(const BIGNUM* value, size_t field) { return value && size_t(BN_num_bytes(value)) <= field; }

// Zero-filled field with the value's big-endian bytes at its end.
void WriteField(uint8_t* field, size_t fieldLength, const BIGNUM* value) {
    if (!field) return;
    // BN_bn2binpad writes nothing and reports failure when the value is too long, and that result
    // is not looked at here, so callers check with Fits first. For example, 65537 in a 256-byte
    // field becomes 253 zero bytes and then 01 00 01.
    BN_bn2binpad(value, field, int(fieldLength));
}

}  // namespace

// Gives the price of a derivation in digest computations without running it. False means the
// algorithm is unknown, malformed or over the iteration limit, and work is then not to be used.
bool CComboCertParser::DerivationWork(const X509_ALGOR* alg, uint64_t* work) {
    if (!alg || !work) return false;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    int nid = OBJ_obj2nid(oid);
    if (nid == NID_pbes2) return Pbes2Work(alg->parameter, work);
    // Three chains cover the dearest PKCS#12 case: with SHA-1's 20 bytes, a 24-byte triple-DES key
    // takes two and the IV a third, so 2048 iterations are priced at 6144. The older PKCS#5
    // schemes take key and IV from one digest chain.
    uint64_t chains = IsPkcs12Pbe(nid) ? 3 : IsPkcs5v1Pbe(nid) ? 1 : 0;
    if (chains == 0) return false;
    auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    uint64_t iterations = 0;
    bool ok = pbe && IterationCount(pbe->iter, &iterations);
    PBEPARAM_free(pbe);
    if (ok) *work = chains * iterations;
    return ok;
}

// Judges a single algorithm against the iteration limit only; it neither sees nor charges the
// budget of a parse.
bool CComboCertParser::PbeIterationsAcceptable(const X509_ALGOR* alg) {
    uint64_t work = 0;
    return DerivationWork(alg, &work);
}

CComboCertParser::CComboCertParser()
    : m_password(nullptr),
      m_passwordLength(0),
      m_data(nullptr),
      m_dataLength(0),
      m_privateKey(nullptr),
      m_certificate(nullptr),
      m_pkcs12(nullptr),
      m_caCerts(nullptr),
      m_isPkcs12(0),
      m_isPkcs7(0),
      m_isCertificate(0) {}

// The library's algorithm tables belong to the whole process: the parser leaves them as they are.
CComboCertParser::~CComboCertParser() { Clear(); }

// Drops the results but keeps the input and the password, so ParsePkcs12 can start over on the
// same data.
void CComboCertParser::FreeParsed() {
    EVP_PKEY_free(m_privateKey);
    m_privateKey = nullptr;
    X509_free(m_certificate);
    m_certificate = nullptr;
    PKCS12_free(m_pkcs12);
    m_pkcs12 = nullptr;
    sk_X509_pop_free(m_caCerts, X509_free);
    m_caCerts = nullptr;
}

void CComboCertParser::Clear() {
    FreeParsed();
    if (m_data) {
        // The buffer may hold private keys, so it is wiped before the memory goes back to the
        // heap; the password below is wiped together with its terminator.
        OPENSSL_cleanse(m_data, m_dataLength);
        delete[] m_data;
    }
    m_data = nullptr;
    m_dataLength = 0;
    if (m_password) {
        OPENSSL_cleanse(m_password, m_passwordLength + 1);
        delete[] m_password;
    }
    m_password = nullptr;
    m_passwordLength = 0;
    m_isPkcs12 = m_isPkcs7 = m_isCertificate = 0;
}

namespace {

// The parser's own reference to the legacy provider, given back when the library goes away. Another user of
// the provider in the process keeps its own reference, so this never takes the provider from under it.
struct LegacyProviderRef {
    OSSL_PROVIDER* provider = nullptr;
    ~LegacyProviderRef() {
        if (provider) OSSL_PROVIDER_unload(provider);
    }
};

}  // namespace

int CComboCertParser::AddAlgorithms() {
    // OpenSSL's own exit clean-up must be registered before the reference holder, so that the reference is
    // given back while the library is still alive.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    static LegacyProviderRef legacy;
    static std::once_flag once;
    // The provider is loaded at most once per process, even when several parsers start at the same
    // time.
    std::call_once(once, [] {
        // Keeping the fallback means the default provider stays active beside the legacy one. Where the legacy
        // module is missing, files with modern encryption still open.
        ERR_set_mark();
        legacy.provider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        // Discards the errors of a failed load, so that a missing legacy module leaves nothing in
        // the error queue for later code to trip over.
        ERR_pop_to_mark();
    });
    return 0;
}

// Replaces whatever the parser held. CKR_OK means only that the input was taken: text that cannot
// be decoded leaves no data, and ParsePkcs12 then answers CKR_ARGUMENTS_BAD.
CK_RV CComboCertParser::SetData(const uint8_t* data, uint32_t length, const char* password,
                                uint32_t passwordLength) {
    if (!data || length == 0) return CKR_GENERAL_ERROR;
    Clear();
    // DER input starts with a SEQUENCE or SET tag. Base64 of such data starts with 'M' and PEM
    // with '-', so text of either form goes to the decoder.
    if (data[0] == 0x30 || data[0] == 0x31) {
        m_data = new uint8_t[length];
        memcpy(m_data, data, length);
        m_dataLength = length;
    } else {
        DecodePem(data, length);
    }
    if (password && passwordLength != 0) {
        // The password is copied with a terminator because the PKCS#12 code takes a C string; it
        // therefore ends at the first zero byte, if there is one.
        m_password = new char[size_t(passwordLength) + 1];
        memcpy(m_password, password, passwordLength);
        m_password[passwordLength] = '\0';
        m_passwordLength = passwordLength;
    }
    DetectKind();
    return CKR_OK;
}

// Only looks at the tag of the first element inside the outer one. SetData ignores the result, and
// the three flags, of which at most one is set, carry the answer onward.
CK_RV CComboCertParser::DetectKind() {
    m_isPkcs12 = m_isPkcs7 = m_isCertificate = 0;
    if (!m_data || m_dataLength < 2 || (m_data[0] != 0x30 && m_data[0] != 0x31)) return CKR_DATA_INVALID;
    size_t offset = 2;
    // Skips the extra length bytes of the long form. In 30 82 05 10 02 the 82 announces two of
    // them, so the offset is 4 and the tag found is 02; with a short length such as 20 the offset
    // stays 2.
    if (m_data[1] > 0x80) offset += m_data[1] & 0x0F;
    if (offset >= m_dataLength) return CKR_DATA_INVALID;
    switch (m_data[offset]) {
    case 0x06: m_isPkcs7 = 1; break;        // OBJECT IDENTIFIER: a PKCS#7 ContentInfo
    case 0x30: m_isCertificate = 1; break;  // SEQUENCE: a certificate's TBSCertificate
    case 0x02: m_isPkcs12 = 1; break;       // INTEGER: the PFX version
    default: return CKR_DATA_INVALID;
    }
    return CKR_OK;
}

// '=' counts as 0 so that padding adds zero bits to its group, while 0xFF marks a character
// outside the alphabet.
uint8_t CComboCertParser::Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A');
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return uint8_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return 0xFF;
}

// With a null out it validates the text and reports the decoded size; otherwise outLength must
// hold the capacity of out on entry and receives the size written. Only line breaks are skipped,
// so a space or a tab makes the text invalid.
bool CComboCertParser::Base64Decode(const char* text, size_t length, uint8_t* out, size_t* outLength) {
    if (!outLength) return false;
    std::vector<char> chars;
    chars.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\r' || text[i] == '\n') continue;
        chars.push_back(text[i]);
    }
    if (chars.size() % 4 != 0) return false;
    // Padding: at most two '=', and only at the end of the last group.
    size_t pad = 0;
    while (pad < chars.size() && chars[chars.size() - 1 - pad] == '=') ++pad;
    if (pad > 2) return false;
    for (size_t i = 0; i < chars.size() - pad; ++i) {
        // '=' needs its own test, because Base64Value gives it a valid 0 and padding in the middle
        // would pass unnoticed.
        if (Base64Value(chars[i]) > 63 || chars[i] == '=') return false;
    }
    // Eight characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes.
    size_t decoded = chars.size() / 4 * 3 - pad;
    if (!out) {
        *outLength = decoded;
        return true;
    }
    if (*outLength < decoded) return false;
    size_t o = 0;
    for (size_t i = 0; i < chars.size(); i += 4) {
        // Four 6-bit values form 24 bits: "MIIB" is 12, 8, 8, 1 and yields the bytes 30 82 01.
        uint32_t group = uint32_t(Base64Value(chars[i])) << 18 | uint32_t(Base64Value(chars[i + 1])) << 12 |
                         uint32_t(Base64Value(chars[i + 2])) << 6 | Base64Value(chars[i + 3]);
        const uint8_t bytes[3] = {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
        // The test against decoded drops the bytes that stand for padding in the last group.
        for (int b = 0; b < 3 && o < decoded; ++b) out[o++] = bytes[b];
    }
    *outLength = decoded;
    return true;
}

// Decodes the text between the first header and the next dashes; later blocks are ignored, and
// text without any dashes is decoded whole. On failure m_data stays null, which is how the callers
// notice.
void CComboCertParser::DecodePem(const uint8_t* text, uint32_t length) {
    size_t bodyStart = 0, bodyEnd = length;
    size_t first = FindWithin(text, 0, length, kPemDashes);
    if (first < length) {
        size_t second = FindWithin(text, first + 5, length, kPemDashes);
        if (second >= length) return;  // a lone "-----": nothing to decode
        bodyStart = second + 5;
        // Without a footer the body runs to the end of the text, because FindWithin returns its
        // end bound when nothing is found.
        bodyEnd = FindWithin(text, bodyStart, length, kPemDashes);
    }
    const char* body = reinterpret_cast<const char*>(text + bodyStart);
    size_t bodyLength = bodyEnd - bodyStart;
    size_t decoded = 0;
    if (!Base64Decode(body, bodyLength, nullptr, &decoded) || decoded == 0 || decoded > UINT32_MAX) return;
    uint8_t* out = new uint8_t[decoded];
    if (!Base64Decode(body, bodyLength, out, &decoded)) {
        delete[] out;
        return;
    }
    m_data = out;
    m_dataLength = uint32_t(decoded);
}

// Data of another kind gives CKR_OK with the outputs untouched, so success alone does not mean
// that anything was exported.
CK_RV CComboCertParser::ParsePkcs12(P12CertList* certs, P12RsaPublicKey* publicKey, P12RsaPrivateKey* privateKey) {
    if (!m_data || m_dataLength == 0) return CKR_ARGUMENTS_BAD;
    if (!m_isPkcs12) return CKR_OK;
    // Checked before the conversion to int below and before any decoding.
    if (m_dataLength > kMaxPkcs12Length) return CKR_DATA_LEN_RANGE;
    AddAlgorithms();

    FreeParsed();

    // The BIO reads m_data in place without copying it, so the buffer must stay until the decoding
    // is done.
    BIO* bio = BIO_new_mem_buf(m_data, int(m_dataLength));
    if (!bio) return CKR_GENERAL_ERROR;
    m_pkcs12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (!m_pkcs12) return CKR_GENERAL_ERROR;

    // FreeParsed has set all the results to null, as Pkcs12Parse requires. A file without a key or
    // a matching certificate, or with a key other than RSA, is refused although its bags were
    // readable.
    if (!Pkcs12Parse(m_pkcs12, m_password, &m_privateKey, &m_certificate, &m_caCerts) || !m_privateKey ||
        !m_certificate || EVP_PKEY_get_base_id(m_privateKey) != EVP_PKEY_RSA)
        return CKR_GENERAL_ERROR;
    return ExportContents(certs, publicKey, privateKey);
}

// Works from the objects the last parse left behind. Each output pointer may be null when that
// part is not wanted.
CK_RV CComboCertParser::ExportContents(P12CertList* certs, P12RsaPublicKey* publicKey,
                                       P12RsaPrivateKey* privateKey) {
    if (!m_isPkcs12) return m_isPkcs7 || m_isCertificate ? CKR_OK : CKR_DATA_INVALID;
    if (!m_privateKey || !m_certificate) return CKR_GENERAL_ERROR;

    // Every value is checked against its field before anything is written.
    RsaValues rsa;
    if (publicKey || privateKey) {
        if (!EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_N, &rsa.n) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_E, &rsa.e))
            return CKR_GENERAL_ERROR;
    }
    // Modulus length in whole bytes: 2048 bits give 256, and 1025 bits give (1025 + 7) / 8 = 129.
    size_t k = rsa.n ? (size_t(BN_num_bits(rsa.n)) + 7) / 8 : 0;
    if ((publicKey || privateKey) && (k == 0 || k > kMaxModulusBytes)) return CKR_KEY_SIZE_RANGE;
    if (privateKey) {
        if (!EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_D, &rsa.d) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_FACTOR1, &rsa.p) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_FACTOR2, &rsa.q) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_EXPONENT1, &rsa.dp) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_EXPONENT2, &rsa.dq) ||
            !EVP_PKEY_get_bn_param(m_privateKey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &rsa.qinv))
            return CKR_GENERAL_ERROR;
        // The primes, the CRT exponents and the coefficient each get half the modulus length, 128
        // bytes for a 256-byte modulus; a key with unevenly sized primes can exceed that and is
        // refused.
        size_t half = k / 2;
        if (!Fits(rsa.d, k) || !Fits(rsa.p, half) || !Fits(rsa.q, half) || !Fits(rsa.dp, half) ||
            !Fits(rsa.dq, half) || !Fits(rsa.qinv, half))
            return CKR_KEY_SIZE_RANGE;
    }
    if ((publicKey || privateKey) && !Fits(rsa.e, k)) return CKR_KEY_SIZE_RANGE;

    CK_RV rv = CKR_OK;
    if (certs) {
        // The matching certificate first, then the CA certificates from the end of the list to its start.
        std::vector<uint8_t> all;
        uint32_t count = 0;
        int caCount = m_caCerts ? sk_X509_num(m_caCerts) : 0;
        for (int i = -1; i < caCount; ++i) {
            // With three CA certificates the order is the matching one, then indexes 2, 1 and 0.
            X509* x = i < 0 ? m_certificate : sk_X509_value(m_caCerts, caCount - 1 - i);
            unsigned char* der = nullptr;
            int len = i2d_X509(x, &der);
            if (len <= 0) return CKR_GENERAL_ERROR;
            // The encodings are joined without separators; a reader finds the borders from the
            // length inside each DER certificate.
            all.insert(all.end(), der, der + len);
            OPENSSL_free(der);
            ++count;
        }
        if (all.size() > UINT32_MAX) return CKR_GENERAL_ERROR;
        certs->count = count;
        // Without a buffer this is a size query: the needed length is reported and the CA list
        // stays, so a following call can still write it.
        if (!certs->data) {
            certs->length = uint32_t(all.size());
        } else if (certs->length < all.size()) {
            certs->length = uint32_t(all.size());
            // The code is kept and not returned at once, so the key outputs below are filled even
            // when the certificate buffer is too small.
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            memcpy(certs->data, all.data(), all.size());
            certs->length = uint32_t(all.size());
            // Written CA certificates leave the list: a later export writes only the matching certificate.
            while (m_caCerts && sk_X509_num(m_caCerts) > 0) X509_free(sk_X509_pop(m_caCerts));
        }
    }
    if (publicKey) {
        // Reports the field size in bits, which is a multiple of 8: a 1025-bit modulus is reported
        // as 1032.
        publicKey->bits = uint32_t(8 * k);
        WriteField(publicKey->modulus, k, rsa.n);
        WriteField(publicKey->publicExponent, k, rsa.e);
    }
    if (privateKey) {
        size_t half = k / 2;
        privateKey->bits = uint32_t(8 * k);
        WriteField(privateKey->modulus, k, rsa.n);
        WriteField(privateKey->publicExponent, k, rsa.e);
        WriteField(privateKey->privateExponent, k, rsa.d);
        WriteField(privateKey->prime1, half, rsa.p);
        WriteField(privateKey->prime2, half, rsa.q);
        WriteField(privateKey->exponent1, half, rsa.dp);
        WriteField(privateKey->exponent2, half, rsa.dq);
        WriteField(privateKey->coefficient, half, rsa.qinv);
    }
    return rv;
}
