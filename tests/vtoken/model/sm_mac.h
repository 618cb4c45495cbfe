// Secure-messaging MACs as the token checks them, computed with OpenSSL's DES (never the library's own).
#ifndef VTOKEN_MODEL_SM_MAC_H
#define VTOKEN_MODEL_SM_MAC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken::model {

// ISO/IEC 9797-1 padding method 2 (0x80, then zeros to a multiple of 8; always added), CBC from the 8-byte
// initial vector. An 8-byte key gives MAC algorithm 1 (single DES); a 16-byte key MAC algorithm 3 (retail MAC:
// single DES with K1 over every block, then decrypt with K2 and encrypt with K1 on the last one).
// Writes the whole 8-byte final block; the commands carry its first 4 bytes. False for another key length.
bool ComputeSmMac(const uint8_t* key, size_t keyLen, const uint8_t iv[8], const uint8_t* data, size_t len,
                  uint8_t mac[8]);

}  // namespace vtoken::model

#endif
