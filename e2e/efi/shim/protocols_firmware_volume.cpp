// A firmware volume holding the platform's own recovery image, which OVMF does not have.
//   protocol firmwarevolume PATH   the recovery image is the EFI application at PATH on
//                                  the shim's volume
// Without arguments the volume is there, marked, but holds no recovery image.
//
// The loader starts the image by the volume's device path followed by a firmware-volume
// file node. OVMF's LoadImage finds neither a file system nor a firmware volume of its
// own kind on that path and, the boot policy being false, asks the LoadFile2 protocol of
// the handle the path leads to: the shim installs one there that hands over the
// application's bytes, read from its volume beforehand.
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

inline constexpr EFI_GUID kLoadFile2ProtocolGuid = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
// Names the shim's firmware volume in its vendor hardware node.
inline constexpr EFI_GUID kShimVolumeNodeGuid = {
    0x5D1C7A30, 0x2E64, 0x4B9F, {0x8A, 0x11, 0x3C, 0x52, 0x90, 0xD4, 0x6E, 0x07}};
constexpr UINT8 kHardwareVendorSubtype = 4;
constexpr UINT8 kApplicationFileType = 9;
constexpr UINTN kLargestImage = 4 * 1024 * 1024;

struct VolumeDevicePath {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID vendorGuid;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(VolumeDevicePath) == 24);

constinit VolumeDevicePath gVolumePath = {{HARDWARE_DEVICE_PATH, kHardwareVendorSubtype, {20, 0}},
                                          kShimVolumeNodeGuid,
                                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
constinit UINT8 gMarker = 0;
constinit UINT8 *gImage = nullptr;
constinit UINTN gImageSize = 0;

bool NamesRecoveryImage(const EFI_GUID *name) { return name && GuidEqual(*name, FIRMWARE_RECOVERY_IMAGE_FILE_GUID); }

// The firmware-volume convention for reading a file: no buffer asks only for its size and
// type; a pointer to a null pointer has the volume allocate a pool buffer and read the whole
// file into it, which the caller then owns; a caller's buffer gets as much as fits.
EFI_STATUS EFIAPI ReadFile(FIRMWARE_VOLUME_PROTOCOL *, const EFI_GUID *name, void **buffer, UINTN *bufferSize,
                           UINT8 *foundType, UINT32 *fileAttributes, UINT32 *authenticationStatus) {
  if (!bufferSize || !foundType || !fileAttributes || !authenticationStatus) return EFI_INVALID_PARAMETER;
  if (!gImage || !NamesRecoveryImage(name)) return EFI_NOT_FOUND;
  *foundType = kApplicationFileType;
  *fileAttributes = 0;
  *authenticationStatus = 0;
  if (!buffer) {
    *bufferSize = gImageSize;
    ShimReport("firmware volume asked for the recovery image's size");
    return EFI_SUCCESS;
  }
  UINTN count = gImageSize;
  if (!*buffer) {
    const EFI_STATUS status = gBS->AllocatePool(EfiBootServicesData, count, buffer);
    if (EFI_ERROR(status)) return status;
    ShimReport("firmware volume read the recovery image into a pool buffer of its own (%d bytes)", count);
  } else if (*bufferSize < count) {
    count = *bufferSize;
  }
  MemCopy(*buffer, gImage, count);
  *bufferSize = count;
  return count < gImageSize ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

constinit FIRMWARE_VOLUME_PROTOCOL gFirmwareVolume = {{}, ReadFile};

bool IsRecoveryImageNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  if (!node || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(node) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return false;
  EFI_GUID name;
  MemCopy(&name, reinterpret_cast<const UINT8 *>(node) + sizeof *node, sizeof name);
  return NamesRecoveryImage(&name);
}

EFI_STATUS EFIAPI LoadFile2(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN bootPolicy,
                            UINTN *bufferSize, void *buffer) {
  if (!bufferSize || bootPolicy) return EFI_INVALID_PARAMETER;
  if (!gImage || !IsRecoveryImageNode(filePath)) return EFI_NOT_FOUND;
  if (!buffer || *bufferSize < gImageSize) {
    *bufferSize = gImageSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemCopy(buffer, gImage, gImageSize);
  *bufferSize = gImageSize;
  ShimReport("firmware volume handed over the recovery image (%d bytes)", gImageSize);
  return EFI_SUCCESS;
}

constinit EFI_LOAD_FILE_PROTOCOL gLoadFile2 = {LoadFile2};

EFI_STATUS OpenShimVolumeRoot(EFI_FILE_PROTOCOL **root) {
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle;
  status = gBS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  auto *fileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  return fileSystem->OpenVolume(fileSystem, root);
}

// The whole file at path on the shim's volume, kept for the rest of the run.
EFI_STATUS LoadImageFile(const CHAR8 *path) {
  PoolPtr<CHAR16> widePath(Utf8ToUtf16Alloc(path, StrLength(path)));
  if (!widePath) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = OpenShimVolumeRoot(&root);
  if (EFI_ERROR(status)) return status;
  ScopeExit closeRoot([&] { root->Close(root); });
  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, widePath.Get(), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;
  ScopeExit closeFile([&] { file->Close(file); });

  PoolPtr<UINT8> image = PoolPtr<UINT8>::Allocate(kLargestImage);
  if (!image) return EFI_OUT_OF_RESOURCES;
  UINTN used = 0;
  for (;;) {
    UINTN chunk = kLargestImage - used;
    if (!chunk) return EFI_BAD_BUFFER_SIZE;
    status = file->Read(file, &chunk, image.Get() + used);
    if (EFI_ERROR(status)) return status;
    if (!chunk) break;
    used += chunk;
  }
  if (!used) return EFI_LOAD_ERROR;
  gImage = image.Release();
  gImageSize = used;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallFirmwareVolumeProtocol(const CHAR8 *arguments) {
  if (arguments && arguments[0]) {
    const EFI_STATUS status = LoadImageFile(arguments);
    if (EFI_ERROR(status)) {
      ShimReport("error: the recovery image %a could not be read (status 0x%08X)", arguments, status);
      return status;
    }
    ShimReport("firmware volume holds the recovery image %a (%d bytes)", arguments, gImageSize);
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      gBS->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gVolumePath);
  if (!EFI_ERROR(status))
    status =
        gBS->InstallProtocolInterface(&handle, &FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gFirmwareVolume);
  if (!EFI_ERROR(status))
    status =
        gBS->InstallProtocolInterface(&handle, &FIRMWARE_RECOVERY_VOLUME_MARKER_GUID, EFI_NATIVE_INTERFACE, &gMarker);
  if (!EFI_ERROR(status))
    status = gBS->InstallProtocolInterface(&handle, &kLoadFile2ProtocolGuid, EFI_NATIVE_INTERFACE, &gLoadFile2);
  return status;
}
