// Formatting the store (low-level and PKCS#11 initialisation), the token information, the header setters
// and the token's key files.
#include <cstring>
#include <functional>

#include "qv_settings.h"
#include "share/source/utils.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/tokenbase.h"

using namespace qvstore;

namespace {

constexpr size_t kVersionRecordLen = 32;
constexpr size_t kVersionFirmwareByte = 12;
// BuildP11TokenInfo adds these to whatever the header holds, unless it reports the store as
// unusable.
constexpr uint32_t kFixedInfoFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
constexpr uint32_t kPinChangeFlags = CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED;
// Lies above the tag (bits 0 to 7) and the key index (bits 8 to 15) of an m_keyFiles entry, so
// marking a file leaves both readable.
constexpr uint64_t kKeyFileInUse = uint64_t(1) << 31;
// The kind values equal the high nibble of a key file's tag: 0x21 is an RSA file, 0x11 an SM2
// file.
constexpr uint8_t kKeyKindSm2 = 1;
constexpr uint8_t kKeyKindRsa = 2;
// Tags from 0x30 up name files that the store does not hand out.
constexpr uint8_t kFirstForeignTag = 0x30;
// Exclusive: the highest SM2 index handed out is 30.
constexpr uint8_t kSm2IndexLimit = 31;
// Room for 48 pairs of index and tag.
constexpr size_t kKeyListAnswer = 96;

// The field blank-padded with the text's bytes, at most the field's length, no terminator.
void PadField(uint8_t* field, size_t width, const char* text) {
    // Blanks first, then the text over them: "abc" in a field of 32 gives three letters and 29
    // blanks. A null text leaves the field blank, and a longer one is cut.
    std::memset(field, ' ', width);
    if (text) std::memcpy(field, text, strnlen(text, width));
}

const char* Text(const CK_UTF8CHAR* p) { return reinterpret_cast<const char*>(p); }

// Kind of key file that a key type needs: 2 RSA, 1 SM2, 0 none.
uint8_t KindOfKeyType(uint32_t keyType) {
    if (keyType == CKK_RSA) return kKeyKindRsa;
    if (keyType == CKK_SM2) return kKeyKindSm2;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Initialisation

CK_RV CBuddyStore::BuildDefaultHeader(const AUX_INIT_TOKEN_LOWLEVL_PKI* record, uint8_t* header114) {
    // Fills the header from the caller's record, the settings and, where there is one, the token.
    // Apart from null arguments the header is delivered whatever the return code, so a caller can
    // use it even when the version or serial number could not be read.
    if (!record || !header114) return CKR_ARGUMENTS_BAD;
    TokenInfoHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "QVFS", 4);
    h.versionHigh = uint8_t(qv::settings::kFormatVersion >> 8);
    h.versionLow = uint8_t(qv::settings::kFormatVersion);
    std::memcpy(h.deviceCode, qv::settings::kDeviceCode, 4);
    PadField(h.label, sizeof h.label, Text(record->pLabel));
    PadField(h.model, sizeof h.model, nullptr);
    // The field is already blank, so a shorter name from the settings stays blank-padded.
    if (m_pToken)
        m_pToken->GetModelName(h.model);
    else
        std::memcpy(h.model, qv::settings::kModel, strnlen(qv::settings::kModel, sizeof h.model));
    TokenInfoHeader::Set32(h.maxPinLen, qv::settings::kUserPinMaxLen);
    TokenInfoHeader::Set32(h.minPinLen, qv::settings::kUserPinMinLen);
    TokenInfoHeader::Set32(h.publicAreaSize, record->ulPublicAreaSize);
    TokenInfoHeader::Set32(h.privateAreaSize, record->ulPrivateAreaSize);
    h.publicEntries = uint8_t(kPublicDirEntries);
    h.privateEntries = uint8_t(kPrivateDirEntries);
    // Despite the field names, these two bytes carry the key counts of the caller's record.
    h.retryByte1 = record->bRSAKeyPairCount;
    h.retryByte2 = record->bSM2KeyCount;
    TokenInfoHeader::Set32(h.idleTimeout, record->ulIdleTimeOut);
    h.hardwareVersion[0] = 1;
    h.firmwareVersion[0] = 1;

    // Without a token this is the result, and the firmware version stays at the 1.0 set above.
    CK_RV rv = CKR_TOKEN_NOT_PRESENT;
    if (m_pToken) {
        uint8_t version[kVersionRecordLen] = {0};
        rv = m_pToken->GetVersionInfo(version);
        if (rv == CKR_OK) {
            // One byte holds both parts of the version: 0x23 becomes major 2, minor 3.
            h.firmwareVersion[0] = version[kVersionFirmwareByte] >> 4;
            h.firmwareVersion[1] = version[kVersionFirmwareByte] & 0x0F;
            uint8_t serial[8] = {0};
            rv = m_pToken->GetSerialNumber(serial);
            // Eight serial bytes make 16 hex digits, and the last place is for the terminator.
            char digits[17];
            uint32_t capacity = sizeof digits;
            if (rv == CKR_OK && HexEncode(serial, sizeof serial, digits, &capacity))
                std::memcpy(h.serialNumber, digits, sizeof h.serialNumber);
        }
    }
    std::memcpy(header114, &h, kHeaderSize);
    return rv;
}

// Formats the token and then rebuilds the shared copies to match. The device code is checked
// before the token is written, so a mismatch leaves its files alone; from the token's own
// InitToken onwards a failure no longer means that the old content is still there.
CK_RV CBuddyStore::InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) {
    _ForgetParsedView();
    if (!record) return CKR_ARGUMENTS_BAD;
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    const AUX_INIT_TOKEN_LOWLEVL_PKI init = *record;

    uint8_t code[4] = {0};
    CK_RV rv = m_pToken->GetDeviceCode(code);
    if (rv != CKR_OK) return rv;
    std::memcpy(m_header.deviceCode, code, 4);
    const uint8_t* mine = qv::settings::kDeviceCode;
    bool same;
    // The mode selects which bytes of the token's code must equal the configured one. Bytes are
    // counted from 1 in the mode names, so bytes 3 and 4 are code[2] and code[3]; an unknown mode
    // falls into the strictest test, all four bytes.
    switch (init.bDeviceCodeMode) {
    case AUX_DEVCODE_CHECK_NONE:
        same = true;
        break;
    case AUX_DEVCODE_CHECK_BYTE_2:
        same = code[1] == mine[1];
        break;
    case AUX_DEVCODE_CHECK_BYTES_34:
        same = code[2] == mine[2] && code[3] == mine[3];
        break;
    default:
        same = std::memcmp(code, mine, 4) == 0;
        break;
    }
    if (!same) return CKR_ARGUMENTS_BAD;

    uint8_t header[kHeaderSize];
    BuildDefaultHeader(&init, header);
    // The header passes through m_header to receive its flags, so the token and this process start
    // from the same bytes.
    std::memcpy(&m_header, header, kHeaderSize);
    TokenInfoHeader::Set32(m_header.tokenFlags, kLowLevelInitFlags);
    std::memcpy(header, &m_header, kHeaderSize);
    rv = m_pToken->InitToken(&init, header);
    if (rv != CKR_OK) return rv;

    // Fresh copies of the three files, held from their creation to the end.
    StoreCacheLocker holds[3];
    // Indexed by area number, in the order information, public, private.
    const uint32_t sizes[3] = {kInfoFileSize, TokenInfoHeader::Get32(m_header.publicAreaSize),
                               TokenInfoHeader::Get32(m_header.privateAreaSize)};
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) {
        StoreCacheSegment& copy = m_copies[area];
        const bool ownerOnly = area == kPrivateArea;
        // A copy made for the files as they were before may be too small for the new areas: it goes, and
        // its other users find it removed and open the new one.
        if (copy.IsOpen() && copy.GetSize() < sizes[area]) copy.Destroy();
        // Create can yield a copy smaller than asked for; that one is destroyed and creation is
        // tried once more.
        if (!copy.IsOpen() && copy.Create(GetCopyName(area), sizes[area], ownerOnly) == 0 &&
            copy.GetSize() < sizes[area]) {
            copy.Destroy();
            copy.Create(GetCopyName(area), sizes[area], ownerOnly);
        }
        // Only the private area may go on with a copy of this process's own. The information and
        // public copies have to be shared, so their failure ends the call, although the token is
        // already formatted.
        if (!copy.IsOpen()) {
            copy.Forget();
            copy.Close();
            if (!ownerOnly || sizes[area] == 0) return CKR_HOST_MEMORY;
            copy.UseOwnCopy(sizes[area]);
        }
        // Each lock lasts until the function returns, so no other process that takes it sees a
        // half-built set of copies.
        if (holds[area].Lock(&copy) != 0) return CKR_CANT_LOCK;
        if (copy.GetData()) std::memset(copy.GetData(), 0, copy.GetSize());
        if (area == kInfoArea && copy.GetSize() >= kHeaderSize) std::memcpy(copy.GetData(), &m_header, kHeaderSize);
        // The copy's counter and the value recorded for it go back together; a count left from the
        // old files would say nothing about the new ones.
        copy.ResetCounter();
        m_recorded[area] = 0;
    }
    m_area2Base = 0;
    // Drops the blocks and pending changes of the old store, and logs the slot out, before
    // anything is loaded from the new one.
    ResetStoreCache();

    char appName[16] = {0};
    const char* name = init.pAppName ? Text(init.pAppName) : qv::settings::kDefaultAppName;
    // At most 16 bytes, zero-padded; a name that fills the array has no terminator, which is why
    // the length is passed along.
    std::memcpy(appName, name, strnlen(name, sizeof appName));
    m_pToken->SelectApplication(reinterpret_cast<const uint8_t*>(appName), sizeof appName);
    // The format has succeeded by now, so the results of the two loads do not change the answer.
    // Both take locks that this function still holds, so a lock must be able to nest within the
    // process.
    LoadPublic(false);
    LoadPrivate();
    return CKR_OK;
}

// Empties the process's view without touching the token or the shared copies. Changes not yet
// written back are lost; m_header and the area sizes stay as they are.
void CBuddyStore::ResetStoreCache() {
    _ForgetParsedView();
    for (auto& st : m_areas) st.Clear();
    m_headerDirty = 0;
    for (uint32_t& c : m_changeCounter) c = 0;
    if (m_pSlot) m_pSlot->Logout();
}

// Empties an already formatted store and gives it a new label. Only the information file is
// written: with its directories zeroed no entry names a block any more, so the object files need
// no erasing on the token.
CK_RV CBuddyStore::PKIInitToken(CK_CHAR_PTR soPin, CK_ULONG pinLen, const CK_CHAR* label) {
    _ForgetParsedView();
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    uint8_t label32[32];
    PadField(label32, sizeof label32, Text(label));
    // The PIN comes before every change, so a wrong one leaves store and copies as they were.
    CK_RV rv = m_pToken->VerifyPin(1, 0, soPin, pinLen);
    if (rv != CKR_OK) return rv;
    rv = _PrepareWrite(kInfoArea);
    if (rv != CKR_OK) return rv;

    StoreCacheSegment& info = m_copies[kInfoArea];
    StoreCacheLocker hold;
    if (hold.Lock(&info) != 0) return CKR_CANT_LOCK;
    const uint16_t fileId = m_pToken->GetAreaFileId(kInfoArea);
    uint32_t fileSize = 0;
    rv = m_pToken->SelectFile(fileId, &fileSize);
    if (rv != CKR_OK) return rv;
    if (!info.GetData() || info.GetSize() < kInfoFileSize) return CKR_HOST_MEMORY;

    // Taken after _PrepareWrite, so a failed write goes back to the current header and not to an
    // outdated one.
    const TokenInfoHeader before = m_header;
    TokenInfoHeader::Set32(m_header.tokenFlags, kPkiInitFlags);
    std::memcpy(m_header.label, label32, sizeof label32);
    // Everything behind the header stays zero, and that includes both directories.
    uint8_t image[kInfoFileSize] = {0};
    std::memcpy(image, &m_header, kHeaderSize);
    // Has to precede the change to the copy: if the write then fails, the copy is already marked
    // and will not be taken for the token's content.
    _BeginChange(kInfoArea);
    std::memcpy(info.GetData(), image, sizeof image);
    rv = m_pToken->cmdWriteBinary(fileId, 0, image, sizeof image);
    if (rv != CKR_OK) {
        m_header = before;
        _DropPending();
        return rv;
    }
    // Only after the token accepted the image; the new count tells other processes that their view
    // is out of date.
    info.IncrementCounter();
    for (uint8_t area : {kPublicArea, kPrivateArea}) {
        StoreCacheLocker areaHold;
        // An area that cannot be locked is passed over; the directories written above no longer
        // name anything in it.
        if (areaHold.Lock(&m_copies[area]) != 0) continue;
        if (m_copies[area].GetData()) std::memset(m_copies[area].GetData(), 0, m_copies[area].GetSize());
        m_copies[area].IncrementCounter();
    }
    // The process's own view follows the new image at once; the counters stay unrecorded, so the next load
    // reads the token again like every other process does.
    ParseDirectories();
    _Area(kPublicArea).blocks.clear();
    _Area(kPrivateArea).blocks.clear();
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Token information

void CBuddyStore::BuildP11TokenInfo(CK_BBOOL withPinInfo) {
    // Rebuilds the whole structure from m_header and the parsed areas. With withPinInfo it also
    // asks the token for its PIN state; callers that only follow a header change pass CK_FALSE and
    // save that exchange.
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    const uint32_t headerFlags = TokenInfoHeader::Get32(m_header.tokenFlags);
    uint32_t flags = 0;
    if (withPinInfo && m_pToken) {
        AUX_PIN_INFO pinInfo;
        std::memset(&pinInfo, 0, sizeof pinInfo);
        // If the token does not answer, the flags come from the header and the fixed set alone.
        if (m_pToken->GetPinInfo(&pinInfo) == CKR_OK) flags = pinInfo.ulPinFlags;
        flags |= headerFlags & kPinChangeFlags;
    }
    flags |= headerFlags | kFixedInfoFlags;
    const uint32_t publicSize = TokenInfoHeader::Get32(m_header.publicAreaSize);
    const uint32_t privateSize = TokenInfoHeader::Get32(m_header.privateAreaSize);
    // Zero flags are the sign for an unusable store, which GetTokenInfo turns into an error. It is
    // unambiguous because the fixed flags make every other result nonzero.
    if (publicSize == 0 || privateSize == 0 || !m_headerValid) flags = 0;

    std::memcpy(m_tokenInfo.label, m_header.label, sizeof m_tokenInfo.label);
    PadCopyString(m_tokenInfo.manufacturerID, qv::settings::kManufacturer, sizeof m_tokenInfo.manufacturerID);
    std::memcpy(m_tokenInfo.model, m_header.model, sizeof m_tokenInfo.model);
    std::memcpy(m_tokenInfo.serialNumber, m_header.serialNumber, sizeof m_tokenInfo.serialNumber);
    m_tokenInfo.flags = flags;
    m_tokenInfo.ulMaxPinLen = TokenInfoHeader::Get32(m_header.maxPinLen);
    m_tokenInfo.ulMinPinLen = TokenInfoHeader::Get32(m_header.minPinLen);
    m_tokenInfo.ulTotalPublicMemory = publicSize;
    m_tokenInfo.ulTotalPrivateMemory = privateSize;
    // The free bytes are a sum over all gaps: in an area of 4096 bytes, blocks at 0 to 300 and 500
    // to 600 leave 3696. An object of that size need not fit in one piece.
    m_tokenInfo.ulFreePublicMemory = _Area(kPublicArea).freeBytes;
    m_tokenInfo.ulFreePrivateMemory = _Area(kPrivateArea).freeBytes;
    m_tokenInfo.hardwareVersion.major = m_header.hardwareVersion[0];
    m_tokenInfo.hardwareVersion.minor = m_header.hardwareVersion[1];
    m_tokenInfo.firmwareVersion.major = m_header.firmwareVersion[0];
    m_tokenInfo.firmwareVersion.minor = m_header.firmwareVersion[1];
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    BuildP11TokenInfo(CK_TRUE);
    if (m_tokenInfo.flags == 0) return CKR_TOKEN_NOT_RECOGNIZED;
    // Comes after the test for zero, since this flag would otherwise make an unrecognised store
    // look valid.
    if (m_pToken && m_pToken->IsFingerEnrolled()) m_tokenInfo.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    std::memcpy(info, &m_tokenInfo, sizeof m_tokenInfo);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Header setters

// A header field as the caller sets it goes to the copy and to the token, on the header as the copies now
// hold it. A failed write-back leaves this process with the header it had; the copy, marked changed, is read
// from the token again by everybody.
CK_RV CBuddyStore::_ChangeHeader(const std::function<void(TokenInfoHeader&)>& change) {
    // The setters below pass in only the edit of their field; locking, refreshing, writing back
    // and undoing happen here, so a new setter should come through here too.
    _ForgetParsedView();
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    StoreCacheSegment& info = m_copies[kInfoArea];
    StoreCacheLocker hold;
    // Held from before the refresh until after the write-back, so that another process's header
    // change cannot fall in between and be overwritten.
    if (hold.Lock(&info) != 0) return CKR_CANT_LOCK;
    CK_RV rv = _PrepareWrite(kInfoArea);
    if (rv != CKR_OK) return rv;
    if (!info.GetData() || info.GetSize() < kHeaderSize) return CKR_HOST_MEMORY;
    // The order matters: _PrepareWrite may replace m_header, so both the saved copy and the edit
    // must follow it.
    const TokenInfoHeader before = m_header;
    change(m_header);
    _BeginChange(kInfoArea);
    std::memcpy(info.GetData(), &m_header, kHeaderSize);
    // Marks the header as waiting to be written, for the Flush that follows.
    m_headerDirty = 1;
    rv = Flush();
    if (rv != CKR_OK) m_header = before;
    // Runs after failure too, so that m_tokenInfo matches whichever header was kept.
    BuildP11TokenInfo(CK_FALSE);
    return rv;
}

CK_RV CBuddyStore::SetLabel(const char* label) {
    CK_RV rv = _ChangeHeader([label](TokenInfoHeader& h) { PadField(h.label, sizeof h.label, label); });
    // Announced only once the write-back has succeeded; declaring the message object is all that
    // is done with it here.
    if (rv == CKR_OK && m_pSlot) SlotEventMessage changed(m_pSlot->GetSlotID(), kEvLabelChanged, 0);
    return rv;
}

// Replaces the whole flag word rather than adding to it, so the caller must include the flags that
// are to stay.
CK_RV CBuddyStore::SetTokenFlags(CK_ULONG flags) {
    return _ChangeHeader([flags](TokenInfoHeader& h) { TokenInfoHeader::Set32(h.tokenFlags, flags); });
}

CK_RV CBuddyStore::SetTimeOut(CK_ULONG milliseconds) {
    return _ChangeHeader([milliseconds](TokenInfoHeader& h) { TokenInfoHeader::Set32(h.idleTimeout, milliseconds); });
}

// Answers from the header this process last brought in, without asking the token or the shared
// copy.
CK_RV CBuddyStore::GetTimeOut(CK_ULONG* milliseconds) {
    if (!milliseconds) return CKR_ARGUMENTS_BAD;
    *milliseconds = TokenInfoHeader::Get32(m_header.idleTimeout);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Key files

// The token lists its key files as {key index, tag} pairs; the high nibble of a tag is the kind of file.
CK_RV CBuddyStore::GetKeyPairCount() {
    // Despite its name it returns a status and fills m_keyFiles. Rebuilding the table also drops
    // the in-use marks; forgetting the parsed view makes the next refresh parse the keys again,
    // and that sets the marks anew through GetKeyObjID.
    _ForgetParsedView();
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    // Cleared before the command, so a failed one leaves an empty table and no free index is
    // found.
    for (uint64_t& entry : m_keyFiles) entry = 0;
    const uint8_t command[4] = {0x80, 0xD8, 0x00, 0x00};
    uint8_t answer[kKeyListAnswer] = {0};
    uint32_t answerLen = sizeof answer;
    CK_RV rv = m_pToken->SendRawAPDU(command, sizeof command, answer, &answerLen, 0, nullptr, 0);
    if (rv != CKR_OK) return rv;
    // The length comes from outside, so the loop is kept within the buffer.
    if (answerLen > sizeof answer) answerLen = sizeof answer;
    size_t filled = 0;
    // Needs a complete pair each time, so an odd last byte is ignored.
    for (uint32_t i = 0; i + 1 < answerLen && filled < kKeyFileEntries; i += 2) {
        const uint8_t index = answer[i];
        const uint8_t tag = answer[i + 1];
        // Index 5 with tag 0x21 is stored as 0x0521. Skipped tags use up no entry, so the filled
        // entries stay contiguous.
        if (tag < kFirstForeignTag) m_keyFiles[filled++] = uint64_t(index) << 8 | tag;
    }
    return CKR_OK;
}

// True when a key of the store or of the slot names the key file: a record of either area or a cached token
// object. A pair's two keys name the same file, so one of them going does not free it.
bool CBuddyStore::_KeyIndexNamed(uint8_t index, uint8_t kind) const {
    // Looks through the stored records first, because they include keys for which the slot has no
    // object, such as those another process wrote.
    for (const auto& st : m_areas) {
        for (const auto& entry : st.blocks) {
            const CK_BYTE* block = entry.second.data();
            const CK_ULONG length = CK_ULONG(entry.second.size());
            uint32_t objClass = 0, keyType = 0;
            CK_ATTRIBUTE keyIndex;
            // A record without a class, key type or key index cannot name a file. The length test
            // protects the read of the first byte below.
            if (!obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_CLASS, &objClass) ||
                (objClass != CKO_PUBLIC_KEY && objClass != CKO_PRIVATE_KEY) ||
                !obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_KEY_TYPE, &keyType) ||
                !obj_GetAttr(block, length, CKA_KEY_INDEX, &keyIndex) || keyIndex.ulValueLen == 0)
                continue;
            // The kind must match as well, since an RSA and an SM2 file may carry the same index.
            if (*static_cast<const CK_BYTE*>(keyIndex.pValue) == index && KindOfKeyType(keyType) == kind) return true;
        }
    }
    if (!m_pSlot) return false;
    for (const auto& entry : m_pSlot->GetObjMap()) {
        const CP11ObjBase* obj = entry.second;
        const CP11ObjAttr* objClass = obj->GetAttr(CKA_CLASS);
        const CP11ObjAttr* keyType = obj->GetAttr(CKA_KEY_TYPE);
        const CP11ObjAttr* keyIndex = obj->GetAttr(CKA_KEY_INDEX);
        // Session objects are passed over, as are objects that lack one of the three attributes.
        if (!obj->IsOnToken() || !objClass || !keyType || !keyIndex || keyIndex->Length() == 0) continue;
        if (objClass->GetULong() != CKO_PUBLIC_KEY && objClass->GetULong() != CKO_PRIVATE_KEY) continue;
        if (keyIndex->GetByte() == index && KindOfKeyType(keyType->GetULong()) == kind) return true;
    }
    return false;
}

// Returns the first usable index, or 0 for none. It reserves nothing: until GetKeyObjID marks the
// file or a key names it, a second call gives the same index.
uint8_t CBuddyStore::_FreeKeyIndex(uint8_t kind, uint8_t limit) {
    // The records as they now stand; a private area this process may not read counts as last loaded.
    if (m_pToken) _PrepareWrite(kPrivateArea);
    for (uint64_t entry : m_keyFiles) {
        const uint8_t tag = uint8_t(entry);
        const uint8_t index = uint8_t(entry >> 8);
        // Entry 0x0521 has tag 0x21, kind 2 and index 5, so it suits an RSA request. Index 0 is
        // left out because it is the answer for "none", and limit itself is excluded.
        if (entry == 0 || (tag >> 4) != kind || index == 0 || index >= limit || (entry & kKeyFileInUse)) continue;
        // The mark alone is not enough: a file can be unmarked while the other key of its pair
        // still names it.
        if (!_KeyIndexNamed(index, kind)) return index;
    }
    return 0;
}

// With the exclusive limit the range is 1 to 254.
uint8_t CBuddyStore::GetFreeRSAKeyIndex() { return _FreeKeyIndex(kKeyKindRsa, 0xFF); }

uint8_t CBuddyStore::GetFreeSM2KeyIndex(uint8_t /*usage*/) { return _FreeKeyIndex(kKeyKindSm2, kSm2IndexLimit); }

// Compares the full tag, not just its kind, and gives the first match whether or not the file is
// in use.
uint8_t CBuddyStore::GetKeyIndexByTag(uint8_t tag) {
    for (uint64_t entry : m_keyFiles)
        if (entry != 0 && uint8_t(entry) == tag) return uint8_t(entry >> 8);
    return 0;
}

// Marks the key file of the key used or free; only a file of the key's own kind matches.
int CBuddyStore::GetKeyObjID(CP11ObjBase* key, bool used) {
    // Returns the key's index when its file is in the table, and 0 when the key names no file or
    // has another type; in that case nothing is marked.
    if (!key) return 0;
    const CP11ObjAttr* keyIndex = key->GetAttr(CKA_KEY_INDEX);
    const CP11ObjAttr* keyType = key->GetAttr(CKA_KEY_TYPE);
    if (!keyIndex || keyIndex->Length() == 0 || !keyType) return 0;
    const uint8_t index = keyIndex->GetByte();
    const uint8_t kind = KindOfKeyType(keyType->GetULong());
    if (kind == 0) return 0;
    for (uint64_t& entry : m_keyFiles) {
        if (entry == 0 || uint8_t(entry >> 8) != index || (uint8_t(entry) >> 4) != kind) continue;
        // Marking turns 0x0521 into 0x80000521 and freeing turns it back. Freeing one key of a
        // pair does not release the file while the other still names it, because _FreeKeyIndex
        // checks that separately.
        if (used)
            entry |= kKeyFileInUse;
        else
            entry &= ~kKeyFileInUse;
        return index;
    }
    return 0;
}
