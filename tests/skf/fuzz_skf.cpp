// Every exported SKF function with handles, lengths, names and data taken from the fuzz input, against a
// virtual token that holds one application. A handle is the real one, null, random bits, or the real one
// with changed bits; a length is bounded and always matches the buffer that goes with it (what a length
// promises about a caller's own buffer is the caller's part of the contract). A crash or a sanitizer report
// is a finding; the results are not judged.
//
// The library uses fixed System V names and /tmp: the target first puts itself into a private IPC and mount
// namespace (scripts/isolate), then starts its own virtual bus.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/images.h"
#include "skf.h"
#include "vtoken_fixture.h"

namespace {

// The setup creates the application and the file under these names, and OpenApplication the
// container. The same constants are the known names and PINs that Name returns for its first
// choice, so setup and calls have to use the same ones.
constexpr char kApp[] = "FUZZAPP";
constexpr char kPin[] = "12345678";
constexpr char kSoPin[] = "87654321";
constexpr char kContainer[] = "box";
constexpr char kFile[] = "file";

// This state outlives a single call and a single input. OpenApplication renews g_app and
// g_container before each input, whereas g_sessionKey and g_agreement stay null until a call
// stores a handle and then carry over to later inputs.
vtoken::VirtualBus* g_bus;
DEVHANDLE g_dev;
HAPPLICATION g_app;
HCONTAINER g_container;
HANDLE g_sessionKey;  // the last session key made, for the cipher and MAC calls
HANDLE g_agreement;

// The input, read from its front; an exhausted input answers the first choice (the real handle, the known
// name), so that a seed of one byte calls one function the way an application would.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    bool empty() const { return m_p == m_end; }
    // The zero after the end is what makes an exhausted input predictable: a choice taken as u8()
    // % n then lands on case 0, and byte arrays are filled up with zeros.
    uint8_t u8() { return empty() ? 0 : *m_p++; }
    // The first byte read is the highest: 01 02 03 04 gives 0x01020304. Bytes missing at the end
    // count as zero, so a last lone 01 gives 0x01000000.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return v;
    }
    // The default applies only when nothing is left; otherwise two bytes are reduced to 0 to max,
    // for example 01 2D, which is 301, to 0 for a max of 300. A max of 0xFFFFFFFF must not be
    // passed, because max + 1 would wrap to 0 and the remainder would divide by zero.
    uint32_t Len(uint32_t dflt, uint32_t max) {
        if (empty()) return dflt;
        uint32_t v = static_cast<uint32_t>(u8()) << 8 | u8();
        return v % (max + 1);
    }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> out(n);
        for (auto& b : out) b = u8();
        return out;
    }

    // A device handle is varied over the full pointer width, unlike the others, which go through
    // Low32. The last choice adds 1 to 256 to the real value, a near miss that cannot equal it.
    DEVHANDLE Dev() {
        switch (u8() % 4) {
        case 0: return g_dev;
        case 1: return nullptr;
        case 2: return reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(u32()) << 32 | u32());
        default: return static_cast<char*>(g_dev) + 1 + u8();
        }
    }
    // Changed bits come from an exclusive or with a shifted value. A shift by 32 alters only the
    // upper half, so the low 32 bits stay those of the known handle; a shift by 8 leaves just the
    // lowest byte alone. A drawn value of 0 gives the known handle unchanged.
    HANDLE Low32(HANDLE known) {
        const uintptr_t k = reinterpret_cast<uintptr_t>(known);
        switch (u8() % 4) {
        case 0: return known;
        case 1: return nullptr;
        case 2: return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(u32()));
        default: return reinterpret_cast<HANDLE>(k ^ (static_cast<uintptr_t>(u32()) << (u8() % 2 ? 32 : 8)));
        }
    }
    // A name: the known one, null, empty, or random text up to 80 characters.
    std::string Name(const char* known, bool* isNull) {
        *isNull = false;
        // Null and empty both come back as an empty string, so the flag has to tell them apart for
        // NameArg.
        switch (u8() % 4) {
        case 0: return known;
        case 1: *isNull = true; return std::string();
        case 2: return std::string();
        default: {
            std::string s(u8() % 81, 'a');
            // Setting the low bit rules out a zero byte, so the text really has the length that
            // was drawn: 0x00 becomes 0x01 and 0x62 becomes 0x63.
            for (char& ch : s) ch = static_cast<char>(u8() | 1);
            return s;
        }
        }
    }
    ULONG Rights() {
        static const ULONG kRights[] = {SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT,
                                        SECURE_NEVER_ACCOUNT};
        // Bytes 0 to 3 pick a listed right; any other byte is passed on as it is, which covers
        // combined and undefined values from 4 to 255.
        uint8_t v = u8();
        return v < 4 ? kRights[v] : v;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// A name argument that lives for the call.
struct NameArg {
    // get() points into this string, so the object must stay alive until the call returns. The
    // functions take a non-const LPSTR, hence a private copy instead of the constant itself.
    std::string text;
    bool null = false;
    NameArg(Input& in, const char* known) { text = in.Name(known, &null); }
    // For an empty string this is the address of its terminating zero, so the library sees a valid
    // empty name and not a null pointer.
    LPSTR get() { return null ? nullptr : &text[0]; }
};

// An output buffer and its length word: no buffer, or one of exactly the length the word gives.
struct OutArg {
    std::vector<uint8_t> buf;
    ULONG len;
    bool none;
    // The length is read before the null choice, and the buffer gets at least one byte so that
    // length 0 still comes with a real pointer. A call may overwrite len but buf is not resized,
    // so one OutArg serves one call only.
    OutArg(Input& in, uint32_t dflt, uint32_t max) {
        len = in.Len(dflt, max);
        // Compared with 1, not with 0, so that the zero of an exhausted input yields a real
        // buffer.
        none = in.u8() % 8 == 1;
        buf.assign(len ? len : 1, 0);
    }
    uint8_t* get() { return none ? nullptr : buf.data(); }
};

// Starts the program a second time through the isolation script. The environment variable is set
// before execv and inherited, so the second run returns at the first line; without it the program
// would start itself over and over.
void Isolate(char** argv) {
    if (getenv("QV_FUZZ_ISOLATED")) return;
    setenv("QV_FUZZ_ISOLATED", "1", 1);
    // The finished list reads: script, --keep with the source directory, --keep with the binary
    // directory, --keep for each corpus directory, then -- and the original command line including
    // the program name.
    std::vector<char*> args = {const_cast<char*>(QV_ISOLATE), const_cast<char*>("--keep"),
                               const_cast<char*>(QV_SOURCE_DIR), const_cast<char*>("--keep"),
                               const_cast<char*>(QV_BINARY_DIR)};
    // Corpus directories named on the command line stay visible inside (a private /tmp hides the others).
    for (char** a = argv + 1; *a; ++a) {
        struct stat st;
        // Options, missing paths and plain files are passed over; only existing directories need a
        // --keep of their own.
        if (**a == '-' || stat(*a, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        args.push_back(const_cast<char*>("--keep"));
        args.push_back(*a);
    }
    args.push_back(const_cast<char*>("--"));
    for (char** a = argv; *a; ++a) args.push_back(*a);
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    // On success execv does not return, so the lines below run only when the start failed.
    // Aborting then keeps the target from working on the host's own IPC names and /tmp.
    execv(QV_ISOLATE, args.data());
    std::perror("fuzz_skf: no private namespace");
    abort();
}

// Both handles are cleared first, so that one from an earlier input is not kept when a call stores
// nothing. Results are ignored on purpose: an earlier input may have changed the PIN, for
// instance, and the calls that follow then simply meet that state. The login has to come after the
// open, since it needs the new g_app, and it precedes the container so that this is requested as a
// logged-in user.
void OpenApplication() {
    g_app = nullptr;
    SKF_OpenApplication(g_dev, const_cast<LPSTR>(kApp), &g_app);
    ULONG retries = 0;
    SKF_VerifyPIN(g_app, USER_TYPE, const_cast<LPSTR>(kPin), &retries);
    g_container = nullptr;
    SKF_CreateContainer(g_app, const_cast<LPSTR>(kContainer), &g_container);
}

// One byte selects the function, so a seed of one byte below 68 names its case directly. Labels
// sharing a body take a further byte to choose between two functions. The number 37 has no label
// of its own and ends in the default branch.
void Call(Input& in) {
    switch (in.u8() % 68) {
    case 0: {
        SKF_CancelWaitForDevEvent();  // the wait ends at once
        // The call below uses the buffer directly and not get(), so the name pointer is real here
        // even when the input drew "no buffer".
        OutArg name(in, 64, 80);
        ULONG event = 0;
        SKF_WaitForDevEvent(reinterpret_cast<LPSTR>(name.buf.data()), in.u8() % 8 ? &name.len : nullptr,
                            in.u8() % 8 ? &event : nullptr);
        break;
    }
    case 1: SKF_CancelWaitForDevEvent(); break;
    case 2: {
        OutArg list(in, 64, 300);
        SKF_EnumDev(in.u8() % 2, reinterpret_cast<LPSTR>(list.get()), in.u8() % 8 ? &list.len : nullptr);
        break;
    }
    case 3: {
        NameArg name(in, "QV7700GM RUR 1");
        DEVHANDLE dev = nullptr;
        SKF_ConnectDev(name.get(), in.u8() % 8 ? &dev : nullptr);
        break;
    }
    case 4: SKF_DisConnectDev(in.Dev()); break;
    case 5: {
        NameArg name(in, "QV7700GM RUR 1");
        ULONG state = 0;
        SKF_GetDevState(name.get(), in.u8() % 8 ? &state : nullptr);
        break;
    }
    case 6: {
        NameArg label(in, "label");
        SKF_SetLabel(in.Dev(), label.get());
        break;
    }
    case 7: {
        DEVINFO info;
        SKF_GetDevInfo(in.Dev(), in.u8() % 8 ? &info : nullptr);
        break;
    }
    case 8: SKF_LockDev(in.Dev(), in.u32()); break;
    case 9: SKF_UnlockDev(in.Dev()); break;
    case 10: {
        // Command bytes and their count come from the same vector, so the length passed always
        // matches; only the content is arbitrary.
        std::vector<uint8_t> command = in.Bytes(in.Len(5, 300));
        OutArg out(in, 64, 300);
        SKF_Transmit(in.Dev(), command.data(), static_cast<ULONG>(command.size()), out.get(), &out.len);
        break;
    }
    case 11: {
        std::vector<uint8_t> key = in.Bytes(in.Len(16, 40));
        SKF_ChangeDevAuthKey(in.Dev(), in.u8() % 8 ? key.data() : nullptr, static_cast<ULONG>(key.size()));
        break;
    }
    case 12: {
        std::vector<uint8_t> data = in.Bytes(in.Len(16, 64));
        SKF_DevAuth(in.Dev(), in.u8() % 8 ? data.data() : nullptr, static_cast<ULONG>(data.size()));
        break;
    }
    case 13: SKF_ClearSecureState(in.Low32(g_app)); break;
    case 14:
    case 15: {
        // Reading into variables fixes which input bytes become which argument. Within one call's
        // argument list C++ leaves the order of evaluation open.
        HAPPLICATION app = in.Low32(g_app);
        ULONG type = in.u8() % 3;
        NameArg pin(in, kPin);
        ULONG retries = 0;
        ULONG* count = in.u8() % 8 ? &retries : nullptr;
        if (in.u8() % 2)
            SKF_VerifyPIN(app, type, pin.get(), count);
        else
            SKF_VerifyFinger(app, type, pin.get(), count);
        break;
    }
    case 16: {
        ULONG status = 0;
        SKF_TestFinger(in.Low32(g_app), in.u8() % 3, in.u8() % 8 ? &status : nullptr);
        break;
    }
    case 17: SKF_VerifyFingerById(in.Low32(g_app), in.u8() % 3, in.u32(), in.u32()); break;
    case 18: {
        HAPPLICATION app = in.Low32(g_app);
        NameArg so(in, kSoPin), user(in, kPin);
        ULONG retries = 0;
        SKF_UnblockPIN(app, so.get(), user.get(), in.u8() % 8 ? &retries : nullptr);
        break;
    }
    case 19: {
        HAPPLICATION app = in.Low32(g_app);
        ULONG type = in.u8() % 3;
        NameArg old(in, kPin), fresh(in, kPin);
        ULONG retries = 0;
        SKF_ChangePIN(app, type, old.get(), fresh.get(), in.u8() % 8 ? &retries : nullptr);
        break;
    }
    case 20: {
        ULONG max = 0, left = 0;
        BOOL isDefault = 0;
        SKF_GetPINInfo(in.Low32(g_app), in.u8() % 3, in.u8() % 8 ? &max : nullptr, in.u8() % 8 ? &left : nullptr,
                       in.u8() % 8 ? &isDefault : nullptr);
        break;
    }
    case 21: {
        DEVHANDLE dev = in.Dev();
        NameArg name(in, kApp), so(in, kSoPin), user(in, kPin);
        HAPPLICATION app = nullptr;
        // Both retry counts run from 0 to 16, which includes none at all and one more than the 15
        // used by the setup.
        SKF_CreateApplication(dev, name.get(), so.get(), in.u8() % 17, user.get(), in.u8() % 17, in.Rights(),
                              in.u8() % 8 ? &app : nullptr);
        break;
    }
    case 22: {
        OutArg names(in, 64, 300);
        SKF_EnumApplication(in.Dev(), reinterpret_cast<LPSTR>(names.get()), in.u8() % 8 ? &names.len : nullptr);
        break;
    }
    case 23: {
        // The known name is one the setup does not create. Random text cannot spell FUZZAPP
        // either, because F is 0x46 and Name sets the low bit of each random character, so this
        // call does not name the application the other cases depend on.
        NameArg name(in, "nothing");
        SKF_DeleteApplication(in.Dev(), name.get());
        break;
    }
    case 24: {
        DEVHANDLE dev = in.Dev();
        NameArg name(in, kApp);
        HAPPLICATION app = nullptr;
        SKF_OpenApplication(dev, name.get(), in.u8() % 8 ? &app : nullptr);
        break;
    }
    case 25: SKF_CloseApplication(in.Low32(g_app)); break;
    case 26:
    case 28: {
        HAPPLICATION app = in.Low32(g_app);
        NameArg name(in, kContainer);
        HCONTAINER container = nullptr;
        HCONTAINER* out = in.u8() % 8 ? &container : nullptr;
        if (in.u8() % 2)
            SKF_CreateContainer(app, name.get(), out);
        else
            SKF_OpenContainer(app, name.get(), out);
        break;
    }
    case 27: {
        OutArg names(in, 64, 300);
        SKF_EnumContainer(in.Low32(g_app), reinterpret_cast<LPSTR>(names.get()), in.u8() % 8 ? &names.len : nullptr);
        break;
    }
    case 29: SKF_CloseContainer(in.Low32(g_container)); break;
    case 30: {
        // As with applications, the shared container is not named here: the b of "box" is 0x62, an
        // even value that random text cannot contain.
        NameArg name(in, "nothing");
        SKF_DeleteContainer(in.Low32(g_app), name.get());
        break;
    }
    case 31: {
        ULONG type = 0;
        SKF_GetContainerType(in.Low32(g_container), in.u8() % 8 ? &type : nullptr);
        break;
    }
    case 32: {
        HAPPLICATION app = in.Low32(g_app);
        NameArg name(in, kFile);
        // The size describes the file to be made and not a buffer of the caller, so one remainder
        // in four may pass any 32-bit value.
        ULONG size = in.u8() % 4 ? in.Len(64, 2048) : in.u32();
        SKF_CreateFile(app, name.get(), size, in.Rights(), in.Rights());
        break;
    }
    case 33: {
        OutArg names(in, 64, 300);
        SKF_EnumFiles(in.Low32(g_app), reinterpret_cast<LPSTR>(names.get()), in.u8() % 8 ? &names.len : nullptr);
        break;
    }
    case 34: {
        NameArg name(in, "nothing");
        SKF_DeleteFile(in.Low32(g_app), name.get());
        break;
    }
    case 35: {
        HAPPLICATION app = in.Low32(g_app);
        NameArg name(in, kFile);
        // Offset and size are requests to the token and may be any 32-bit value, so sums that wrap
        // are tried too: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits. What the buffer holds is told by
        // out.len alone.
        ULONG offset = in.u8() % 4 ? in.Len(0, 128) : in.u32();
        ULONG size = in.u8() % 4 ? in.Len(16, 2048) : in.u32();
        OutArg out(in, 64, 2048);
        SKF_ReadFile(app, name.get(), offset, size, out.get(), in.u8() % 8 ? &out.len : nullptr);
        break;
    }
    case 36: {
        HAPPLICATION app = in.Low32(g_app);
        NameArg name(in, kFile);
        ULONG offset = in.u8() % 4 ? in.Len(0, 128) : in.u32();
        std::vector<uint8_t> data = in.Bytes(in.Len(16, 2048));
        SKF_WriteFile(app, name.get(), offset, in.u8() % 8 ? data.data() : nullptr, static_cast<ULONG>(data.size()));
        break;
    }
    case 38: {
        ECCPUBLICKEYBLOB blob;
        static const ULONG kAlgs[] = {SGD_SM2_1, SGD_SM2_3, SGD_SM2_2};
        SKF_GenECCKeyPair(in.Low32(g_container), kAlgs[in.u8() % 3], in.u8() % 8 ? &blob : nullptr);
        break;
    }
    case 39: {
        // The session-key record's Cipher bytes are read as far as CipherLen says: the envelope has room for
        // the 159 that the token command carries at most, and a longer CipherLen is refused unread.
        std::vector<uint8_t> envelope = in.Bytes(sizeof(ENVELOPEDKEYBLOB) + 159);
        auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
        // An odd byte sets a length of 0 to 159, which fits the extra room. Otherwise the field
        // keeps the raw input bytes and may hold any value.
        if (in.u8() % 2) blob->ECCCipherBlob.CipherLen = in.Len(16, 159);
        SKF_ImportECCKeyPair(in.Low32(g_container), in.u8() % 8 ? blob : nullptr);
        break;
    }
    case 40:
    case 41: {
        std::vector<uint8_t> data = in.Bytes(in.Len(32, 40));
        // The signature bytes serve both branches: signing overwrites them, verifying reads them
        // as the signature to check.
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB)), sig = in.Bytes(sizeof(ECCSIGNATUREBLOB));
        auto* signature = reinterpret_cast<ECCSIGNATUREBLOB*>(sig.data());
        if (in.u8() % 2)
            SKF_ECCSignData(in.Low32(g_container), in.u8() % 8 ? data.data() : nullptr,
                            static_cast<ULONG>(data.size()), in.u8() % 8 ? signature : nullptr);
        else
            SKF_ECCVerify(in.Dev(), in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()) : nullptr,
                          data.data(), static_cast<ULONG>(data.size()), signature);
        break;
    }
    case 42: {
        std::vector<uint8_t> cert = in.Bytes(in.Len(64, 1200));
        SKF_ImportCertificate(in.Low32(g_container), in.u8() % 2, in.u8() % 8 ? cert.data() : nullptr,
                              static_cast<ULONG>(cert.size()));
        break;
    }
    case 43: {
        OutArg out(in, 64, 1200);
        SKF_ExportCertificate(in.Low32(g_container), in.u8() % 2, out.get(), in.u8() % 8 ? &out.len : nullptr);
        break;
    }
    case 44: {
        static const ULONG kBits[] = {512, 0, 1001, 4096, 520};
        RSAPRIVATEKEYBLOB blob;
        SKF_GenExtRSAKey(in.Dev(), kBits[in.u8() % 5], in.u8() % 8 ? &blob : nullptr);
        break;
    }
    case 45:
    case 46: {
        std::vector<uint8_t> key = in.Bytes(sizeof(RSAPRIVATEKEYBLOB));
        ULONG bits = in.u8() % 2 ? in.Len(1024, 2100) : in.u32();
        // The bit length sits four bytes into the blob, behind the algorithm id. It is written
        // after the random fill, so that half of the inputs get a value of 0 to 2100 instead of
        // mostly huge ones. The blob has its full struct size whatever the field says.
        std::memcpy(key.data() + 4, &bits, sizeof bits);
        std::vector<uint8_t> input = in.Bytes(in.Len(128, 300));
        OutArg out(in, 256, 300);
        if (in.u8() % 2)
            SKF_ExtRSAPubKeyOperation(in.Dev(), reinterpret_cast<RSAPUBLICKEYBLOB*>(key.data()), input.data(),
                                      static_cast<ULONG>(input.size()), out.get(), &out.len);
        else
            SKF_ExtRSAPriKeyOperation(in.Dev(), reinterpret_cast<RSAPRIVATEKEYBLOB*>(key.data()), input.data(),
                                      static_cast<ULONG>(input.size()), out.get(), &out.len);
        break;
    }
    case 47: {
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB)), plain = in.Bytes(in.Len(16, 300));
        // The ciphertext proper is as long as the plaintext and follows the blob's fixed fields,
        // so the struct size plus the plaintext size is enough room for the output.
        std::vector<uint8_t> cipher(sizeof(ECCCIPHERBLOB) + plain.size());
        SKF_ExtECCEncrypt(in.Dev(), reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()), plain.data(),
                          static_cast<ULONG>(plain.size()), reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()));
        break;
    }
    case 48: {
        // CipherLen matches the blob's room, or is one that is refused before anything is read.
        const uint32_t room = in.Len(16, 300);
        std::vector<uint8_t> prv = in.Bytes(sizeof(ECCPRIVATEKEYBLOB)), cipher = in.Bytes(sizeof(ECCCIPHERBLOB) + room);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
        static const ULONG kRefused[] = {0, 0xFFFFFFFFu, 0x7FFF0001u};
        blob->CipherLen = in.u8() % 4 ? room : kRefused[in.u8() % 3];
        OutArg out(in, 64, 300);
        SKF_ExtECCDecrypt(in.Dev(), reinterpret_cast<ECCPRIVATEKEYBLOB*>(prv.data()), blob, out.get(),
                          in.u8() % 8 ? &out.len : nullptr);
        break;
    }
    case 49: {
        std::vector<uint8_t> prv = in.Bytes(sizeof(ECCPRIVATEKEYBLOB)), data = in.Bytes(in.Len(32, 40));
        ECCSIGNATUREBLOB sig;
        SKF_ExtECCSign(in.Dev(), reinterpret_cast<ECCPRIVATEKEYBLOB*>(prv.data()), data.data(),
                       static_cast<ULONG>(data.size()), in.u8() % 8 ? &sig : nullptr);
        break;
    }
    case 50: {
        // The added 1 keeps the vector from being empty: lengths run from 1 to 301.
        std::vector<uint8_t> random(in.Len(8, 300) + 1);
        SKF_GenRandom(in.Dev(), random.data(), static_cast<ULONG>(random.size()));
        break;
    }
    case 51: {
        // A digest from start to end with a key and identity from the input, or one step of it.
        HANDLE hash = nullptr;
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB)), id = in.Bytes(in.Len(16, 64));
        std::vector<uint8_t> data = in.Bytes(in.Len(16, 300));
        OutArg out(in, 32, 40);
        // The arguments are read before this choice, so the same input bytes fill the same buffers
        // whichever step is taken. The steps work on the device handle, and an init in one round
        // can be followed by an update and a final in later rounds of the same input.
        switch (in.u8() % 5) {
        case 0:
            SKF_DigestInit(in.Dev(), in.u8() % 6, in.u8() % 2 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()) : nullptr,
                           id.data(), static_cast<ULONG>(id.size()), in.u8() % 8 ? &hash : nullptr);
            break;
        case 1: SKF_DigestUpdate(in.Dev(), data.data(), static_cast<ULONG>(data.size())); break;
        case 2: SKF_DigestFinal(in.Dev(), out.get(), in.u8() % 8 ? &out.len : nullptr); break;
        case 3: SKF_Digest(in.Dev(), data.data(), static_cast<ULONG>(data.size()), out.get(), &out.len); break;
        default: SKF_CloseHandle(in.Dev()); break;
        }
        break;
    }
    case 52: {
        // A session key wrapped under a public key from the input; the blob has room for the longest key.
        static const ULONG kAlgs[] = {SGD_SMS4_ECB, 0x2001, 0x1001, 0x8010};
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB)), cipher(sizeof(ECCCIPHERBLOB) + 32);
        HANDLE key = nullptr;
        SKF_ECCExportSessionKey(in.Low32(g_container), kAlgs[in.u8() % 4],
                                in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()) : nullptr,
                                in.u8() % 8 ? reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()) : nullptr,
                                in.u8() % 8 ? &key : nullptr);
        // Replaced only when the call stored a handle; otherwise the earlier session key stays for
        // the cases that export it or use it in cipher and MAC calls.
        if (key) g_sessionKey = key;
        break;
    }
    case 53: {
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB));
        OutArg out(in, 180, 300);
        SKF_ECCExportSessionKeyEx(in.Low32(g_sessionKey),
                                  in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()) : nullptr, out.get(),
                                  in.u8() % 8 ? &out.len : nullptr);
        break;
    }
    case 54: {
        // The initiator's first step; identities up to beyond what the commands hold.
        std::vector<uint8_t> temp(sizeof(ECCPUBLICKEYBLOB)), id = in.Bytes(in.Len(16, 300));
        HANDLE agreement = nullptr;
        SKF_GenerateAgreementDataWithECC(in.Low32(g_container), SGD_SMS4_ECB,
                                         in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(temp.data()) : nullptr,
                                         in.u8() % 8 ? id.data() : nullptr, static_cast<ULONG>(id.size()),
                                         in.u8() % 8 ? &agreement : nullptr);
        // The handle has to outlive this call because the second step, in the next case, is
        // another round that may come later or not at all.
        if (agreement) g_agreement = agreement;
        break;
    }
    case 55: {
        // The initiator's second step or the responder's one step, with points from the input; an agreement
        // handle that is not the real one is refused unread.
        std::vector<uint8_t> pub = in.Bytes(sizeof(ECCPUBLICKEYBLOB)), temp = in.Bytes(sizeof(ECCPUBLICKEYBLOB));
        // own is a pure output, the responder's temporary public key, and so starts as zeros and
        // takes no bytes from the input.
        std::vector<uint8_t> own(sizeof(ECCPUBLICKEYBLOB)), id = in.Bytes(in.Len(16, 300));
        std::vector<uint8_t> peerId = in.Bytes(in.Len(16, 300));
        // Both pointers are settled ahead of the choice, so the initiator's and the responder's
        // step get the same null cases from the same bytes.
        auto* pubBlob = in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(pub.data()) : nullptr;
        auto* tempBlob = in.u8() % 8 ? reinterpret_cast<ECCPUBLICKEYBLOB*>(temp.data()) : nullptr;
        HANDLE key = nullptr;
        switch (in.u8() % 3) {
        case 0:
            SKF_GenerateKeyWithECC(in.Low32(g_agreement), pubBlob, tempBlob, in.u8() % 8 ? peerId.data() : nullptr,
                                   static_cast<ULONG>(peerId.size()), in.u8() % 8 ? &key : nullptr);
            break;
        case 1:
            SKF_GenerateAgreementDataAndKeyWithECC(
                in.Low32(g_container), SGD_SMS4_ECB, pubBlob, tempBlob, reinterpret_cast<ECCPUBLICKEYBLOB*>(own.data()),
                in.u8() % 8 ? id.data() : nullptr, static_cast<ULONG>(id.size()), peerId.data(),
                static_cast<ULONG>(peerId.size()), in.u8() % 8 ? &key : nullptr);
            break;
        default: SKF_CloseHandle(in.Low32(g_agreement)); break;
        }
        if (key) g_sessionKey = key;
        break;
    }
    // The RSA functions; an exhausted input calls each with the real handle and buffers.
    case 56: {
        // 1024 stands first because an exhausted input draws index 0 and should ask for a plain
        // key pair.
        static const ULONG kBits[] = {1024, 0, 511, 2049, 0xFFFFFFFFu, 512};
        RSAPUBLICKEYBLOB blob;
        // The null case hangs on the remainder 1 here and in the RSA cases below, so the zero of
        // an exhausted input selects the real buffer.
        SKF_GenRSAKeyPair(in.Low32(g_container), kBits[in.u8() % 6], in.u8() % 4 != 1 ? &blob : nullptr);
        break;
    }
    case 57: {
        OutArg out(in, 268, 300);
        SKF_ExportPublicKey(in.Low32(g_container), in.u8() % 2, out.get(), in.u8() % 8 != 1 ? &out.len : nullptr);
        break;
    }
    case 58: {
        // A data length that matches its buffer, or one near 2^32 that is refused before anything is read.
        std::vector<uint8_t> data = in.Bytes(in.Len(20, 300));
        // The odd lengths cover 0xFFFFFF00 to 0xFFFFFFFF, where adding a header or padding wraps
        // in 32 bits.
        ULONG dataLen = in.u8() % 4 != 1 ? static_cast<ULONG>(data.size()) : 0xFFFFFFFFu - in.u8();
        OutArg sig(in, 128, 300);
        SKF_RSASignData(in.Low32(g_container), in.u8() % 8 != 1 ? data.data() : nullptr, dataLen, sig.get(),
                        in.u8() % 8 != 1 ? &sig.len : nullptr);
        break;
    }
    case 59: {
        std::vector<uint8_t> pub = in.Bytes(sizeof(RSAPUBLICKEYBLOB));
        ULONG bits = in.u8() % 2 == 0 ? in.Len(1024, 2100) : in.u32();
        std::memcpy(pub.data() + 4, &bits, sizeof bits);
        std::vector<uint8_t> data = in.Bytes(in.Len(20, 300)), sig = in.Bytes(in.Len(128, 300));
        // Adds 0 to 10, so the claimed length runs from 0xFFFFFFF5 to exactly 0xFFFFFFFF and does
        // not itself wrap to a small number.
        ULONG dataLen = in.u8() % 4 != 1 ? static_cast<ULONG>(data.size()) : 0xFFFFFFF5u + in.u8() % 11;
        ULONG sigLen = in.u8() % 4 != 1 ? static_cast<ULONG>(sig.size()) : 0xFFFFFFFFu;
        SKF_RSAVerify(in.Dev(), in.u8() % 8 != 1 ? reinterpret_cast<RSAPUBLICKEYBLOB*>(pub.data()) : nullptr,
                      in.u8() % 8 != 1 ? data.data() : nullptr, dataLen, in.u8() % 8 != 1 ? sig.data() : nullptr, sigLen);
        break;
    }
    case 60: {
        static const ULONG kAlgs[] = {SGD_SMS4_ECB, SGD_SM1_ECB, SGD_SSF33_ECB, SGD_DES_ECB, SGD_3DES_ECB, 0x102, 0};
        std::vector<uint8_t> wrapped = in.Bytes(in.Len(128, 300)), encrypted = in.Bytes(in.Len(608, 1300));
        // The encrypted pair's length matches its buffer, or is one the token driver refuses unread.
        ULONG encryptedLen = in.u8() % 4 != 1 ? static_cast<ULONG>(encrypted.size()) : 0xFFFFFFFFu - in.u8();
        SKF_ImportRSAKeyPair(in.Low32(g_container), kAlgs[in.u8() % 7], in.u8() % 8 != 1 ? wrapped.data() : nullptr,
                             static_cast<ULONG>(wrapped.size()), in.u8() % 8 != 1 ? encrypted.data() : nullptr,
                             encryptedLen);
        break;
    }
    case 61: {
        // A session key now and then (of a listed id or any), then an init with a parameter from the input.
        static const ULONG kAlgs[] = {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SMS4_MAC, SGD_SM1_CBC, SGD_SSF33_ECB,
                                      0x1002,       0x2001,       0x4002,       SGD_SMS4_CFB};
        // Without a session key one is always requested, and no byte is spent on the decision;
        // with one, a remainder of 0 in four asks for a new key.
        if (!g_sessionKey || in.u8() % 4 == 0) {
            // The same 32 bytes are offered whatever algorithm id is drawn, because the function
            // takes no key length and reads as many as the algorithm needs.
            std::vector<uint8_t> key = in.Bytes(32);
            const ULONG alg = in.u8() % 8 == 7 ? in.u32() : kAlgs[in.u8() % 9];
            SKF_SetSymmKey(in.Dev(), key.data(), alg, &g_sessionKey);
        }
        BLOCKCIPHERPARAM param;
        std::vector<uint8_t> iv = in.Bytes(sizeof param.IV);
        // The whole IV array is filled, so an IVLen of 8 or 16 covers bytes from the input and no
        // uninitialised ones.
        std::memcpy(param.IV, iv.data(), iv.size());
        // Three remainders in four give 8 or 16; the other takes any 32-bit value, far beyond the
        // array as well.
        param.IVLen = in.u8() % 4 == 3 ? in.u32() : (in.u8() % 2 ? 8 : 16);
        param.PaddingType = in.u8() % 4 == 3 ? in.u32() : in.u8() % 3;
        param.FeedBitLen = in.u32();
        if (in.u8() % 2)
            SKF_DecryptInit(in.Low32(g_sessionKey), param);
        else
            SKF_EncryptInit(in.Low32(g_sessionKey), param);
        break;
    }
    case 62: {
        std::vector<uint8_t> data = in.Bytes(in.Len(32, 300));
        // Tested against 7, so an exhausted input passes the real data; outLen below follows the
        // same pattern.
        BYTE* input = in.u8() % 8 == 7 ? nullptr : data.data();
        const ULONG length = static_cast<ULONG>(data.size());
        OutArg out(in, 64, 400);
        ULONG* outLen = in.u8() % 8 == 7 ? nullptr : &out.len;
        HANDLE key = in.Low32(g_sessionKey);
        // Nothing here makes sure that an init came first. Updates and finals without one, in the
        // wrong direction or after another final are therefore part of what is tried.
        switch (in.u8() % 6) {
        case 0: SKF_Encrypt(key, input, length, out.get(), outLen); break;
        case 1: SKF_EncryptUpdate(key, input, length, out.get(), outLen); break;
        case 2: SKF_EncryptFinal(key, out.get(), outLen); break;
        case 3: SKF_Decrypt(key, input, length, out.get(), outLen); break;
        case 4: SKF_DecryptUpdate(key, input, length, out.get(), outLen); break;
        default: SKF_DecryptFinal(key, out.get(), outLen); break;
        }
        break;
    }
    case 63: {
        BLOCKCIPHERPARAM param;
        std::vector<uint8_t> iv = in.Bytes(sizeof param.IV);
        std::memcpy(param.IV, iv.data(), iv.size());
        param.IVLen = in.u8() % 4 == 3 ? in.u32() : 16;
        param.PaddingType = in.u32();
        param.FeedBitLen = in.u32();
        std::vector<uint8_t> data = in.Bytes(in.Len(32, 300));
        BYTE* input = in.u8() % 8 == 7 ? nullptr : data.data();
        OutArg out(in, 16, 40);
        HANDLE mac = in.Low32(g_sessionKey);
        switch (in.u8() % 4) {
        case 0: SKF_MacInit(mac, in.u8() % 8 ? &param : nullptr, in.u8() % 8 ? &mac : nullptr); break;
        case 1: SKF_MacUpdate(mac, input, static_cast<ULONG>(data.size())); break;
        case 2: SKF_MacFinal(mac, out.get(), in.u8() % 8 ? &out.len : nullptr); break;
        default:
            SKF_Mac(mac, input, static_cast<ULONG>(data.size()), out.get(), in.u8() % 8 ? &out.len : nullptr);
            break;
        }
        break;
    }
    case 64: {
        // The key bytes cover the longest key of the table.
        static const ULONG kAlgs[] = {SGD_SMS4_ECB, 0x2001, 0x1001, 0x8010, 0x10008};
        std::vector<uint8_t> key = in.Bytes(24);
        // Half of the inputs take an id from the table, the others any 32-bit number, which
        // exercises the refusal of unknown algorithms.
        ULONG alg = in.u8() % 2 ? kAlgs[in.u8() % 5] : in.u32();
        HANDLE made = nullptr;
        SKF_SetSymmKey(in.Dev(), in.u8() % 8 ? key.data() : nullptr, alg, in.u8() % 8 ? &made : nullptr);
        if (made) g_sessionKey = made;
        break;
    }
    case 65: {
        // A wrapped block, or a cipher blob whose CipherLen fits its room, falls short of it or wraps past 2^32.
        std::vector<uint8_t> wrapped = in.Bytes(in.Len(180, 300) + 1);
        // Lengths run from 1 to 301, so the block may end before the blob's fixed fields do.
        // Without the size check the subtraction below would wrap and the CipherLen write would go
        // past the vector.
        if (wrapped.size() >= offsetof(ECCCIPHERBLOB, Cipher) && in.u8() % 2) {
            const ULONG room = static_cast<ULONG>(wrapped.size() - offsetof(ECCCIPHERBLOB, Cipher));
            // The fixed fields take 64 + 64 + 32 + 4 = 164 bytes, so a block of 181 has room for
            // 17. The last claim is 2^32 - 164: added to the fixed size in 32 bits it gives 0,
            // which a naive length comparison would accept.
            static const ULONG kClaims[] = {0, 1, 0xFFFFFFFFu, 0xFFFFFF5Cu};
            const ULONG claim = in.u8() % 2 ? room : kClaims[in.u8() % 4];
            std::memcpy(wrapped.data() + offsetof(ECCCIPHERBLOB, CipherLen), &claim, sizeof claim);
        }
        HANDLE made = nullptr;
        SKF_ImportSessionKey(in.Low32(g_container), in.u8() % 2 ? SGD_SMS4_ECB : in.u32(),
                             in.u8() % 8 ? wrapped.data() : nullptr, static_cast<ULONG>(wrapped.size()),
                             in.u8() % 8 ? &made : nullptr);
        if (made) g_sessionKey = made;
        break;
    }
    case 66:
    case 67: {
        std::vector<uint8_t> pub = in.Bytes(sizeof(RSAPUBLICKEYBLOB));
        static const ULONG kBits[] = {1024, 0, 2048, 2056, 88};
        const ULONG bits = in.u8() % 2 ? kBits[in.u8() % 5] : in.u32();
        std::memcpy(pub.data() + 4, &bits, sizeof bits);
        auto* blob = in.u8() % 8 ? reinterpret_cast<RSAPUBLICKEYBLOB*>(pub.data()) : nullptr;
        OutArg out(in, 128, 300);
        ULONG* outLen = in.u8() % 8 ? &out.len : nullptr;
        // The first form makes a new session key and wraps it, the second wraps the one already
        // held, so only the first can replace g_sessionKey.
        if (in.u8() % 2) {
            HANDLE made = nullptr;
            SKF_RSAExportSessionKey(in.Low32(g_container), in.u8() % 2 ? SGD_SMS4_ECB : in.u32(), blob, out.get(),
                                    outLen, in.u8() % 8 ? &made : nullptr);
            if (made) g_sessionKey = made;
        } else {
            SKF_RSAExportSessionKeyEx(in.Low32(g_sessionKey), blob, out.get(), outLen);
        }
        break;
    }
    default: {
        FILEATTRIBUTE info;
        NameArg name(in, kFile);
        SKF_GetFileInfo(in.Low32(g_app), name.get(), in.u8() % 8 ? &info : nullptr);
        break;
    }
    }
}

}  // namespace

// libFuzzer calls this once before the first input. Isolate must come first, because it replaces
// the process and anything started earlier would be lost or run outside the private namespace.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Isolate(*argv);
    g_bus = new vtoken::VirtualBus();
    // A failure of the bus, the token, the connection or the application aborts, since without
    // them the inputs would reach little more than handle checks.
    if (!g_bus->Start()) abort();
    vtoken::model::ImageLayout layout;  // a formatted token without applications
    if (!g_bus->PlugImage(vtoken::model::PreparedImage(layout)).Valid()) abort();

    ULONG size = 0;
    SKF_EnumDev(TRUE, nullptr, &size);  // the first listing waits for the monitor
    if (SKF_ConnectDev(const_cast<LPSTR>("QV7700GM RUR 1"), &g_dev) != SAR_OK) abort();
    // This handle is not kept; OpenApplication fetches the one that the calls use, in the same way
    // as before each input.
    HAPPLICATION app = nullptr;
    if (SKF_CreateApplication(g_dev, const_cast<LPSTR>(kApp), const_cast<LPSTR>(kSoPin), 15,
                              const_cast<LPSTR>(kPin), 15, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK)
        abort();
    OpenApplication();
    // Needs the g_app that OpenApplication has just stored. The file has 100 bytes, readable by
    // anyone and writable by the user, so reads and writes at small offsets find something real.
    SKF_CreateFile(g_app, const_cast<LPSTR>(kFile), 100, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Earlier inputs may have closed the application, deleted it or logged the user out.
    OpenApplication();
    // Up to eight calls share one input, so that sequences such as key, init, update and final can
    // form. The check for the end comes after the call, so an empty input still makes one, case 0,
    // and a one-byte seed makes exactly the one it names.
    for (int calls = 0; calls < 8; ++calls) {
        Call(in);
        if (in.empty()) break;
    }
    return 0;
}
