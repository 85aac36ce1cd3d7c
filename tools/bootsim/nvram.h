// NVRAM contents for the simulated firmware: from text lines, or from the variable-store
// file a virtual machine's firmware keeps its variables in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "efi/efi.h"

namespace bootsim {

struct Variable {
  EFI_GUID guid;
  std::u16string name;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// Lines of "GUID NAME ATTRIBUTES KIND VALUE" (the shim's var lines, whose leading "var" is
// allowed): ATTRIBUTES in hexadecimal, KIND text, utf16 or hex, VALUE the rest of the
// line. '#' lines and blank lines are skipped. false with "line N: reason" in error.
bool ParseVariableText(const std::string &text, std::vector<Variable> *variables, std::string *error);
// The variables of a firmware-volume variable store (a vars.fd file): the firmware-volume
// header, the variable-store header and the variables in it, authenticated or not. Only
// variables in the added state are taken.
bool ParseVariableStore(const std::vector<uint8_t> &file, std::vector<Variable> *variables, std::string *error);
// The registry form of a GUID, 8-4-4-4-12 hexadecimal digits.
bool ParseGuidText(const std::string &text, EFI_GUID *guid);
std::string GuidText(const EFI_GUID &guid);

}  // namespace bootsim
