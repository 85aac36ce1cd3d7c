/*
 * Turns one scenario line into a firmware variable. SetScenarioVariable takes four words off the
 * line, parses the GUID and the attributes, and has EncodeValue make a pool block from what is
 * left before the firmware's SetVariable gets it. Parsing is strict, so a malformed field is
 * reported and nothing is written. TakeHex moves its caller's pointer forward, which lets
 * ParseGuid and EncodeValue walk a text piece by piece.
 */
#include "e2e/efi/shim/variables.h"

#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

int HexDigit(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// count hexadecimal digits exactly, into *value.
bool TakeHex(const CHAR8 *&text, UINTN count, UINT64 *value) {
  // Gathered in a local, so a failure leaves *value alone, though text has already moved to the
  // bad character. A NUL is no digit, so a short text ends the loop there.
  UINT64 v = 0;
  for (UINTN i = 0; i < count; ++i, ++text) {
    const int d = HexDigit(*text);
    if (d < 0) return false;
    v = (v << 4) | static_cast<UINT64>(d);
  }
  *value = v;
  return true;
}

bool ParseAttributes(const CHAR8 *text, UINT32 *attributes) {
  if (!*text) return false;
  UINT64 v = 0;
  for (; *text; ++text) {
    const int d = HexDigit(*text);
    // Tested before the shift: up to 0xFFFFFFF there is room for one more digit in 32 bits.
    // FFFFFFFF passes, while 100000000 fails at its ninth digit, when v is 0x10000000.
    if (d < 0 || v > 0xFFFFFFF) return false;
    v = (v << 4) | static_cast<UINT64>(d);
  }
  *attributes = static_cast<UINT32>(v);
  return true;
}

// The variable's bytes as a pool block; false when the value is malformed.
bool EncodeValue(const CHAR8 *kind, const CHAR8 *value, PoolPtr<UINT8> &data, UINTN *size) {
  const UINTN length = StrLength(value);
  if (!StrCompare(kind, "text")) {
    data = PoolPtr<UINT8>::Allocate(length ? length : 1);
    if (!data) return false;
    MemCopy(data.Get(), value, length);
    *size = length;
    return true;
  }
  if (!StrCompare(kind, "utf16")) {
    PoolPtr<CHAR16> wide(Utf8ToUtf16Alloc(value, length));
    if (!wide) return false;
    *size = WideStrLength(wide.Get()) * sizeof(CHAR16);
    data.Reset(reinterpret_cast<UINT8 *>(wide.Release()));
    return true;
  }
  if (!StrCompare(kind, "hex")) {
    if (length % 2) return false;
    data = PoolPtr<UINT8>::Allocate(length / 2 + 1);
    if (!data) return false;
    for (UINTN i = 0; i < length / 2; ++i) {
      UINT64 byte = 0;
      if (!TakeHex(value, 2, &byte)) return false;
      data.Get()[i] = static_cast<UINT8>(byte);
    }
    *size = length / 2;
    return true;
  }
  return false;
}

}  // namespace

// The registry form, 8-4-4-4-12 digits; unlike a byte-wise UUID, the first three groups
// are numbers stored in the processor's order.
bool ParseGuid(const CHAR8 *text, EFI_GUID *guid) {
  // 32 digits and 4 hyphens. The check comes first so that the fixed steps below stay inside the
  // text; a later failure can leave *guid partly filled.
  if (StrLength(text) != 36) return false;
  UINT64 v = 0;
  if (!TakeHex(text, 8, &v) || *text++ != '-') return false;
  guid->Data1 = static_cast<UINT32>(v);
  if (!TakeHex(text, 4, &v) || *text++ != '-') return false;
  guid->Data2 = static_cast<UINT16>(v);
  if (!TakeHex(text, 4, &v) || *text++ != '-') return false;
  guid->Data3 = static_cast<UINT16>(v);
  for (UINTN i = 0; i < 8; ++i) {
    // The fourth group is the first two bytes of Data4, so the last hyphen comes before byte 2.
    if (i == 2 && *text++ != '-') return false;
    if (!TakeHex(text, 2, &v)) return false;
    guid->Data4[i] = static_cast<UINT8>(v);
  }
  return true;
}

EFI_STATUS SetScenarioVariable(CHAR8 *arguments) {
  const CHAR8 *guidText = NextWord(arguments);
  const CHAR8 *name = NextWord(arguments);
  const CHAR8 *attributesText = NextWord(arguments);
  const CHAR8 *kind = NextWord(arguments);
  EFI_GUID guid{};
  UINT32 attributes = 0;
  if (!kind || !ParseGuid(guidText, &guid) || !ParseAttributes(attributesText, &attributes)) {
    ShimReport("error: a var line needs GUID NAME ATTRIBUTES KIND VALUE");
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> data;
  UINTN size = 0;
  // Size 0 is refused here because SetVariable would take it as a request to delete the variable.
  if (!EncodeValue(kind, arguments, data, &size) || !size) {
    ShimReport("error: variable %a: the value is not valid %a (or empty)", name, kind);
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> wideName(Utf8ToUtf16Alloc(name, StrLength(name)));
  if (!wideName) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = gRT->SetVariable(wideName.Get(), &guid, attributes, size, data.Get());
  if (EFI_ERROR(status)) {
    ShimReport("error: variable %a could not be written (status 0x%08X)", name, status);
    return status;
  }
  ShimReport("variable %a %a set, %d bytes", guidText, name, size);
  return EFI_SUCCESS;
}
