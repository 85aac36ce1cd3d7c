// Every device-path helper on arbitrary bytes that the bounded check lets through: no
// helper may read past the input (an exact-size block) or write past what it allocated,
// results are well formed, and every path returned is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "fuzz/fuzz_support.h"
#include "tests/simfw/simfw.h"

namespace {

// Installed for its address only: its function pointers are null, so nothing may call through it.
EFI_BLOCK_IO_PROTOCOL gBlockIo = {};

// A new path must be well formed inside the bytes allocated for it.
void CheckResult(EFI_DEVICE_PATH_PROTOCOL *path, size_t allocated) {
  // Null passes, since the caller may have made the allocation fail.
  if (!path) return;
  FuzzCheck(DevicePathIsValid(path, allocated));
  FuzzCheck(DevicePathIsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(path) +
                                                                               DevicePathBodySize(path))));
}

void Text(const EFI_DEVICE_PATH_PROTOCOL *path, bool whole) {
  CHAR8 *text = DevicePathToFileText(path, whole);
  // A UTF-16 unit takes two path bytes and at most three in UTF-8, so three per path byte is a
  // loose ceiling.
  if (text) FuzzCheck(std::strlen(text) <= 3 * DevicePathSize(path));
  PoolFree(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  const uint8_t control = in.ConsumeIntegral<uint8_t>();
  const std::string name = in.ConsumeRandomLengthString(40);
  const int32_t partition = in.ConsumeIntegralInRange<int32_t>(-1, 8);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(block.get());
  // The helpers below get no length and rely on the path's own node sizes, so nothing may walk it
  // before this check.
  if (!DevicePathIsValid(path, bytes.size())) return 0;

  const size_t pathSize = DevicePathSize(path);
  // The body size leaves out the four-byte end node, which the full size counts.
  FuzzCheck(pathSize <= bytes.size() && pathSize == DevicePathBodySize(path) + 4);
  // These three run for their reads alone; their results are not checked.
  DevicePathNodeCount(path);
  DevicePathIsNetwork(path);
  GetGptPartitionNumber(path);
  const EFI_DEVICE_PATH_PROTOCOL *file = DevicePathFindNode(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  FuzzCheck(!file || (reinterpret_cast<const UINT8 *>(file) >= block.get() &&
                      reinterpret_cast<const UINT8 *>(file) < block.get() + pathSize));

  // The input's path as a block device, which FindPartitionHandle may give back.
  EFI_HANDLE same = simfw::NewHandle();
  simfw::InstallProtocol(same, EFI_BLOCK_IO_PROTOCOL_GUID, &gBlockIo);
  // Only the path's own bytes are kept, without whatever input follows its end node.
  simfw::InstallProtocol(same, EFI_DEVICE_PATH_PROTOCOL_GUID,
                         simfw::KeepBytes(simfw::Bytes(block.get(), block.get() + pathSize)));

  // Bit 7 turns failures on and the low three bits set the count, so 0x83 passes 3. Arming waits
  // until the handle is set up, so only the helpers up to the reset below are affected.
  if (control & 0x80) simfw::FailAllocationsAfter(control & 0x07);
  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(path);
  CheckResult(copy, pathSize);
  // The last four bytes are not compared, so the copy's end node need not match byte for byte.
  if (copy) FuzzCheck(DevicePathSize(copy) == pathSize && std::memcmp(copy, path, pathSize - 4) == 0);
  EFI_DEVICE_PATH_PROTOCOL *joined = DevicePathAppend(path, copy);
  // Joining keeps one of the two end nodes: two 20-byte paths need 36 bytes. The copy may be null
  // here after a failed allocation.
  CheckResult(joined, 2 * pathSize - 4);
  PoolFree(joined);
  EFI_DEVICE_PATH_PROTOCOL *withFile = DevicePathAppendFile(path, u"\\EFI\\BOOT\\x.efi");
  // The added node is a 4-byte header and 16 UTF-16 units, the 15 characters and their NUL, hence
  // 32 bytes.
  CheckResult(withFile, pathSize + 4 + 32);
  PoolFree(withFile);
  Text(path, true);
  Text(path, false);
  for (bool keepFolder : {true, false}) {
    EFI_DEVICE_PATH_PROTOCOL *sibling = MakeSiblingFilePath(path, name.c_str(), keepFolder);
    // The name counts up to its first NUL, at two bytes a character plus a two-byte terminator:
    // "abc" adds at most 8.
    CheckResult(sibling, pathSize + 2 * std::strlen(name.c_str()) + 2);
    if (sibling) {
      // A sibling can only come from a path that has a file node to replace.
      FuzzCheck(file != nullptr);
      Text(sibling, true);
    }
    PoolFree(sibling);
  }
  simfw::FailAllocationsAfter(-1);
  const EFI_HANDLE found = FindPartitionHandle(path, partition);
  FuzzCheck(!found || found == same);
  // The copy is freed last because the append above reads it; after this no tracked allocation may
  // remain.
  PoolFree(copy);
  FuzzCheck(MemoryLiveCount() == 0);
  return 0;
}
