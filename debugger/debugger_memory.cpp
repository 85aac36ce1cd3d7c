/*
 * Moves bytes between the debugger's buffers and target memory, first cutting each request to the
 * length DebugAccessibleLength grants, so that CopyInUnits touches nothing beyond it. Physical
 * requests are split at page boundaries and passed to the same two routines as virtual ones, which
 * uses the physical address directly as a virtual one. Callers get a byte count rather than a
 * status, and a short count tells them where the transfer ended.
 */
#include "debugger/debugger_internal.h"
#include "debugger/x86/hardware_access.h"

namespace {

constexpr UINT32 kCopyLimit = 4096;
constexpr UINT64 kFourGigabytes = 0x100000000ULL;

// Bytes one at a time up to 4-byte alignment of the source, then 4-byte units, then the
// rest: device memory sees the widths a debugger host expects.
void CopyInUnits(UINTN destination, UINTN source, UINT32 length) {
  auto *dst = reinterpret_cast<volatile UINT8 *>(destination);
  auto *src = reinterpret_cast<const volatile UINT8 *>(source);
  while (length && (reinterpret_cast<UINTN>(src) & 3)) {
    *dst++ = *src++;
    --length;
  }
  while (length >= 4) {
    const UINT32 word = *reinterpret_cast<const volatile UINT32 *>(src);
    // Only the source has been aligned; a destination that is not takes the word as four bytes,
    // lowest first.
    if (reinterpret_cast<UINTN>(dst) & 3) {
      for (UINT32 i = 0; i < 4; ++i) dst[i] = static_cast<UINT8>(word >> (8 * i));
    } else {
      *reinterpret_cast<volatile UINT32 *>(dst) = word;
    }
    dst += 4;
    src += 4;
    length -= 4;
  }
  while (length--) *dst++ = *src++;
}

UINT32 Reachable(UINT32 address, UINT32 length, bool write) {
  if (length > kCopyLimit) length = kCopyLimit;
  return DebugAccessibleLength(address, length, write);
}

template <typename Copy>
UINT32 PageByPage(UINT64 address, UINT32 length, Copy copy) {
  UINT32 done = 0;
  // The sum is 64-bit, so a transfer that reaches 4 GB stops there instead of wrapping to address
  // 0.
  while (done < length && address + done < kFourGigabytes) {
    const UINT64 at = address + done;
    // Up to the end of the current page: at 0x1FF0 the first piece is 16 bytes and later ones
    // start on a page boundary.
    UINT32 piece = static_cast<UINT32>(EFI_PAGE_SIZE - (at & (EFI_PAGE_SIZE - 1)));
    if (piece > length - done) piece = length - done;
    const UINT32 moved = copy(static_cast<UINT32>(at), done, piece);
    done += moved;
    // A short piece hit an unreachable byte; going on would leave a gap that the returned count
    // could not express.
    if (moved < piece) break;
  }
  return done;
}

}  // namespace

UINT32 DebugMemoryRead(UINT32 address, void *buffer, UINT32 length) {
  const UINT32 n = Reachable(address, length, false);
  CopyInUnits(reinterpret_cast<UINTN>(buffer), address, n);
  return n;
}

UINT32 DebugMemoryWrite(UINT32 address, const void *buffer, UINT32 length) {
  const UINT32 n = Reachable(address, length, true);
  CopyInUnits(address, reinterpret_cast<UINTN>(buffer), n);
  return n;
}

UINT32 DebugPhysicalRead(UINT64 address, void *buffer, UINT32 length) {
  auto *bytes = static_cast<UINT8 *>(buffer);
  return PageByPage(address, length,
                    [&](UINT32 at, UINT32 done, UINT32 piece) { return DebugMemoryRead(at, bytes + done, piece); });
}

UINT32 DebugPhysicalWrite(UINT64 address, const void *buffer, UINT32 length) {
  const auto *bytes = static_cast<const UINT8 *>(buffer);
  return PageByPage(address, length,
                    [&](UINT32 at, UINT32 done, UINT32 piece) { return DebugMemoryWrite(at, bytes + done, piece); });
}
