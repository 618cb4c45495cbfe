// Session-key labels as SKF reads them from any secret key, SKF's own or a PKCS#11 caller's, and the value
// that may leave wrapped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "object/obj_keybase.h"
#include "pkcs11.h"
#include "skf/skf_symkey.h"

namespace {

TEST(SkfSymKey, LabelCarriesTheAlgorithmId) {
    uint8_t label[SessionKeyLabel::kSize];
    std::memset(label, 0xAA, sizeof label);
    SessionKeyLabel::Make(0x402, label);
    std::vector<uint8_t> expected(40, 0);
    expected[0] = 0x02;
    expected[1] = 0x04;
    EXPECT_EQ(expected, std::vector<uint8_t>(label, label + sizeof label));

    // A caller's label of any length: shorter ones read as if completed with zeros, longer ones by their
    // first four bytes, none as 0.
    struct ReadCase {
        const char* name;
        std::vector<uint8_t> label;
        bool set;
        ULONG algId;
    };
    std::vector<uint8_t> longLabel(60, 0x7E);
    longLabel[0] = 0x01, longLabel[1] = 0x20, longLabel[2] = 0, longLabel[3] = 0;
    const ReadCase cases[] = {
        {"SKF's own", expected, true, 0x402},
        {"two bytes", {0x01, 0x04}, true, 0x401},
        {"sixty bytes", longLabel, true, 0x2001},
        {"empty", {}, true, 0},
        {"none", {}, false, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CGenericSKObj key(1);
        ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
        if (c.set) {
            ASSERT_EQ(CKR_OK, key.SetAttr(CKA_LABEL, c.label.data(), CK_ULONG(c.label.size())));
        }
        EXPECT_EQ(c.algId, SessionKeyLabel::Read(&key));
    }
    EXPECT_EQ(0u, SessionKeyLabel::Read(nullptr));
}

TEST(SkfSymKey, ExportableValueUpTo32Bytes) {
    struct ValueCase {
        const char* name;
        size_t length;  // 0: no value
        ULONG sar;
    };
    const ValueCase cases[] = {
        {"32 bytes", 32, SAR_OK},
        {"33 bytes", 33, SAR_NOTEXPORTERR},
        {"no value", 0, SAR_NOTEXPORTERR},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        CGenericSKObj key(1);
        ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
        std::vector<uint8_t> value(c.length, 0x5C);
        if (c.length) {
            ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
        }
        uint8_t out[kSkfMaxSessionKey];
        CK_ULONG outLen = 99;
        EXPECT_EQ(c.sar, SkfExportableKeyValue(key, out, &outLen));
        EXPECT_EQ(c.sar == SAR_OK ? c.length : 0u, outLen);
        if (c.sar == SAR_OK) {
            EXPECT_EQ(value, std::vector<uint8_t>(out, out + outLen));
        }
    }
}

}  // namespace
