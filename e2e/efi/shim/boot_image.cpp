/*
 * Turns a partition GUID and a text into a device path and stores that path as the boot-image
 * variable. SetBootImageVariable parses the line, has FindPartitionPath search the block devices
 * for the partition, and appends the text as a file node. The variable is written only after each
 * of these steps has succeeded.
 */
#include "efi/efi_guids.h"
#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "e2e/efi/shim/variables.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/text.h"

namespace {

// Non-volatile, boot-service access and runtime access: 1 + 2 + 4.
constexpr UINT32 kBootImageAttributes = 7;

// The device path of the partition whose GPT unique GUID is guid, or null.
const EFI_DEVICE_PATH_PROTOCOL *FindPartitionPath(const EFI_GUID &guid) {
  HandleList handles;
  if (EFI_ERROR(HandleListByProtocol(EFI_BLOCK_IO_PROTOCOL_GUID, &handles))) return nullptr;
  for (EFI_HANDLE handle : handles) {
    const EFI_DEVICE_PATH_PROTOCOL *path = GetHandleDevicePath(handle);
    const auto *node = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(
        DevicePathFindNode(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP));
    // The signature field holds a GUID only for this signature type; an MBR partition keeps a
    // different kind of signature there. Handles without a hard-drive node, such as whole disks,
    // are passed over.
    if (node && node->SignatureType == SIGNATURE_TYPE_GUID && !MemCompare(node->Signature, &guid, sizeof guid))
      return path;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS SetBootImageVariable(CHAR8 *arguments) {
  const CHAR8 *guidText = NextWord(arguments);
  EFI_GUID guid{};
  // NextWord has moved arguments past the GUID, so what remains is the text, and an empty rest is
  // refused.
  if (!guidText || !ParseGuid(guidText, &guid) || !*arguments) {
    ShimReport("error: a bootimage line needs PARTITION-GUID TEXT");
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *partition = FindPartitionPath(guid);
  if (!partition) {
    ShimReport("error: no partition %a for boot-image", guidText);
    return EFI_NOT_FOUND;
  }
  PoolPtr<CHAR16> text(Utf8ToUtf16Alloc(arguments, StrLength(arguments)));
  if (!text) return EFI_OUT_OF_RESOURCES;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathAppendFile(partition, text.Get()));
  if (!path) return EFI_OUT_OF_RESOURCES;
  // The value is the binary path itself, with its size taken from the finished path.
  const EFI_STATUS status = gRT->SetVariable(u"boot-image", &LOADER_VENDOR_VARIABLE_GUID, kBootImageAttributes,
                                             DevicePathSize(path.Get()), path.Get());
  if (EFI_ERROR(status)) {
    ShimReport("error: boot-image could not be written (status 0x%08X)", status);
    return status;
  }
  ShimReport("boot-image names partition %a, file node \"%a\"", guidText, arguments);
  return EFI_SUCCESS;
}
