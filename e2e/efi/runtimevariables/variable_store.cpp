/*
 * Keeps variables as records laid end to end in one caller-supplied buffer and answers the
 * firmware's get, enumerate and set calls from it. A record has no index or link: Find walks from
 * offset 0, adding each RecordSize until it reaches store.used. New records go in at store.used in
 * two steps, VariableStoreReserve and then VariableStoreCommit, with the data copied in between.
 * Removal closes the gap at once, so the bytes below used are live records without holes.
 * VariableStoreInit must run before the other calls.
 */
#include "e2e/efi/runtimevariables/variable_store.h"

#include "firmware/text.h"

namespace {

// Attributes this store understands; authenticated and append writes are not offered.
constexpr UINT32 kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kMaxNameUnits = 1024;

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
UINTN Padded(UINTN n) { return (n + 3) & ~static_cast<UINTN>(3); }
// A 10-byte name with 3 bytes of data takes 28 + Padded(13) = 44 bytes.
UINTN RecordSize(const VariableRecord &r) { return sizeof(VariableRecord) + Padded(r.nameBytes + r.dataSize); }

VariableRecord *RecordAt(const VariableStore &store, UINTN offset) {
  return reinterpret_cast<VariableRecord *>(store.bytes + offset);
}
CHAR16 *NameOf(VariableRecord *r) { return reinterpret_cast<CHAR16 *>(r + 1); }
// Data starts right after the name with no padding between them, so it may be only 2-byte aligned;
// copy it out rather than casting the pointer to a wider type.
UINT8 *DataOf(VariableRecord *r) { return reinterpret_cast<UINT8 *>(r + 1) + r->nameBytes; }

// Bytes of a NUL-terminated name, NUL included; 0 when empty or too long.
UINTN NameBytes(const CHAR16 *name) {
  UINTN units = 0;
  while (units < kMaxNameUnits && name[units]) ++units;
  // The longest accepted name is 1023 units plus its NUL.
  if (!units || units == kMaxNameUnits) return 0;
  return (units + 1) * sizeof(CHAR16);
}

bool Matches(VariableRecord *r, const CHAR16 *name, UINTN nameBytes, const EFI_GUID *guid) {
  // Lengths are compared first, so the name comparison stays inside both names.
  return r->nameBytes == nameBytes && !MemCompare(&r->guid, guid, sizeof(EFI_GUID)) &&
         !MemCompare(NameOf(r), name, nameBytes);
}

// Offset of the record, or store.used when there is none.
UINTN Find(const VariableStore &store, const CHAR16 *name, UINTN nameBytes, const EFI_GUID *guid) {
  UINTN offset = 0;
  while (offset < store.used) {
    VariableRecord *r = RecordAt(store, offset);
    if (Matches(r, name, nameBytes, guid)) return offset;
    offset += RecordSize(*r);
  }
  return store.used;
}

// Slides the later records down over the removed one. With records of 44, 40 and 36 bytes,
// removing the one at offset 44 moves 36 bytes from 84 to 44, and used drops from 120 to 80.
// Offsets past the removed record are stale afterwards.
void Remove(VariableStore &store, UINTN offset) {
  const UINTN size = RecordSize(*RecordAt(store, offset));
  MemCopy(store.bytes + offset, store.bytes + offset + size, store.used - offset - size);
  store.used -= size;
}

}  // namespace

void VariableStoreInit(VariableStore &store, void *buffer, UINTN capacity) {
  store.bytes = static_cast<UINT8 *>(buffer);
  store.capacity = capacity & ~static_cast<UINTN>(3);  // records stay 4-byte aligned
  // The buffer needs no clearing, because the lookups read nothing at or beyond used.
  store.used = 0;
}

EFI_STATUS VariableStoreGet(const VariableStore &store, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                            UINTN *dataSize, void *data) {
  if (!name || !guid || !dataSize) return EFI_INVALID_PARAMETER;
  const UINTN nameBytes = NameBytes(name);
  if (!nameBytes) return EFI_NOT_FOUND;
  const UINTN offset = Find(store, name, nameBytes, guid);
  if (offset == store.used) return EFI_NOT_FOUND;
  VariableRecord *r = RecordAt(store, offset);
  if (attributes) *attributes = r->attributes;  // on a short buffer too, as firmware does now
  if (*dataSize < r->dataSize) {
    *dataSize = r->dataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a caller can pass null data with a zero size to learn how much room
  // a value needs.
  if (!data && r->dataSize) return EFI_INVALID_PARAMETER;
  MemCopy(data, DataOf(r), r->dataSize);
  *dataSize = r->dataSize;
  return EFI_SUCCESS;
}

// An empty name asks for the first record; otherwise the record after the named one is returned.
// The order is that of the buffer, and rewriting a variable moves it to the end, so a write during
// an enumeration can change what comes next.
EFI_STATUS VariableStoreNextName(const VariableStore &store, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (!nameSize || !name || !guid || *nameSize < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  UINTN offset = 0;
  if (name[0]) {
    // The previous name must be terminated inside the caller's buffer and exist here.
    UINTN units = 0;
    while (units < *nameSize / sizeof(CHAR16) && name[units]) ++units;
    if (units == *nameSize / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
    const UINTN nameBytes = (units + 1) * sizeof(CHAR16);
    offset = Find(store, name, nameBytes, guid);
    if (offset == store.used) return EFI_INVALID_PARAMETER;
    offset += RecordSize(*RecordAt(store, offset));
  }
  if (offset == store.used) return EFI_NOT_FOUND;
  VariableRecord *r = RecordAt(store, offset);
  // The name and GUID are left alone here, so the caller can retry from the same position with a
  // larger buffer.
  if (*nameSize < r->nameBytes) {
    *nameSize = r->nameBytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemCopy(name, NameOf(r), r->nameBytes);
  *guid = r->guid;
  *nameSize = r->nameBytes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStoreSet(VariableStore &store, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                            UINTN dataSize, const void *data) {
  if (!name || !guid || (dataSize && !data)) return EFI_INVALID_PARAMETER;
  const UINTN nameBytes = NameBytes(name);
  if (!nameBytes) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnownAttributes) return EFI_UNSUPPORTED;
  // The rules of firmware once boot services are gone: runtime access needs boot-service
  // access; an existing variable keeps its attributes (a delete may name none) and is
  // read-only when volatile; only non-volatile runtime variables can be created.
  constexpr UINT32 kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kWritable = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((attributes & kAccess) == EFI_VARIABLE_RUNTIME_ACCESS) return EFI_INVALID_PARAMETER;
  // A write without data, or with neither access attribute, is a delete.
  const bool deleting = !dataSize || !(attributes & kAccess);
  const UINTN offset = Find(store, name, nameBytes, guid);
  const bool exists = offset != store.used;
  if (exists) {
    const UINT32 existing = RecordAt(store, offset)->attributes;
    // Zero attributes pass this test, but they have already made the call a delete, so a stored
    // record never loses its attributes this way.
    if (attributes && attributes != existing) return EFI_INVALID_PARAMETER;
    if (!(existing & EFI_VARIABLE_NON_VOLATILE)) return EFI_WRITE_PROTECTED;
  }
  if (deleting) {
    if (!exists) return EFI_NOT_FOUND;
    Remove(store, offset);
    return EFI_SUCCESS;
  }
  if (!exists && (attributes & kWritable) != kWritable) return EFI_INVALID_PARAMETER;
  const UINTN oldSize = exists ? RecordSize(*RecordAt(store, offset)) : 0;
  // This sum can wrap for a huge dataSize; the next line tests dataSize against the capacity
  // first, and then the wrapped value is not used.
  const UINTN newSize = sizeof(VariableRecord) + Padded(nameBytes + dataSize);
  // The old record counts as free space: with capacity 100, used 80, an old record of 40 and a new
  // one of 56, the result is 96 and fits. Testing before Remove keeps the old value when the new
  // one does not fit.
  if (dataSize > store.capacity || store.used - oldSize + newSize > store.capacity) return EFI_OUT_OF_RESOURCES;
  if (exists) Remove(store, offset);
  void *place = nullptr;
  UINTN room = 0;
  // Cannot fail here: the check above covered the whole record, and the reservation needs no more
  // than that.
  VariableStoreReserve(store, nameBytes, &place, &room);
  MemCopy(place, data, dataSize);
  VariableStoreCommit(store, name, nameBytes, guid, attributes, dataSize);
  return EFI_SUCCESS;
}

// Changes nothing in the store, so a reservation that is not committed needs no undoing and the
// next one gets the same place. The room allows for padding: with 100 bytes free and a 10-byte
// name, fixed is 40 and the room 60, and a record that fills it takes 28 + Padded(70) = 100.
BOOLEAN VariableStoreReserve(VariableStore &store, UINTN nameBytes, void **dataOut, UINTN *roomOut) {
  const UINTN fixed = sizeof(VariableRecord) + Padded(nameBytes);
  if (store.capacity - store.used < fixed) return false;
  VariableRecord *r = RecordAt(store, store.used);
  *dataOut = reinterpret_cast<UINT8 *>(r + 1) + nameBytes;
  *roomOut = store.capacity - store.used - fixed;
  return true;
}

// Does no checking of its own: nameBytes must be the value given to VariableStoreReserve, and
// dataSize at most the room it returned. The data is already in place behind the space for the
// name.
void VariableStoreCommit(VariableStore &store, const CHAR16 *name, UINTN nameBytes, const EFI_GUID *guid,
                         UINT32 attributes, UINTN dataSize) {
  VariableRecord *r = RecordAt(store, store.used);
  r->guid = *guid;
  r->attributes = attributes;
  r->nameBytes = static_cast<UINT32>(nameBytes);
  r->dataSize = static_cast<UINT32>(dataSize);
  MemCopy(NameOf(r), name, nameBytes);
  // Comes last, since RecordSize reads the sizes just stored, and raising used is what makes the
  // record visible to Find.
  store.used += RecordSize(*r);
}
