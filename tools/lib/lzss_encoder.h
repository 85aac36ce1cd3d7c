// Our LZSS encoder for the 4096-byte ring that starts at 4078: flag bytes (1 = literal,
// least significant bit first) and two-byte matches of 3 to 18 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> LzssEncode(const uint8_t *data, size_t size);
