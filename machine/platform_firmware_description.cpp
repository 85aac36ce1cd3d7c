// The /efi subtree and the machine signature, published just before the tree is
// flattened: the firmware's configuration table, runtime services, identity and device
// properties as the kernel expects them.
#include "efi/protocols/device_properties.h"
#include "firmware/firmware_refs.h"
#include "firmware/format.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"
#include "machine/acpi.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "machine/smbios.h"

namespace {

constexpr UINT32 kFirstPropertyBufferSize = 4096;
constexpr CHAR8 kAcpi20Alias[] = "ACPI_20";
constexpr CHAR8 kAcpiAlias[] = "ACPI";
constexpr CHAR8 kAbi64[] = "EFI64";
constexpr CHAR8 kAbi32[] = "EFI32";
constexpr UINT32 kKernelCompatible = 1;

// A 64-bit kernel gets 8-byte addresses; so far only its lowest address tells.
bool KernelIs64Bit() { return (GetKernelVirtualBase() >> 32) != 0; }

void AddAddress(DeviceTreeNode *node, const CHAR8 *name, const void *address) {
  const UINT64 wide = reinterpret_cast<UINTN>(address);
  const UINT32 narrow = static_cast<UINT32>(wide);
  if (KernelIs64Bit()) {
    (void)DeviceTreeAddProperty(node, name, &wide, sizeof wide, true);
  } else {
    (void)DeviceTreeAddProperty(node, name, &narrow, sizeof narrow, true);
  }
}

void FormatGuid(const EFI_GUID &guid, CHAR8 *text, UINTN size) {
  FormatString(text, size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2, guid.Data3,
               guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
               guid.Data4[7]);
}

[[nodiscard]] EFI_STATUS PublishConfigurationTable() {
  DeviceTreeNode *tables = DeviceTreeFindNode("/efi/configuration-table", true);
  if (!tables) return EFI_OUT_OF_RESOURCES;
  if (!gST->ConfigurationTable) return EFI_SUCCESS;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE &entry = gST->ConfigurationTable[i];
    CHAR8 guidText[40];
    FormatGuid(entry.VendorGuid, guidText, sizeof guidText);
    DeviceTreeNode *child = DeviceTreeAddChild(tables, guidText);
    if (!child) return EFI_OUT_OF_RESOURCES;
    (void)DeviceTreeAddProperty(child, "guid", &entry.VendorGuid, sizeof entry.VendorGuid, false);
    if (GuidEqual(entry.VendorGuid, EFI_SMBIOS_TABLE_GUID)) SmbiosRewriteBoardId(entry.VendorTable);
    AddAddress(child, "table", entry.VendorTable);
    if (GuidEqual(entry.VendorGuid, EFI_ACPI_20_TABLE_GUID)) {
      (void)DeviceTreeAddProperty(child, "alias", kAcpi20Alias, sizeof kAcpi20Alias, false);
    } else if (GuidEqual(entry.VendorGuid, EFI_ACPI_TABLE_GUID)) {
      (void)DeviceTreeAddProperty(child, "alias", kAcpiAlias, sizeof kAcpiAlias, false);
    }
  }
  return EFI_SUCCESS;
}

void PublishDeviceProperties(DeviceTreeNode *efi) {
  DEVICE_PROPERTIES_PROTOCOL *properties = nullptr;
  if (EFI_ERROR(ProtocolLocate(DEVICE_PROPERTIES_PROTOCOL_GUID, &properties)) || !properties) return;
  UINT32 size = kFirstPropertyBufferSize;
  PoolPtr<void> buffer = PoolPtr<void>::Allocate(size);
  if (!buffer) return;
  EFI_STATUS status = properties->GetPropertyBuffer(properties, buffer.Get(), &size);
  while (status == EFI_BUFFER_TOO_SMALL) {
    buffer.Reset(PoolAlloc(size));
    if (!buffer) return;
    status = properties->GetPropertyBuffer(properties, buffer.Get(), &size);
  }
  if (!EFI_ERROR(status) && size) (void)DeviceTreeAddProperty(efi, "device-properties", buffer.Get(), size, true);
}

void PublishFirmwareIdentity(DeviceTreeNode *efi) {
  if (gST->FirmwareVendor) {
    const UINT32 vendorSize = static_cast<UINT32>(WideStrLength(gST->FirmwareVendor) * 2 + 2);
    (void)DeviceTreeAddProperty(efi, "firmware-vendor", gST->FirmwareVendor, vendorSize, false);
  }
  (void)DeviceTreeAddProperty(efi, "firmware-revision", &gST->FirmwareRevision, sizeof gST->FirmwareRevision, false);
  if (KernelIs64Bit()) {
    (void)DeviceTreeAddProperty(efi, "firmware-abi", kAbi64, sizeof kAbi64, false);
  } else {
    (void)DeviceTreeAddProperty(efi, "firmware-abi", kAbi32, sizeof kAbi32, false);
  }
}

}  // namespace

EFI_STATUS PublishFirmwareDescription() {
  if (!gST || !gBS) return EFI_NOT_READY;
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  if (!chosen) return EFI_OUT_OF_RESOURCES;
  UINT32 signature = 0;
  if (!EFI_ERROR(GetMachineSignature(&signature)))
    (void)DeviceTreeAddProperty(chosen, "machine-signature", &signature, sizeof signature, true);

  EFI_STATUS status = PublishConfigurationTable();
  if (EFI_ERROR(status)) return status;

  DeviceTreeNode *runtime = DeviceTreeFindNode("/efi/runtime-services", true);
  if (!runtime) return EFI_OUT_OF_RESOURCES;
  AddAddress(runtime, "table", gST->RuntimeServices);

  if (DeviceTreeNode *efi = DeviceTreeFindNode("/efi", false)) {
    PublishFirmwareIdentity(efi);
    PublishDeviceProperties(efi);
  }

  if (DeviceTreeNode *compatibility = DeviceTreeFindNode("/efi/kernel-compatibility", true))
    (void)DeviceTreeAddProperty(compatibility, "x86_64", &kKernelCompatible, sizeof kKernelCompatible, true);
  return EFI_SUCCESS;
}
