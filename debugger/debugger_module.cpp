// The one loaded module the host finds through the module list that GetVersion reports.
#include "debugger/debugger_internal.h"
#include "debugger/kd_protocol.h"
#include "arch/image_state.h"
#include "firmware/loader_image_name.h"
#include "firmware/pe_headers.h"
#include "firmware/physical.h"
#include "firmware/text.h"

namespace {

// Length in bytes without the terminating zero: 8 characters of 2 bytes each.
constexpr UINT16 kImageNameBytes = (sizeof kLoaderImageName / sizeof kLoaderImageName[0] - 1) * sizeof(CHAR16);
static_assert(kImageNameBytes == 16);

IMAGE_STATE constinit KdLoadedModule32 gModule = {};
IMAGE_STATE constinit KdListHead32 gModuleList = {};

// The record holds 32-bit addresses, so what it points to must lie below 4 GB.
UINT32 Address(const void *p) { return static_cast<UINT32>(PtrToPhys(p)); }

}  // namespace

// The headers are looked up before anything is changed, so a failure leaves the previous record
// and list intact.
EFI_STATUS ModuleRecordBuild(const void *imageBase) {
  const PeNtHeaders32 *nt = FindPeHeaders(imageBase);
  if (!nt) return EFI_INVALID_PARAMETER;
  gModule = {};
  // Together with the head's links set at the end, this forms a circular list of one: following
  // either link from the head reaches the module, and once more returns to the head.
  gModule.forwardLink = Address(&gModuleList);
  gModule.backwardLink = Address(&gModuleList);
  gModule.imageBase = Address(imageBase);
  gModule.entryPoint = Address(imageBase) + nt->addressOfEntryPoint;
  gModule.imageSize = nt->sizeOfImage;
  const KdCountedString32 name = {kImageNameBytes, kImageNameBytes, Address(kLoaderImageName)};
  gModule.fullName = name;
  gModule.baseName = name;
  gModule.flags = 0;
  gModule.loadCount = 1;
  gModule.checksum = nt->checkSum;
  gModuleList.forwardLink = Address(&gModule);
  gModuleList.backwardLink = Address(&gModule);
  return EFI_SUCCESS;
}

// Drops just the name pointers and lengths; the links, base and size stay readable.
void ModuleRecordClearNames() {
  gModule.fullName = {};
  gModule.baseName = {};
}

const KdLoadedModule32 *ModuleRecord() { return &gModule; }
const KdListHead32 *ModuleListHead() { return &gModuleList; }
