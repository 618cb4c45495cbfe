// Object record and template costs (ours only, no reference):
//   object record build    GetObjBlock of a typical token key object
//   object record parse    a new object from its defaults and a record, as the store loads one
//   object record refresh  LoadUpdateObject into an existing object, as after another process's write-back
//   template match         one search template against N objects of mixed classes

#include <memory>
#include <string>
#include <vector>

#include "object/obj.h"
#include "qv_bench.h"

namespace {

class BenchObject : public CP11ObjBase {
public:
    explicit BenchObject(ObjClassId cls) : CP11ObjBase(1), m_cls(cls) {}
    CK_RV FillDefaultTemplate() override {
        ObjTemplate t = obj_DefaultTemplate(m_cls);
        return InsertAttrs(t.rows, t.count);
    }

private:
    ObjClassId m_cls;
};

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// A 2048-bit RSA public key on the token, in a container, with a label and an id: 11 stored attributes.
std::unique_ptr<BenchObject> typicalKey(CK_ULONG id, int variant = 0) {
    static const std::vector<CK_BYTE> modulus(256, 0xC3);
    static const CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    static const CK_ULONG bits = 2048;
    static const CK_BBOOL yes = CK_TRUE;
    auto obj = std::make_unique<BenchObject>(ObjClassId::RSAPubKey);
    obj->FillDefaultTemplate();
    std::string label = "signing key " + std::to_string(variant);
    std::string keyId = "0123456789abcdef" + std::to_string(variant % 97);
    static const char ctn[] = "3F2A8C9D0E1B4A5F6C7D8E9FA0B1C2D3E4F5A6B7<~2<~R";
    const CK_ATTRIBUTE t[] = {
        attr(CKA_TOKEN, &yes, 1),
        attr(CKA_LABEL, label.data(), CK_ULONG(label.size())),
        attr(CKA_ID, keyId.data(), CK_ULONG(keyId.size())),
        attr(CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size())),
        attr(CKA_MODULUS_BITS, &bits, 4),
        attr(CKA_PUBLIC_EXPONENT, exponent, 3),
        attr(CKA_CONTAINER_NAME, ctn, CK_ULONG(sizeof ctn - 1)),
    };
    obj->ModifyObject(t, CK_ULONG(sizeof t / sizeof t[0]));
    obj->SetObjId(id);
    return obj;
}

std::vector<CK_BYTE> recordOf(BenchObject& obj) {
    CK_BYTE* block = nullptr;
    CK_ULONG len = 0;
    obj.GetObjBlock(&block, &len, 0);
    return std::vector<CK_BYTE>(block, block + len);
}

// A slot's objects: keys, certificates and data objects; the search asks for one RSA public key by id, so
// most objects fail on their class and one in 97 reaches the id comparison.
struct SearchFixture {
    std::vector<std::unique_ptr<BenchObject>> objects;
    CP11ObjBase search{0};
    explicit SearchFixture(int count) {
        const ObjClassId others[] = {ObjClassId::Cert, ObjClassId::Data, ObjClassId::SM2PrvKey, ObjClassId::AESKey};
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                objects.push_back(typicalKey(CK_ULONG(1 + i % 0xFFF0), i));
            } else {
                auto o = std::make_unique<BenchObject>(others[(i / 2) % 4]);
                o->FillDefaultTemplate();
                objects.push_back(std::move(o));
            }
        }
        static const CK_ULONG cls = CKO_PUBLIC_KEY, keyType = CKK_RSA;
        static const std::string wantedId = "0123456789abcdef5";
        const CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, 4), attr(CKA_KEY_TYPE, &keyType, 4),
                                  attr(CKA_ID, wantedId.data(), CK_ULONG(wantedId.size()))};
        search.InsertAttrs(t, 3);
    }
};

void ObjectRows(qvbench::Table& table) {
    std::shared_ptr<BenchObject> key(typicalKey(0x21).release());
    auto record = std::make_shared<std::vector<CK_BYTE>>(recordOf(*key));
    std::string size = std::to_string(record->size()) + " B";
    table.Add({"object record build", size,
               [key] {
                   CK_BYTE* block = nullptr;
                   CK_ULONG len = 0;
                   bool ok = key->GetObjBlock(&block, &len, 0);
                   benchmark::DoNotOptimize(block);
                   return ok;
               },
               {}, 0});
    table.Add({"object record parse", size,
               [record] {
                   BenchObject obj(ObjClassId::RSAPubKey);
                   obj.FillDefaultTemplate();
                   return obj.LoadUpdateObject(true, record->data(), CK_ULONG(record->size())) == CKR_OK;
               },
               {}, 0});
    auto target = std::make_shared<BenchObject>(ObjClassId::RSAPubKey);
    target->FillDefaultTemplate();
    table.Add({"object record refresh", size,
               [record, target] {
                   return target->LoadUpdateObject(true, record->data(), CK_ULONG(record->size())) == CKR_OK;
               },
               {}, 0});
    for (int count : {1, 100, 10000}) {
        auto f = std::make_shared<SearchFixture>(count);
        table.Add({"template match", std::to_string(count) + (count == 1 ? " object" : " objects"),
                   [f] {
                       size_t found = 0;
                       for (const auto& o : f->objects) found += o->MatchTemplate(f->search) ? 1 : 0;
                       benchmark::DoNotOptimize(found);
                       return found <= f->objects.size();
                   },
                   {}, 0});
    }
}

}  // namespace

QV_BENCH_ROWS(ObjectRows)
