// NVRAM variables: the read forms the loader uses, and writes whose attributes are the
// loader's to choose. Every read takes the namespace explicitly; attributes, when asked
// for, are 0 unless the firmware reports them. Without runtime services every call fails
// with EFI_UNSUPPORTED.
#pragma once
#include "efi/efi.h"

// Whole: the variable into buffer, which has *sizeInOut bytes of room (buffer may be null
// with room 0 to ask for the size). The firmware's status is returned as it is; *sizeInOut
// is then the variable's size on success or EFI_BUFFER_TOO_SMALL, and 0 on any other answer.
[[nodiscard]] EFI_STATUS VariableRead(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN *sizeInOut,
                                      UINT32 *attributesOut = nullptr);

// The size of the variable: EFI_BUFFER_TOO_SMALL with the size when it holds data; *sizeOut
// is 0 with any other answer (success included: a variable without data).
[[nodiscard]] inline EFI_STATUS VariableSize(const CHAR16 *name, const EFI_GUID &guid, UINTN *sizeOut) {
  *sizeOut = 0;
  const EFI_STATUS status = VariableRead(name, guid, nullptr, sizeOut);
  if (status != EFI_BUFFER_TOO_SMALL) *sizeOut = 0;
  return status;
}

// Whole, into new tracked pool memory (PoolFree) with one NUL after the data when addNul.
// Null when the variable is missing, empty without addNul, or cannot be read whole; sizeOut,
// when given, gets the size of the data (without the NUL).
VOID *VariableReadPool(const CHAR16 *name, const EFI_GUID &guid, bool addNul, UINTN *sizeOut);

// Exact: success only when the stored size is exactly size bytes. A larger variable
// answers EFI_BUFFER_TOO_SMALL, a shorter one EFI_BAD_BUFFER_SIZE (its bytes may already
// be in buffer; VariableReadValue keeps the caller's value instead).
[[nodiscard]] EFI_STATUS VariableReadExact(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size,
                                           UINT32 *attributesOut = nullptr);

// Exact, for a fixed-size value: it is read aside, so value is untouched unless the
// variable is exactly sizeof(T) bytes.
template <typename T>
[[nodiscard]] EFI_STATUS VariableReadValue(const CHAR16 *name, const EFI_GUID &guid, T *value) {
  T read;
  const EFI_STATUS status = VariableReadExact(name, guid, &read, sizeof read);
  if (!EFI_ERROR(status)) *value = read;
  return status;
}

// At most size bytes: a shorter variable fills the start of buffer and leaves the rest as
// it was; a larger one answers EFI_BUFFER_TOO_SMALL. readOut, when given, gets the bytes
// read (0 on failure).
[[nodiscard]] EFI_STATUS VariableReadAtMost(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size,
                                            UINTN *readOut = nullptr, UINT32 *attributesOut = nullptr);

// Read-and-delete, for secrets the kernel leaves for one boot: at most size bytes, then the
// variable is deleted whenever it exists. One that is too large holds the secret all the
// same: it is deleted too, buffer is wiped and EFI_BUFFER_TOO_SMALL returned. A missing
// or unreadable variable is left alone and its status returned. A read whose delete is
// refused still succeeds, as EFI_WARN_DELETE_FAILURE (a warning, not an error).
[[nodiscard]] EFI_STATUS VariableTake(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size,
                                      UINTN *readOut = nullptr);

// Writes the variable with these attributes; when the write is refused because an existing
// one has other attributes, that one is deleted and the write made again. Firmware refuses
// a write that names other attributes than the existing variable has, so a variable left
// behind by an older loader, a tool or the user would otherwise block the write for good.
// Only for variables whose whole value the caller rewrites: the old value is lost even when
// the second write fails.
[[nodiscard]] EFI_STATUS WriteVariableOwnAttributes(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                    UINTN size, const VOID *data);
