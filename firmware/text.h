// Text conversion, string and memory primitives, number parsers and EFI_TIME arithmetic.
#pragma once
#include "efi/efi.h"

[[nodiscard]] EFI_STATUS Utf16ToUtf8(const CHAR16 *wide, UINTN unitCount, CHAR8 *buffer, UINTN bufferSize);
[[nodiscard]] EFI_STATUS Utf8ToUtf16(const CHAR8 *text, UINTN byteCount, CHAR16 *wide, UINTN unitCapacity);
[[nodiscard]] EFI_STATUS Utf16ToNarrow(const CHAR16 *wide, UINTN unitCount, CHAR8 *buffer, UINTN bufferSize);
// unitCount == (UINTN)-1 converts up to the NUL. The result is pool memory (PoolFree).
CHAR8 *Utf16ToUtf8Alloc(const CHAR16 *wide, UINTN unitCount);
CHAR16 *Utf8ToUtf16Alloc(const CHAR8 *text, UINTN byteCount);
// One UTF-16 unit from the UTF-8 bytes; the bytes it took, 0 for a sequence cut by the end.
UINTN Utf8DecodeUnit(const UINT8 *bytes, UINTN left, UINT32 *unit);

void *MemCopy(void *dst, const void *src, UINTN n);
void *MemFill(void *dst, UINT8 value, UINTN n);
INTN MemCompare(const void *a, const void *b, UINTN n);
UINTN StrLength(const CHAR8 *text);
UINTN WideStrLength(const CHAR16 *wide);
INTN StrCompare(const CHAR8 *a, const CHAR8 *b);
INTN StrCompareFolded(const CHAR8 *a, const CHAR8 *b, UINTN n);
CHAR8 *StrCopy(CHAR8 *dst, const CHAR8 *src);
CHAR8 *StrAppend(CHAR8 *dst, const CHAR8 *src);
CHAR8 *StrCopyBounded(CHAR8 *dst, const CHAR8 *src, UINTN n);
const CHAR8 *StrFind(const CHAR8 *text, const CHAR8 *part);
CHAR8 *StrDup(const CHAR8 *text);
void StrReplaceChar(CHAR8 *text, CHAR8 from, CHAR8 to);

INT32 ParseDecimal32(const CHAR8 *text);
INT64 ParseDecimal64(const CHAR8 *text);
const CHAR8 *ParseHex64(const CHAR8 *text, UINT64 *valueOut);
bool ParseUuidString(const CHAR8 *text, UINT8 uuidOut[16]);

INTN EfiTimeCompare(const EFI_TIME *a, const EFI_TIME *b);
void EfiTimeAddSecond(EFI_TIME *time);
UINT32 EfiTimeToSeconds(const EFI_TIME *time);
UINT32 GetCurrentSeconds();
