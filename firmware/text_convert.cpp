/*
 * Converts between UTF-16 units and UTF-8 or single bytes, always into a buffer of known size. The
 * fixed-buffer converters end their output with a NUL even when they stop early, and report why
 * they stopped. The allocating forms size a pool buffer for the worst case, run the matching
 * fixed-buffer converter and free the buffer again if it fails, so their caller gets a whole
 * string or null.
 */
#include "firmware/memory.h"
#include "firmware/text.h"

namespace {

// Starts every conversion the same way: the last byte is a NUL before anything is written,
// so the buffer is terminated however the conversion ends.
struct NarrowSink {
  CHAR8 *buffer;
  UINTN size;
  UINTN used = 0;
  bool Put(UINT8 byte) {
    // One byte is held back for the NUL: a sink of size 4 takes three bytes and refuses the
    // fourth.
    if (used + 1 >= size) return false;
    buffer[used++] = static_cast<CHAR8>(byte);
    return true;
  }
  void Terminate() {
    if (used < size) buffer[used] = 0;
  }
};

}  // namespace

// Converts exactly unitCount units; a zero unit is written as a byte and does not end the loop.
EFI_STATUS Utf16ToUtf8(const CHAR16 *wide, UINTN unitCount, CHAR8 *buffer, UINTN bufferSize) {
  if (!buffer || bufferSize == 0) return EFI_BUFFER_TOO_SMALL;
  buffer[bufferSize - 1] = 0;
  NarrowSink out{buffer, bufferSize};
  for (UINTN i = 0; i < unitCount; ++i) {
    const UINT32 u = wide[i];
    bool ok;
    if (u < 0x80) {
      ok = out.Put(static_cast<UINT8>(u));
    } else if (u < 0x800) {
      ok = out.Put(static_cast<UINT8>(0xC0 | (u >> 6))) && out.Put(static_cast<UINT8>(0x80 | (u & 0x3F)));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      ok = out.Put(static_cast<UINT8>(0xE0 | (u >> 12))) && out.Put(static_cast<UINT8>(0x80 | ((u >> 6) & 0x3F))) &&
           out.Put(static_cast<UINT8>(0x80 | (u & 0x3F)));
    }
    if (!ok) {
      out.Terminate();
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  out.Terminate();
  return EFI_SUCCESS;
}

EFI_STATUS Utf16ToNarrow(const CHAR16 *wide, UINTN unitCount, CHAR8 *buffer, UINTN bufferSize) {
  if (!buffer || bufferSize == 0) return EFI_BUFFER_TOO_SMALL;
  buffer[bufferSize - 1] = 0;
  NarrowSink out{buffer, bufferSize};
  for (UINTN i = 0; i < unitCount; ++i) {
    // Only the low byte survives, so 0x0141 comes out as 0x41.
    if (!out.Put(static_cast<UINT8>(wide[i] & 0xFF))) {
      out.Terminate();
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  out.Terminate();
  return EFI_SUCCESS;
}

UINTN Utf8DecodeUnit(const UINT8 *bytes, UINTN left, UINT32 *unit) {
  if (!left) return 0;
  const UINT32 lead = bytes[0];
  if (lead < 0x80) {
    *unit = lead;
    return 1;
  }
  // Two-byte form, five bits and then six: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (lead < 0xE0) {
    if (left < 2) return 0;
    *unit = ((lead & 0x1F) << 6) | (bytes[1] & 0x3F);
    return 2;
  }
  if (left < 3) return 0;
  *unit = ((lead & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F);
  return 3;
}

EFI_STATUS Utf8ToUtf16(const CHAR8 *text, UINTN byteCount, CHAR16 *wide, UINTN unitCapacity) {
  if (!wide || unitCapacity == 0) return EFI_BUFFER_TOO_SMALL;
  wide[unitCapacity - 1] = 0;
  const auto *bytes = reinterpret_cast<const UINT8 *>(text);
  UINTN used = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < byteCount;) {
    UINT32 unit;
    const UINTN length = Utf8DecodeUnit(bytes + i, byteCount - i, &unit);
    // A length of 0 leaves unit unset and would never advance i, so it has to end the loop before
    // unit is used.
    if (!length) {
      status = EFI_BAD_BUFFER_SIZE;
      break;
    }
    if (used + 1 >= unitCapacity) {
      status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    wide[used++] = static_cast<CHAR16>(unit);
    i += length;
  }
  if (used < unitCapacity) wide[used] = 0;
  return status;
}

CHAR8 *Utf16ToUtf8Alloc(const CHAR16 *wide, UINTN unitCount) {
  if (!wide) return nullptr;
  if (unitCount == static_cast<UINTN>(-1)) unitCount = WideStrLength(wide);
  // Keeps 3 * unitCount + 1 from wrapping; the -1 marker must already have been replaced by the
  // real length.
  if (unitCount > (static_cast<UINTN>(-1) - 1) / 3) return nullptr;
  // A unit takes at most three bytes, so five units get 16 bytes with the NUL and the conversion
  // cannot run out of room.
  const UINTN size = 3 * unitCount + 1;
  auto *buffer = static_cast<CHAR8 *>(PoolAlloc(size));
  if (!buffer) return nullptr;
  if (EFI_ERROR(Utf16ToUtf8(wide, unitCount, buffer, size))) {
    PoolFree(buffer);
    return nullptr;
  }
  return buffer;
}

CHAR16 *Utf8ToUtf16Alloc(const CHAR8 *text, UINTN byteCount) {
  // There is no "up to the NUL" marker here: a byteCount of -1 is rejected by this bound, which
  // also keeps the byte size below from wrapping.
  if (!text || byteCount >= static_cast<UINTN>(-1) / sizeof(CHAR16)) return nullptr;
  // Each unit consumes at least one byte, so this is always enough; the conversion can then fail
  // only on a sequence cut by the end.
  const UINTN units = byteCount + 1;
  auto *wide = static_cast<CHAR16 *>(PoolAlloc(units * sizeof(CHAR16)));
  if (!wide) return nullptr;
  if (EFI_ERROR(Utf8ToUtf16(text, byteCount, wide, units))) {
    PoolFree(wide);
    return nullptr;
  }
  return wide;
}
