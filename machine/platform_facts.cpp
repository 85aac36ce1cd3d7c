// The facts kept for the whole boot (filled by the SMBIOS scan and the ACPI global area),
// and the answers read from them: the model is worked out once, on first request.
#include "machine/platform_facts.h"

#include "arch/image_state.h"
#include "devicetree/device_tree.h"
#include "firmware/format.h"
#include "firmware/text.h"
#include "machine/acpi.h"
#include "machine/platform.h"

IMAGE_STATE constinit PlatformFacts gPlatformFacts = {};

namespace {

// "Model" from the data hub is UTF-16, with or without its terminator.
void ModelFromProperty(const void *value, UINT32 length, CHAR8 *model) {
  const auto *wide = static_cast<const CHAR16 *>(value);
  UINTN units = length / 2;
  if (units && wide[units - 1] == 0) --units;
  (void)Utf16ToUtf8(wide, units, model, kPlatformModelSize);  // a cut name is still terminated
}

// The DSDT's OEM table identifier and revision, e.g. "ABCD" and 0x000B0002 give "ABCD11,2".
void ModelFromDsdt(CHAR8 *model) {
  const AcpiTableHeader *dsdt = FindDsdt();
  if (!AcpiTableCovers(dsdt, 0, sizeof(AcpiTableHeader))) return;
  CHAR8 identifier[sizeof dsdt->oemTableId + 1];
  MemFill(identifier, 0, sizeof identifier);
  MemCopy(identifier, dsdt->oemTableId, sizeof dsdt->oemTableId);
  const CHAR8 *text = identifier;
  while (*text == ' ') ++text;
  const UINT32 revision = dsdt->oemRevision;
  FormatString(model, kPlatformModelSize, "%s%d,%d", text, revision >> 16, revision & 0xFFFF);
}

}  // namespace

const CHAR8 *GetPlatformModel() {
  CHAR8 *model = gPlatformFacts.model;
  if (gPlatformFacts.modelKnown) return model;
  gPlatformFacts.modelKnown = true;
  MemFill(model, 0, kPlatformModelSize);
  if (const DeviceTreeNode *platform = DeviceTreeFindNode("/efi/platform", false)) {
    UINT32 length = 0;
    const void *value = DeviceTreeGetProperty(platform, "Model", &length);
    if (value && length) {
      ModelFromProperty(value, length, model);
    } else {
      ModelFromDsdt(model);
    }
  }
  if (!model[0]) StrCopy(model, "ACPI");
  return model;
}

void GetSystemUuid(UINT8 out16[16]) { MemCopy(out16, gPlatformFacts.systemUuid, sizeof gPlatformFacts.systemUuid); }

UINT64 GetInstalledMemorySize() { return gPlatformFacts.installedMemory; }

UINT64 GetAcpiGlobalAreaAddress() { return gPlatformFacts.acpiGlobalArea; }
