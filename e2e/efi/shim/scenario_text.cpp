/*
 * Reads a file whole into one pool block, then cuts that block into lines and words without
 * copying. ReadVolumeFile adds the NUL that NextLine and NextWord stop at, and those two overwrite
 * separators with further NULs. The pointers they return therefore last only as long as the block,
 * and a text can be walked just once.
 */
#include "e2e/efi/shim/scenario_text.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kMaxScenarioBytes = 64 * 1024;

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t'; }

// Closes an EFI_FILE_PROTOCOL handle when the scope ends.
struct FileHandle {
  EFI_FILE_PROTOCOL *file = nullptr;
  ~FileHandle() {
    if (file) file->Close(file);
  }
};

}  // namespace

EFI_STATUS ReadVolumeFile(EFI_HANDLE device, const CHAR16 *path, PoolPtr<CHAR8> &contentOut) {
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  FileHandle root;
  status = fs->OpenVolume(fs, &root.file);
  if (EFI_ERROR(status)) return status;
  FileHandle file;
  status = root.file->Open(root.file, &file.file, path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;

  PoolPtr<CHAR8> content = PoolPtr<CHAR8>::Allocate(kMaxScenarioBytes + 1);
  if (!content) return EFI_OUT_OF_RESOURCES;
  UINTN used = 0;
  for (;;) {
    UINTN chunk = kMaxScenarioBytes - used;
    // The read that reports the end of the file needs room as well: 65535 bytes are accepted,
    // 65536 are refused.
    if (!chunk) return EFI_BAD_BUFFER_SIZE;  // larger than any scenario should be
    status = file.file->Read(file.file, &chunk, content.Get() + used);
    if (EFI_ERROR(status)) return status;
    if (!chunk) break;
    used += chunk;
  }
  content.Get()[used] = 0;
  contentOut = static_cast<PoolPtr<CHAR8> &&>(content);
  return EFI_SUCCESS;
}

CHAR8 *NextLine(LineCursor &cursor) {
  CHAR8 *line = cursor.next;
  if (!line || !*line) return nullptr;
  CHAR8 *end = line;
  while (*end && *end != '\n') ++end;
  // Without a final newline the cursor stays on the NUL, so the next call returns null. An empty
  // line is returned as "" and still counted.
  cursor.next = *end ? end + 1 : end;
  *end = 0;
  if (end > line && end[-1] == '\r') end[-1] = 0;
  ++cursor.number;
  return line;
}

CHAR8 *NextWord(CHAR8 *&rest) {
  while (IsBlank(*rest)) ++rest;
  if (!*rest) return nullptr;
  CHAR8 *word = rest;
  while (*rest && !IsBlank(*rest)) ++rest;
  if (*rest) *rest++ = 0;
  return word;
}
