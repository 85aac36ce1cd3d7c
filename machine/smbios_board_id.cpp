#include "firmware/text.h"
#include "machine/smbios.h"
#include "machine/smbios_tables.h"

namespace {

// The board identifier the kernel expects, written over the product string.
constexpr CHAR8 kBoardId[] = "Zod-U42D88O8";
constexpr UINTN kBoardIdLength = sizeof kBoardId - 1;
static_assert(kBoardIdLength == 12);

}  // namespace

bool SmbiosRewriteBoardId(const void *entryPoint) {
  SmbiosWalker walker;
  if (!SmbiosOpenTable(entryPoint, &walker)) return false;
  SmbiosStructure s;
  while (walker.Next(&s)) {
    if (s.type != kSmbiosTypeBaseBoard) continue;
    if (s.length < kSmbiosBaseBoardMinimum) return false;
    const UINT8 product = reinterpret_cast<const SmbiosBaseBoard *>(s.start)->product;
    if (!product) continue;
    // A shorter string would lose its NUL and the strings after it: leave it as it is.
    UINTN length = 0;
    UINT8 *text = SmbiosFindString(s, product, &length);
    if (!text || length < kBoardIdLength) return false;
    MemCopy(text, kBoardId, kBoardIdLength);
    return true;
  }
  return false;
}
