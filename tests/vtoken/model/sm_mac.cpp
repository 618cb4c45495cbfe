// Single DES is the point here: the low-level DES calls are what the MAC definition uses.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "model/sm_mac.h"

#include <openssl/des.h>

#include <cstring>

namespace vtoken::model {

bool ComputeSmMac(const uint8_t* key, size_t keyLen, const uint8_t iv[8], const uint8_t* data, size_t len,
                  uint8_t mac[8]) {
    if (!key || (keyLen != 8 && keyLen != 16)) return false;
    std::vector<uint8_t> padded(data, data + len);
    // The marker byte goes in even when the data already fills its last block: 5 bytes become 8, 8
    // become 16, and empty input still yields one block.
    padded.push_back(0x80);
    while (padded.size() % 8) padded.push_back(0);

    DES_cblock k1, k2;
    memcpy(k1, key, 8);
    DES_key_schedule s1, s2;
    // The unchecked call takes the key whatever its parity bits, so arbitrary key bytes work.
    DES_set_key_unchecked(&k1, &s1);
    if (keyLen == 16) {
        memcpy(k2, key + 8, 8);
        DES_set_key_unchecked(&k2, &s2);
    }
    DES_cblock chain;
    memcpy(chain, iv, 8);
    for (size_t off = 0; off < padded.size(); off += 8) {
        DES_cblock block;
        for (int i = 0; i < 8; ++i) block[i] = uint8_t(chain[i] ^ padded[off + size_t(i)]);
        DES_ecb_encrypt(&block, &chain, &s1, DES_ENCRYPT);
    }
    // The loop has already encrypted the last block with K1, so only two steps remain. If both key
    // halves were equal they would cancel out, leaving the single-DES result.
    if (keyLen == 16) {
        DES_cblock tmp;
        DES_ecb_encrypt(&chain, &tmp, &s2, DES_DECRYPT);
        DES_ecb_encrypt(&tmp, &chain, &s1, DES_ENCRYPT);
    }
    memcpy(mac, chain, 8);
    return true;
}

}  // namespace vtoken::model
