// The firmware's answers in a network boot, from arbitrary bytes: the network-boot
// interface's DHCP and BSDP responses (status, claimed size, bytes) and the load-file
// protocol's replies to size queries and transfers (status, claimed size, bytes), through
// the loader's reads of whole files, pieces and seeks. The stand-in protocols write only
// inside the buffers they are given, as any firmware must; what they claim is arbitrary.
// Afterwards every pool block is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/protocols/network_boot.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "devicetree/device_tree.h"
#include "netboot/netboot.h"
#include "tests/simfw/simfw.h"

namespace {

FuzzedDataProvider *gIn = nullptr;
std::vector<uint8_t> gFile;  // what a well-behaved server would send
bool gWellBehaved = false;

constexpr EFI_STATUS kStatuses[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,     EFI_NOT_FOUND,
                                    EFI_TIMEOUT, EFI_ABORTED,          EFI_INVALID_PARAMETER};

// One reply: writes at most *size bytes into buffer, then claims a size and a status.
EFI_STATUS Reply(UINTN *size, void *buffer) {
  FuzzedDataProvider &in = *gIn;
  if (gWellBehaved) {
    if (!buffer || *size < gFile.size()) {
      *size = gFile.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!gFile.empty()) std::memcpy(buffer, gFile.data(), gFile.size());
    *size = gFile.size();
    return EFI_SUCCESS;
  }
  const EFI_STATUS status = kStatuses[in.ConsumeIntegralInRange<size_t>(0, std::size(kStatuses) - 1)];
  if (buffer && *size) {
    const std::vector<uint8_t> bytes =
        in.ConsumeBytes<uint8_t>(std::min<size_t>(*size, in.ConsumeIntegral<uint16_t>()));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  }
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      break;  // the size as asked
    case 1:
      *size = gFile.size();
      break;
    case 2:
      *size = in.ConsumeIntegralInRange<UINTN>(0, 0x20000);
      break;
    case 3:
      *size = 0;
      break;
    // Sizes at the edges of the counters, or up to 1 MiB.
    default: {
      constexpr UINTN kEdges[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu, 0x10000u, 0xFFFFu};
      *size = in.ConsumeBool() ? kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)]
                               : in.ConsumeIntegralInRange<UINTN>(0, 0x100000);
      break;
    }
  }
  return status;
}

// The simulated firmware with 64 MiB of pool: a claimed size beyond it is refused as a real
// machine would, instead of reaching the host's allocator (where the fuzzer counts it as
// running out of memory).
decltype(EFI_BOOT_SERVICES::AllocatePool) gSimAllocatePool = nullptr;
EFI_STATUS EFIAPI AllocatePoolOf64MiB(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (size > (UINTN{64} << 20)) return EFI_OUT_OF_RESOURCES;
  return gSimAllocatePool(type, size, buffer);
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size, void *buffer) {
  return Reply(size, buffer);
}
EFI_STATUS EFIAPI GetResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *, UINTN *size, void *buffer) {
  return Reply(size, buffer);
}

void PublishAnswers(FuzzedDataProvider &in) {
  if (DeviceTreeInitialize() != EFI_SUCCESS) __builtin_trap();
  NETWORK_BOOT_INFORMATION_PROTOCOL information = {in.ConsumeBool() ? GetResponse : nullptr,
                                                   in.ConsumeBool() ? GetResponse : nullptr};
  EFI_HANDLE handle = nullptr;
  if (gBS->InstallProtocolInterface(&handle, const_cast<EFI_GUID *>(&NETWORK_BOOT_INFORMATION_PROTOCOL_GUID),
                                    EFI_NATIVE_INTERFACE, &information) != EFI_SUCCESS)
    __builtin_trap();
  if (PublishNetworkBootInfo(in.ConsumeBool() ? handle : nullptr) != EFI_SUCCESS) __builtin_trap();
  if (const DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false)) {
    for (const char *name : {"dhcp-response", "bsdp-response"}) {
      UINT32 length = 0;
      if (DeviceTreeGetProperty(chosen, name, &length) && length > 65535) __builtin_trap();
    }
  }
  DeviceTreeReset();
}

void ReadThroughLoadFile(FuzzedDataProvider &in) {
  EFI_LOAD_FILE_PROTOCOL protocol = {LoadFile};
  FileSetBootVolume({nullptr, &protocol});
  const simfw::Bytes beside =
      simfw::DevicePathBuilder().Mac((const uint8_t[6]){2, 0, 0, 0, 0, 1}).File(u"\\boot\\dida.zur").End();
  const auto *bootFile = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(beside.data());
  if (in.ConsumeBool()) {
    void *buffer = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = ReadWholeFile(bootFile, "com.example.Boot.plist", &buffer, &size, in.ConsumeBool());
    if (EFI_ERROR(status) ? buffer || size : !buffer && size) __builtin_trap();
    PoolFree(buffer);
  } else {
    FileHandle file = {};
    FileGuard guard(&file);
    if (FileOpen("System\\Library\\Kernels\\kernel", in.ConsumeBool() ? bootFile : nullptr, &file, kFileOpenAny) !=
        EFI_SUCCESS)
      __builtin_trap();
    for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
      switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
          std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<size_t>(0, 4096));
          UINTN got = 0;
          const EFI_STATUS status = FileRead(&file, buffer.data(), buffer.size(), &got, in.ConsumeBool());
          if (!EFI_ERROR(status) && got > buffer.size()) __builtin_trap();
          break;
        }
        case 1:
          (void)FileSeek(&file, in.ConsumeIntegralInRange<UINT64>(0, 5000));
          break;
        default: {
          UINT64 size = 0;
          (void)FileGetSize(&file, &size);
          break;
        }
      }
    }
  }
  FileSetBootVolume({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) return 0;
  simfw::Reset();
  if (gBS->AllocatePool != AllocatePoolOf64MiB) {
    gSimAllocatePool = gBS->AllocatePool;
    gBS->AllocatePool = AllocatePoolOf64MiB;
  }
  FuzzedDataProvider in(data, size);
  gIn = &in;
  gWellBehaved = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  gFile = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 3000));
  if (in.ConsumeBool())
    PublishAnswers(in);
  else
    ReadThroughLoadFile(in);
  gIn = nullptr;
  if (MemoryLiveCount() != 0) __builtin_trap();
  return 0;
}
