// Whether a file is a kernel the loader would place: a 64-bit x86-64 Mach-O image, or a
// universal file holding one, with load commands and segments inside the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kimage {

// Empty when the loader would accept the image, else what is wrong with it.
std::string CheckKernelImage(const std::vector<uint8_t> &file);

}  // namespace kimage
