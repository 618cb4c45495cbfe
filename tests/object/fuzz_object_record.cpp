// Feeds arbitrary bytes to the record readers and loaders as a token or a shared segment could. The first
// byte picks the object class and the record area; the rest is the record. A record that loads must write
// back to a record that, once loaded and written again, keeps its bytes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "object/obj.h"
#include "template_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int cls = data[0] % kObjClassCount;
    const bool fromPublic = (data[0] & 0x80) != 0;
    const size_t len = size - 1;
    // An exact-size copy, so that any read past the record's end is caught.
    std::unique_ptr<CK_BYTE[]> record(new CK_BYTE[len ? len : 1]);
    if (len) std::memcpy(record.get(), data + 1, len);

    CK_ULONG id;
    (void)obj_GetObjId(record.get(), CK_ULONG(len), &id);
    CK_ATTRIBUTE found;
    for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE, CKA_KEY_INDEX}) {
        if (obj_GetAttr(record.get(), CK_ULONG(len), t, &found) && found.ulValueLen) {
            volatile CK_BYTE last = static_cast<CK_BYTE*>(found.pValue)[found.ulValueLen - 1];
            (void)last;
        }
        uint32_t number;
        (void)obj_GetAttrValue<unsigned char, uint32_t>(record.get(), CK_ULONG(len), t, &number);
    }

    TemplateObject obj(objClassAt(cls));
    if (obj.FillDefaultTemplate() != CKR_OK) abort();
    if (len > 2) (void)obj.TlvToAttr(record.get() + 2, CK_ULONG(len - 2));
    if (obj.LoadUpdateObject(fromPublic, record.get(), CK_ULONG(len)) != CKR_OK) return 0;
    if (!obj.IsOnToken() || obj.IsPrivate() == fromPublic) abort();

    // A record written back and loaded again must write the same bytes. The first write-back may differ
    // from the input: an attribute that the record emptied is not stored and comes back with its default.
    CK_BYTE* block;
    CK_ULONG blockLen;
    if (!obj.GetObjBlock(&block, &blockLen, 0)) return 0;
    std::vector<CK_BYTE> written(block, block + blockLen);
    for (int round = 0; round < 2; ++round) {
        TemplateObject again(objClassAt(cls));
        if (again.FillDefaultTemplate() != CKR_OK) abort();
        if (again.LoadUpdateObject(fromPublic, written.data(), CK_ULONG(written.size())) != CKR_OK) abort();
        if (!again.GetObjBlock(&block, &blockLen, 0)) abort();
        std::vector<CK_BYTE> rewritten(block, block + blockLen);
        if (round == 1 && rewritten != written) abort();
        written.swap(rewritten);
    }
    return 0;
}
