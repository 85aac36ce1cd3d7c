// Text form of a boot-arguments record (the page the kernel receives in EAX).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Every field by name; false when the bytes are too short to hold the record's fields.
bool BootArgsToText(const std::vector<uint8_t> &bytes, std::string *text, std::string *error);
