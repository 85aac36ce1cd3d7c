// File access: one handle type for a file on the boot volume, a file fetched whole
// through the boot device's load-file protocol (network boot), or a buffer in memory.
// Paths are UTF-8 with "\" as separator, relative to the boot volume's root folder.
#pragma once
#include "efi/efi.h"

struct FileHandle {
  EFI_FILE_PROTOCOL *file;               // an open volume file
  EFI_LOAD_FILE_PROTOCOL *loadFile;      // fetches the file named by devicePath
  EFI_DEVICE_PATH_PROTOCOL *devicePath;  // private copy, owned by the handle
  UINT8 *buffer;                         // the whole file, owned by the handle
  UINT32 position;                       // load-file and memory reads
  UINT32 size;                           // load-file and memory reads; 0 until known
};
static_assert(sizeof(FileHandle) == 24);

// What FileOpen is asked to open.
constexpr UINT32 kFileOpenAny = 0;
constexpr UINT32 kFileOpenKernel = 1;
constexpr UINT32 kFileOpenRamDisk = 2;

// The shared name buffer holds this many UTF-16 units and the NUL.
constexpr UINTN kFileNameMaxUnits = 1022;
// Volume files are read in pieces of at most this size per firmware call.
constexpr UINTN kFileReadChunk = 0x100000;

// The boot volume: set by boot-volume discovery, both null at start.
struct FileBootVolume {
  EFI_FILE_PROTOCOL *rootFolder;     // relative paths start here
  EFI_LOAD_FILE_PROTOCOL *loadFile;  // only when the boot device has no file system
};
void FileSetBootVolume(const FileBootVolume &volume);
FileBootVolume FileGetBootVolume();
// A load-file boot: a load-file protocol and no root folder.
bool IsLoadFileBoot();

// Opens path (or, on a load-file boot, the file devicePath names) for reading.
[[nodiscard]] EFI_STATUS FileOpen(const CHAR8 *path, const EFI_DEVICE_PATH_PROTOCOL *devicePath, FileHandle *handleOut,
                                  UINT32 mode);
// Makes a closed handle read from buffer (pool memory, which the handle then owns).
void FileOpenMemory(FileHandle *handle, UINT8 *buffer, UINT32 size);
// Reads up to length bytes at the current position; with once a volume file stops after
// the first chunk the firmware delivers. bytesReadOut may be null.
[[nodiscard]] EFI_STATUS FileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesReadOut, bool once);
[[nodiscard]] EFI_STATUS FileSeek(FileHandle *handle, UINT64 position);
[[nodiscard]] EFI_STATUS FileGetSize(FileHandle *handle, UINT64 *sizeOut);
// A new EFI_FILE_INFO record (PoolFree); volume files only.
[[nodiscard]] EFI_STATUS FileGetInfo(FileHandle *handle, EFI_FILE_INFO **infoOut);
// Releases everything the handle holds and zeroes it; a zeroed handle is left alone.
void FileClose(FileHandle *handle);

// The whole file in a new pool buffer (with one NUL after the data when addNul).
// bootFilePath, on a load-file boot, is the loader's own file path: path is fetched from
// beside it. On failure the buffer is null and the size 0.
[[nodiscard]] EFI_STATUS ReadWholeFile(const EFI_DEVICE_PATH_PROTOCOL *bootFilePath, const CHAR8 *path,
                                       void **bufferOut, UINTN *sizeOut, bool addNul);

// Closes a handle when the scope ends.
class FileGuard {
 public:
  explicit FileGuard(FileHandle *handle) : handle_(handle) {}
  ~FileGuard() { FileClose(handle_); }
  FileGuard(const FileGuard &) = delete;
  FileGuard &operator=(const FileGuard &) = delete;

 private:
  FileHandle *handle_;
};
