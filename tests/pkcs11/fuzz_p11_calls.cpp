// End to end: PKCS#11 calls, their order and arguments taken from the input, against a token whose answers the
// input alters (status words, lengths, the bytes of the application directory and of the store files, no
// answer at all). Every call must end with a result code, whatever the token says.
//
// The library is initialised once per fuzz process (C_Finalize releases nothing). Each input starts from the
// same token: the token's state goes back to its image and the token is taken out and brought in again, so the
// library reads the application directory and the store afresh under the input's edits.
//
// Input: a count of edits, each edit (exchange index, kind, 16-bit value, offset, extra bytes), then calls
// until the input ends: an operation byte and its arguments (FuzzInput says how each is read).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/vtoken_proto.h"
#include "device/qvcsp11_env.h"
#include "fuzz_p11_usb.h"
#include "pkcs11.h"
#include "pkcs11/p11_env.h"
#include "qv_settings.h"
#include "share/source/process_mutex.h"

namespace {

vtoken::model::TokenState g_image;

std::vector<uint8_t> Text(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}
CK_FUNCTION_LIST* g_p11 = nullptr;

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_pos < m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t Word() { return uint16_t(Byte() << 8 | Byte()); }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- && More()) out.push_back(Byte());
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

std::vector<fuzzbus::Edit> ReadEdits(FuzzInput& in) {
    std::vector<fuzzbus::Edit> edits(in.Byte() % 9);
    for (fuzzbus::Edit& e : edits) {
        e.exchange = in.Byte();
        e.kind = fuzzbus::Edit::Kind(in.Byte() % 5);
        e.value = in.Word();
        e.offset = in.Byte();
        if (e.kind == fuzzbus::Edit::kExtend) e.bytes = in.Bytes(in.Byte() % 64);
    }
    return edits;
}

// What the calls of one input refer to: sessions and objects they made or found.
struct Handles {
    CK_SESSION_HANDLE sessions[4] = {};
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_SESSION_HANDLE Session(uint8_t b) const { return b & 0x80 ? b : sessions[b % 4]; }
    CK_OBJECT_HANDLE Object(uint8_t b) const {
        return objects.empty() || (b & 0x80) ? CK_OBJECT_HANDLE(b) : objects[b % objects.size()];
    }
};

// A template of up to four attributes from the input; the values live in 'values'.
std::vector<CK_ATTRIBUTE> ReadTemplate(FuzzInput& in, std::vector<std::vector<uint8_t>>& values) {
    static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS, CKA_TOKEN,    CKA_PRIVATE, CKA_LABEL,   CKA_VALUE,
                                               CKA_ID,    CKA_KEY_TYPE, CKA_MODULUS, CKA_SUBJECT, CKA_CONTAINER_NAME};
    std::vector<CK_ATTRIBUTE> tmpl(in.Byte() % 5);
    values.resize(tmpl.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        uint8_t pick = in.Byte();
        values[i] = in.Bytes(in.Byte() % 48);
        tmpl[i].type = kTypes[pick % 10];
        tmpl[i].pValue = values[i].empty() ? nullptr : values[i].data();
        tmpl[i].ulValueLen = CK_ULONG(values[i].size());
    }
    return tmpl;
}

void RunCall(FuzzInput& in, Handles& h) {
    CK_FUNCTION_LIST& p = *g_p11;
    const uint8_t op = in.Byte();
    const CK_SLOT_ID slot = 1 + in.Byte() % 3;  // the token's application slot, its default slot, an unused id
    std::vector<std::vector<uint8_t>> values;
    switch (op % 18) {
    case 0: {
        CK_SESSION_HANDLE s = 0;
        CK_FLAGS flags = (in.Byte() & 1 ? CKF_RW_SESSION : 0) | CKF_SERIAL_SESSION;
        if (p.C_OpenSession(slot, flags, nullptr, nullptr, &s) == CKR_OK) h.sessions[in.Byte() % 4] = s;
        break;
    }
    case 1: p.C_CloseSession(h.Session(in.Byte())); break;
    case 2: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        CK_USER_TYPE who = in.Byte() % 4;
        // The token's own PINs, or bytes of the input.
        const uint8_t choice = in.Byte();
        std::vector<uint8_t> pin = choice == 0   ? Text(qv::settings::kDefaultUserPin)
                                   : choice == 1 ? Text(qv::settings::kDefaultSoPin)
                                                 : in.Bytes(choice % 20);
        p.C_Login(s, who, pin.empty() ? nullptr : pin.data(), CK_ULONG(pin.size()));
        break;
    }
    case 3: p.C_Logout(h.Session(in.Byte())); break;
    case 4: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        std::vector<CK_ATTRIBUTE> t = ReadTemplate(in, values);
        CK_OBJECT_HANDLE o = 0;
        if (p.C_CreateObject(s, t.data(), CK_ULONG(t.size()), &o) == CKR_OK) h.objects.push_back(o);
        break;
    }
    case 5: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        std::vector<CK_ATTRIBUTE> t = ReadTemplate(in, values);
        if (p.C_FindObjectsInit(s, t.data(), CK_ULONG(t.size())) != CKR_OK) break;
        CK_OBJECT_HANDLE found[8];
        CK_ULONG n = 0, max = in.Byte() % 9;
        if (p.C_FindObjects(s, found, max, &n) == CKR_OK)
            for (CK_ULONG i = 0; i < n && i < max; ++i) h.objects.push_back(found[i]);
        if (in.Byte() & 1) p.C_FindObjectsFinal(s);
        break;
    }
    case 6: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        CK_OBJECT_HANDLE o = h.Object(in.Byte());
        std::vector<CK_ATTRIBUTE> t = ReadTemplate(in, values);
        for (CK_ATTRIBUTE& a : t)
            if (in.Byte() & 1) a.pValue = nullptr;  // a size query
        p.C_GetAttributeValue(s, o, t.data(), CK_ULONG(t.size()));
        break;
    }
    case 7: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        CK_OBJECT_HANDLE o = h.Object(in.Byte());
        std::vector<CK_ATTRIBUTE> t = ReadTemplate(in, values);
        p.C_SetAttributeValue(s, o, t.data(), CK_ULONG(t.size()));
        break;
    }
    case 8: p.C_DestroyObject(h.Session(in.Byte()), h.Object(in.Byte())); break;
    case 9: {
        std::vector<CK_BYTE> bytes(in.Byte() % 40 + 1);
        p.C_GenerateRandom(h.Session(in.Byte()), bytes.data(), CK_ULONG(bytes.size()));
        break;
    }
    case 10: {
        CK_TOKEN_INFO info;
        p.C_GetTokenInfo(slot, &info);
        break;
    }
    case 11: {
        CK_SLOT_INFO info;
        CK_SLOT_ID ids[8];
        CK_ULONG n = in.Byte() % 9;
        p.C_GetSlotInfo(slot, &info);
        p.C_GetSlotList(CK_TRUE, ids, &n);
        break;
    }
    case 12: {
        CK_MECHANISM_TYPE types[40];
        CK_ULONG n = in.Byte() % 41;
        CK_MECHANISM_INFO info;
        p.C_GetMechanismList(slot, types, &n);
        p.C_GetMechanismInfo(slot, in.Byte() % 2 ? CKM_RSA_PKCS : 0x80000000u | in.Byte(), &info);
        break;
    }
    case 13: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        std::vector<uint8_t> pin = in.Bytes(in.Byte() % 20);
        pin.push_back(0);
        p.C_InitPIN(s, pin.data(), CK_ULONG(pin.size() - 1));
        break;
    }
    case 14: {
        CK_SESSION_HANDLE s = h.Session(in.Byte());
        std::vector<uint8_t> oldPin = in.Bytes(in.Byte() % 20), newPin = in.Bytes(in.Byte() % 20);
        oldPin.push_back(0);
        newPin.push_back(0);
        p.C_SetPIN(s, oldPin.data(), CK_ULONG(oldPin.size() - 1), newPin.data(), CK_ULONG(newPin.size() - 1));
        break;
    }
    case 15: {
        std::vector<uint8_t> pin = in.Bytes(in.Byte() % 20);
        std::vector<uint8_t> label = in.Bytes(32);
        pin.push_back(0);
        label.resize(32, ' ');
        p.C_InitToken(slot, pin.data(), CK_ULONG(pin.size() - 1), label.data());
        break;
    }
    case 16: {
        CK_SLOT_ID which = 0;
        p.C_WaitForSlotEvent(CKF_DONT_BLOCK, &which, nullptr);
        CK_SESSION_INFO info;
        p.C_GetSessionInfo(h.Session(in.Byte()), &info);
        break;
    }
    default: p.C_CloseAllSessions(slot); break;
    }
}

// Takes the token out of this process and brings it in again, as a re-plug does.
void Replug() {
    QVCSP11Env* env = QVCSP11Env::GetInstance();
    CProcessMutex* mutex = env->GetMutex();
    if (mutex->Lock() != 0) return;
    ProcessMutexHolder hold(mutex);
    QVCSP11Env::OnDeviceRemove(env, fuzzbus::kAccessPath);
    QV_BYTE state = 0;
    QVCSP11Env::OnDeviceInsert(env, fuzzbus::kAccessPath, 4, &state);
    // As the monitor does after an arrival: the new device's slot ids come into use.
    if (env->SyncDevices() > 0) env->GetP11Env()->PostSlotEvent();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The CCID transport reports damaged messages on standard output; the fuzzer's reports go to standard error.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    if (!g_image.Load(QV_FUZZ_TOKEN_STATE)) {
        std::fprintf(stderr, "no token image in %s\n", QV_FUZZ_TOKEN_STATE);
        std::abort();
    }
    fuzzbus::Plug(g_image, vtoken::kFramingBulk);
    if (C_GetFunctionList(&g_p11) != CKR_OK || g_p11->C_Initialize(nullptr) != CKR_OK) std::abort();
    // The monitor brings the token in on its first pass.
    for (int i = 0; i < 100; ++i) {
        CK_ULONG n = 0;
        if (g_p11->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n > 0) return 0;
        usleep(100 * 1000);
    }
    std::fprintf(stderr, "the token never arrived\n");
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    fuzzbus::Reset(g_image);
    fuzzbus::SetEdits(ReadEdits(in));
    Replug();
    Handles handles;
    for (int calls = 0; in.More() && calls < 64; ++calls) RunCall(in, handles);
    // Nothing of this input reaches the next: its sessions end and the slot is logged out with the re-plug.
    g_p11->C_CloseAllSessions(1);
    return 0;
}
