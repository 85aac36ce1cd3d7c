#include "e2e/efi/shim/protocols_network.h"

#include "e2e/efi/shim/report.h"
#include "efi/efi_guids.h"
#include "efi/protocols/load_file.h"
#include "efi/protocols/pxe_base_code.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kBootpServerAddress = 20;  // siaddr: the next server, the one that holds the files
constexpr UINTN kTftpNameRoom = 512;

struct NetworkBoot {
  EFI_PXE_BASE_CODE_PROTOCOL *pxe;
  EFI_HANDLE handle;  // the interface the firmware booted the shim from
  EFI_IP_ADDRESS server;
};

constinit NetworkBoot gNetwork{};

// The base code's name for a file: "/" between folders and no leading separator, as the
// TFTP server resolves names in its own folder.
bool TftpName(const CHAR8 *name, CHAR8 (&out)[kTftpNameRoom]) {
  while (*name == '\\' || *name == '/') ++name;
  const UINTN length = StrLength(name);
  if (!length || length >= kTftpNameRoom) return false;
  StrCopy(out, name);
  StrReplaceChar(out, '\\', '/');
  return true;
}

// TFTP reports a missing file as its own error; a load-file caller expects not-found.
EFI_STATUS TftpSize(CHAR8 *name, UINT64 *size) {
  *size = 0;
  EFI_STATUS status = gNetwork.pxe->Mtftp(gNetwork.pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, false, size,
                                          nullptr, &gNetwork.server, reinterpret_cast<UINT8 *>(name), nullptr, false);
  if (status == EFI_TFTP_ERROR) status = EFI_NOT_FOUND;
  return status;
}

EFI_STATUS TftpRead(CHAR8 *name, void *buffer, UINT64 *size) {
  return gNetwork.pxe->Mtftp(gNetwork.pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buffer, false, size, nullptr,
                             &gNetwork.server, reinterpret_cast<UINT8 *>(name), nullptr, false);
}

// The platform's load-file protocol: filePath's file-path nodes name the file on the
// server; the usual size protocol (no buffer or too small a one: the size needed).
EFI_STATUS EFIAPI ServeFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN, UINTN *bufferSize,
                            void *buffer) {
  if (!filePath || !bufferSize) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR8> text(DevicePathToFileText(filePath, true));
  CHAR8 name[kTftpNameRoom];
  if (!text || !TftpName(text.Get(), name)) return EFI_NOT_FOUND;
  UINT64 size = 0;
  EFI_STATUS status = TftpSize(name, &size);
  if (EFI_ERROR(status)) {
    ShimReport("load-file %a missing (status 0x%08X)", name, status);
    return status;
  }
  if (size > static_cast<UINTN>(-1)) return EFI_OUT_OF_RESOURCES;
  if (!buffer || *bufferSize < size) {
    *bufferSize = static_cast<UINTN>(size);
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT32 framesBefore = AnimationFramesDrawn();
  UINT64 read = size;
  status = TftpRead(name, buffer, &read);
  if (EFI_ERROR(status)) {
    ShimReport("load-file %a failed (status 0x%08X)", name, status);
    return status;
  }
  *bufferSize = static_cast<UINTN>(read);
  const UINT32 framesAfter = AnimationFramesDrawn();
  ShimReport("load-file %a size=%d frames=%d..%d during=%d", name, static_cast<UINT32>(read), framesBefore, framesAfter,
             framesAfter - framesBefore);
  HoldAnimationIfAsked(framesAfter - framesBefore);
  return EFI_SUCCESS;
}

constinit EFI_LOAD_FILE_PROTOCOL gLoadFile = {ServeFile};

// The PXE client sits on the interface's handle or, depending on the firmware's drivers,
// on the controller the interface's device path leads to.
EFI_PXE_BASE_CODE_PROTOCOL *FindBaseCode(EFI_HANDLE device) {
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &interface)))
    return static_cast<EFI_PXE_BASE_CODE_PROTOCOL *>(interface);
  EFI_DEVICE_PATH_PROTOCOL *path = GetHandleDevicePath(device);
  EFI_HANDLE owner = nullptr;
  if (!path || EFI_ERROR(gBS->LocateDevicePath(&EFI_PXE_BASE_CODE_PROTOCOL_GUID, &path, &owner))) return nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(owner, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &interface))) return nullptr;
  return static_cast<EFI_PXE_BASE_CODE_PROTOCOL *>(interface);
}

void ReportDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  CHAR8 nodes[128] = {};
  UINTN used = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !DevicePathIsEnd(node) && used + 8 < sizeof nodes;
       node = DevicePathNextNode(node)) {
    static constexpr CHAR8 kDigits[] = "0123456789";
    const UINT8 parts[2] = {node->Type, node->SubType};
    if (used) nodes[used++] = ' ';
    for (int i = 0; i < 2; ++i) {
      if (i) nodes[used++] = '.';
      if (parts[i] >= 10) nodes[used++] = kDigits[parts[i] / 10 % 10];
      nodes[used++] = kDigits[parts[i] % 10];
    }
    if (!DevicePathNodeIsUsable(node)) break;
  }
  ShimReport("network boot from nodes %a", nodes);
}

}  // namespace

bool NetworkBootDetected(EFI_HANDLE device) {
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface))) return false;
  EFI_PXE_BASE_CODE_PROTOCOL *pxe = FindBaseCode(device);
  if (!pxe || !pxe->Mode || !pxe->Mode->DhcpAckReceived) return false;
  gNetwork.pxe = pxe;
  gNetwork.handle = device;
  MemCopy(gNetwork.server.v4, pxe->Mode->DhcpAck.Raw + kBootpServerAddress, 4);
  ReportDevicePath(GetHandleDevicePath(device));
  return true;
}

EFI_STATUS NetworkReadFile(const CHAR8 *path, PoolPtr<CHAR8> &contentOut) {
  CHAR8 name[kTftpNameRoom];
  if (!gNetwork.pxe || !TftpName(path, name)) return EFI_NOT_FOUND;
  UINT64 size = 0;
  EFI_STATUS status = TftpSize(name, &size);
  if (EFI_ERROR(status)) return status;
  if (size >= static_cast<UINTN>(-1)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<CHAR8> content = PoolPtr<CHAR8>::Allocate(static_cast<UINTN>(size) + 1);
  if (!content) return EFI_OUT_OF_RESOURCES;
  UINT64 read = size;
  status = TftpRead(name, content.Get(), &read);
  if (EFI_ERROR(status)) return status;
  if (read != size) return EFI_DEVICE_ERROR;
  content.Get()[read] = 0;
  contentOut.Reset(content.Release());
  return EFI_SUCCESS;
}

EFI_STATUS InstallNetworkBootProtocols(EFI_HANDLE device) {
  if (gNetwork.handle != device) return EFI_NOT_FOUND;
  // The firmware's own load-file protocol boots the whole PXE file again; the platform's
  // takes its place on the same handle for the rest of this boot, as the loader looks for
  // it there (the shim powers off once the loader is back).
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(device, &EFI_LOAD_FILE_PROTOCOL_GUID, &interface);
  if (!EFI_ERROR(status)) {
    status = gBS->ReinstallProtocolInterface(device, &EFI_LOAD_FILE_PROTOCOL_GUID, interface, &gLoadFile);
  } else {
    EFI_HANDLE handle = device;
    status = gBS->InstallProtocolInterface(&handle, &EFI_LOAD_FILE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gLoadFile);
  }
  if (EFI_ERROR(status)) {
    ShimReport("error: the network load-file protocol could not be installed (status 0x%08X)", status);
    return status;
  }
  status =
      InstallNetworkBootInformation(device, gNetwork.pxe->Mode->DhcpAck.Raw, sizeof gNetwork.pxe->Mode->DhcpAck.Raw);
  if (EFI_ERROR(status)) {
    ShimReport("error: the network-boot information could not be installed (status 0x%08X)", status);
    return status;
  }
  WatchAnimationFrames();
  return EFI_SUCCESS;
}
