// The pictures built into the loader: colour indices packed with LZSS or LZVN, each with
// its colour table. The data is drawn and packed at build time (tools/pictures).
#pragma once
#include "efi/efi.h"

struct BuiltInPicture {
  UINT32 width;
  UINT32 height;
  UINT32 frames;  // frames of width x height, one after another
  UINT32 packedSize;
  const UINT8 *packed;
  const UINT8 *colourTable;  // 256 red, green, blue triplets
  bool lzvn;                 // else LZSS
};

const BuiltInPicture &BuiltInLogo(bool isBootLogo, bool highDensity);
const BuiltInPicture &BuiltInSpinner(bool highDensity);
const BuiltInPicture &BuiltInPanicPicture(bool highDensity);

// The picture's blit pixels in a new pool buffer. A decoder's error comes back unchanged;
// data that does not unpack to exactly the picture's size is EFI_LOAD_ERROR.
[[nodiscard]] EFI_STATUS DecodeBuiltInPicture(const BuiltInPicture &picture, UINT32 **pixelsOut);
