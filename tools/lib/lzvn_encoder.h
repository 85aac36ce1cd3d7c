// Our LZVN encoder: produces streams that DecompressLzvn accepts (every opcode form it
// needs, an end-of-stream opcode and its seven padding bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> LzvnEncode(const uint8_t *data, size_t size);
