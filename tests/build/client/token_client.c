/*
 * A small application of the token library, written as an application developer would write one: its own
 * PKCS#11 declarations (v2.20, 32-bit CK_ULONG as the library documents), nothing from the library's sources,
 * built against an installed library with `pkg-config --cflags --libs qvtoken` and run with scripts/with-vtoken,
 * which names the slot and the PINs in QVTOKEN_SLOT, QVTOKEN_USER_PIN and QVTOKEN_SO_PIN.
 *
 * It lists the slots, logs in, draws random bytes, stores a data object, finds it, reads it back and removes
 * it. Exit status 0 when every step gave what PKCS#11 says it gives.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Drives one token through a PKCS#11 session and counts each result that differs from the expected
   one. main reads the slot and the PIN from the environment, gets the function list from the
   library and makes its other calls through that table. Return codes go through step, which prints
   them and adds mismatches to failures; a mismatch does not end the run, so later steps still
   report. Only a missing setting or function list ends it early. The types repeat the library's
   binary layout and have to match it exactly. */
typedef uint32_t CK_ULONG;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_FLAGS;
typedef unsigned char CK_BYTE;

typedef struct { CK_BYTE major, minor; } CK_VERSION;
/* With a 4-byte CK_ULONG and natural alignment, flags sits at offset 36: 2 + 32 = 34, then two
   bytes of padding. The text fields carry no terminating zero. */
typedef struct {
    CK_VERSION cryptokiVersion;
    CK_BYTE manufacturerID[32];
    CK_FLAGS flags;
    CK_BYTE libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
/* The ten counts are not read here, but they have to stay: the library writes the whole structure,
   and the fields behind them would move. */
typedef struct {
    CK_BYTE label[32], manufacturerID[32], model[16], serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG counts[10];
    CK_VERSION hardwareVersion, firmwareVersion;
    CK_BYTE utcTime[16];
} CK_TOKEN_INFO;
typedef struct {
    CK_ULONG type;
    void* pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;

#define CKR_OK 0x0u
#define CKR_NO_EVENT 0x8u
#define CKR_BUFFER_TOO_SMALL 0x150u
#define CKF_DONT_BLOCK 0x1u
#define CKF_RW_SESSION 0x2u
#define CKF_SERIAL_SESSION 0x4u
#define CKU_USER 1u
#define CKO_DATA 0u
#define CKA_CLASS 0x0u
#define CKA_TOKEN 0x1u
#define CKA_LABEL 0x3u
#define CKA_VALUE 0x11u

/* Holds the place of an entry this program does not call. Function pointers have the same size
   whatever their signature, so the real parameters are not needed. */
typedef CK_RV (*Unused)(void);
/* The order of the members is the interface: a call goes to whatever pointer lies at that offset.
   Leaving out or moving one entry shifts the ones behind it, and calls would reach the wrong
   functions. */
struct FunctionList {
    CK_VERSION version;
    CK_RV (*C_Initialize)(void*);
    CK_RV (*C_Finalize)(void*);
    CK_RV (*C_GetInfo)(CK_INFO*);
    Unused C_GetFunctionList;
    CK_RV (*C_GetSlotList)(CK_BYTE, CK_SLOT_ID*, CK_ULONG*);
    Unused C_GetSlotInfo;
    CK_RV (*C_GetTokenInfo)(CK_SLOT_ID, CK_TOKEN_INFO*);
    Unused C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN;
    CK_RV (*C_OpenSession)(CK_SLOT_ID, CK_FLAGS, void*, void*, CK_SESSION_HANDLE*);
    CK_RV (*C_CloseSession)(CK_SESSION_HANDLE);
    Unused C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState;
    CK_RV (*C_Login)(CK_SESSION_HANDLE, CK_ULONG, CK_BYTE*, CK_ULONG);
    CK_RV (*C_Logout)(CK_SESSION_HANDLE);
    CK_RV (*C_CreateObject)(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*);
    Unused C_CopyObject;
    CK_RV (*C_DestroyObject)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    Unused C_GetObjectSize;
    CK_RV (*C_GetAttributeValue)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
    Unused C_SetAttributeValue;
    CK_RV (*C_FindObjectsInit)(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
    CK_RV (*C_FindObjects)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*);
    CK_RV (*C_FindObjectsFinal)(CK_SESSION_HANDLE);
    Unused C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal;
    Unused C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal;
    Unused C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey, C_DigestFinal;
    Unused C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit, C_SignRecover;
    Unused C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover;
    Unused C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate;
    Unused C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom;
    CK_RV (*C_GenerateRandom)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG);
    Unused C_GetFunctionStatus, C_CancelFunction;
    CK_RV (*C_WaitForSlotEvent)(CK_FLAGS, CK_SLOT_ID*, void*);
};

/* The one function the library is linked for; everything else comes through its list. */
extern CK_RV C_GetFunctionList(struct FunctionList** list);

static int failures;

/* Hands rv back so that the caller can stop on it, as main does for C_GetFunctionList; the other
   callers ignore it and go on. */
static CK_RV step(const char* what, CK_RV rv, CK_RV expected) {
    printf("%-34s 0x%08X%s\n", what, (unsigned)rv, rv == expected ? "" : "  <-- unexpected");
    if (rv != expected) ++failures;
    return rv;
}

/* The library finds the tokens already plugged in on its first look at the bus, shortly after C_Initialize:
 * the slot's arrival is the first slot event (waited for ten seconds at most). */
static void wait_for_slot(struct FunctionList* p11, CK_SLOT_ID slot) {
    /* 100 ms; with 100 tries this makes the ten seconds. */
    const struct timespec pause = {0, 100 * 1000 * 1000};
    CK_SLOT_ID changed = 0;
    int tries;
    for (tries = 0; tries < 100; ++tries) {
        CK_RV rv = p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, NULL);
        /* An event for another slot is consumed and costs a try without a pause. The break leaves
           tries at 99 or less, which tells arrival from timeout below. */
        if (rv == CKR_OK && changed == slot) break;
        if (rv == CKR_NO_EVENT) nanosleep(&pause, NULL);
    }
    /* A timeout is only printed; the slot list check in main decides whether a missing slot counts
       as a failure. */
    printf("  slot %u %s\n", (unsigned)slot, tries < 100 ? "arrived" : "did not arrive");
}

static const char* env(const char* name) {
    const char* value = getenv(name);
    /* An empty value counts as unset. Status 2 keeps a wrong setup apart from a failed step, which
       gives 1. */
    if (!value || !*value) {
        fprintf(stderr, "%s is not set: run this program with scripts/with-vtoken\n", name);
        exit(2);
    }
    return value;
}

int main(void) {
    /* Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. */
    CK_SLOT_ID slot = (CK_SLOT_ID)strtoul(env("QVTOKEN_SLOT"), NULL, 0);
    const char* pin = env("QVTOKEN_USER_PIN");
    struct FunctionList* p11 = NULL;
    if (step("C_GetFunctionList", C_GetFunctionList(&p11), CKR_OK) != CKR_OK || !p11) return 1;
    if (p11->version.major != 2 || p11->version.minor != 20) ++failures;
    step("C_Initialize", p11->C_Initialize(NULL), CKR_OK);
    wait_for_slot(p11, slot);

    CK_INFO info;
    step("C_GetInfo", p11->C_GetInfo(&info), CKR_OK);
    printf("  library: %.32s\n", (const char*)info.libraryDescription);

    CK_SLOT_ID slots[60];
    CK_ULONG count = 0, i;
    int listed = 0;
    step("C_GetSlotList (count)", p11->C_GetSlotList(1, NULL, &count), CKR_OK);
    /* Without this guard a count of 0 would wrap to 0xFFFFFFFF. With one slot, room is 0, and the
       non-null list still makes it a request for entries, not for the count. */
    if (count > 0) {
        CK_ULONG room = count - 1;
        step("C_GetSlotList (short list)", p11->C_GetSlotList(1, slots, &room), CKR_BUFFER_TOO_SMALL);
    }
    /* The count passed in is the room in slots, so it must not exceed the array's 60 entries. */
    if (count > 60) count = 60;
    step("C_GetSlotList", p11->C_GetSlotList(1, slots, &count), CKR_OK);
    for (i = 0; i < count; ++i) listed |= slots[i] == slot;
    printf("  %u slot(s); slot %u %s\n", (unsigned)count, (unsigned)slot, listed ? "listed" : "NOT listed");
    if (!listed) ++failures;

    CK_TOKEN_INFO token;
    step("C_GetTokenInfo", p11->C_GetTokenInfo(slot, &token), CKR_OK);
    /* The precision bounds the read, since these fields are blank-padded and not terminated. */
    printf("  token: %.32s, serial %.16s\n", (const char*)token.label, (const char*)token.serialNumber);

    CK_SESSION_HANDLE session = 0;
    /* PKCS#11 requires the serial flag on each session; the read-write flag is needed to create
       and destroy a token object. */
    step("C_OpenSession", p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session),
         CKR_OK);
    step("C_Login", p11->C_Login(session, CKU_USER, (CK_BYTE*)pin, (CK_ULONG)strlen(pin)), CKR_OK);
    CK_BYTE random[20];
    step("C_GenerateRandom (20 bytes)", p11->C_GenerateRandom(session, random, sizeof random), CKR_OK);

    CK_ULONG dataClass = CKO_DATA;
    CK_BYTE onToken = 1;
    char label[] = "client sample";
    char value[] = "stored by a client of the library";
    /* CKA_TOKEN makes the object outlive the session, so it has to be destroyed at the end. The
       lengths leave out the terminating zero: 13 bytes of label, 33 of value. */
    CK_ATTRIBUTE data[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &onToken, 1},
        {CKA_LABEL, label, (CK_ULONG)strlen(label)},
        {CKA_VALUE, value, (CK_ULONG)strlen(value)},
    };
    CK_OBJECT_HANDLE object = 0, found[4];
    step("C_CreateObject (token data)", p11->C_CreateObject(session, data, 4, &object), CKR_OK);

    CK_ULONG n = 0;
    /* data + 2 is the label entry alone. The search stays active in the session until
       C_FindObjectsFinal. */
    step("C_FindObjectsInit (by label)", p11->C_FindObjectsInit(session, data + 2, 1), CKR_OK);
    step("C_FindObjects", p11->C_FindObjects(session, found, 4, &n), CKR_OK);
    step("C_FindObjectsFinal", p11->C_FindObjectsFinal(session), CKR_OK);
    printf("  found %u object(s)\n", (unsigned)n);
    /* Room for four handles lets duplicates show: an object with this label left by an interrupted
       run makes n 2 and counts as a failure. */
    if (n != 1 || found[0] != object) ++failures;

    char back[64];
    /* A null pValue asks only for the length. */
    CK_ATTRIBUTE read = {CKA_VALUE, NULL, 0};
    step("C_GetAttributeValue (length)", p11->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
    read.pValue = back;
    read.ulValueLen = 4;
    step("C_GetAttributeValue (short)", p11->C_GetAttributeValue(session, object, &read, 1), CKR_BUFFER_TOO_SMALL);
    /* The length is both input and output, so the failed call may have changed it; it must state
       the room in back again. */
    read.ulValueLen = sizeof back;
    step("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
    /* The length is compared first, so memcmp runs only over the 33 bytes both buffers hold. */
    if (read.ulValueLen != strlen(value) || memcmp(back, value, read.ulValueLen) != 0) ++failures;

    step("C_DestroyObject", p11->C_DestroyObject(session, object), CKR_OK);
    step("C_Logout", p11->C_Logout(session), CKR_OK);
    step("C_CloseSession", p11->C_CloseSession(session), CKR_OK);
    step("C_Finalize", p11->C_Finalize(NULL), CKR_OK);
    printf("%s\n", failures ? "FAILED" : "all steps as expected");
    return failures ? 1 : 0;
}
