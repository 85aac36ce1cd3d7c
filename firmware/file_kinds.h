// The three kinds of FileHandle, as the file-access sources share them.
#pragma once
#include "firmware/file.h"

inline bool FileIsLoadFile(const FileHandle *h) { return h->loadFile != nullptr; }
inline bool FileIsMemory(const FileHandle *h) { return !h->loadFile && !h->file && h->buffer; }
inline bool FileIsVolume(const FileHandle *h) { return !h->loadFile && h->file != nullptr; }

// Copies from the handle's buffer at its position.
[[nodiscard]] EFI_STATUS MemoryFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead);
[[nodiscard]] EFI_STATUS LoadFileGetSize(FileHandle *handle, UINT64 *sizeOut);
[[nodiscard]] EFI_STATUS LoadFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead);
[[nodiscard]] EFI_STATUS VolumeFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead, bool once);
[[nodiscard]] EFI_STATUS VolumeFileGetSize(FileHandle *handle, UINT64 *sizeOut);
