// Text form of a flattened device tree, for people and tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The tree as indented text; false (with a reason in error) when the bytes are not a
// well-formed tree. Zero bytes after the root node are allowed (page-rounded dumps).
bool FlatTreeToText(const std::vector<uint8_t> &bytes, std::string *text, std::string *error);
// One property value as dtdump prints it: "text", u"text", <0x...>, [hex bytes] or empty.
std::string FlatValueText(const uint8_t *value, size_t length, const std::string &indent);
