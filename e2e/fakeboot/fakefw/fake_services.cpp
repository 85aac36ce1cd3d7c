// Runtime services for the fake hand-off, called by the test kernel through a 64-bit
// runtime-services table in the UEFI 64-bit convention, as it calls the loader's thunk.
// Variables live in a small store that fakeboot.py fills before the boot.
#include "e2e/qemu_debug_ports.h"
#include "e2e/testkernel/efi64.h"

namespace {

constexpr uint64_t kInvalidParameter = kEfiError | 2;
constexpr uint64_t kUnsupported = kEfiError | 3;
// Whatever fills the store writes to this address in the layout below, so the two sides change
// together.
constexpr uint64_t kStoreAddress = 0x184000;
constexpr uint32_t kNameUnits = 64;
constexpr uint32_t kDataBytes = 256;
constexpr uint32_t kSlots = 16;

struct FakeVariable {
  EfiGuid guid;
  uint16_t name[kNameUnits];
  uint32_t attributes;
  uint32_t size;
  uint8_t data[kDataBytes];
};
// 16 + 128 + 4 + 4 + 256, without padding.
static_assert(sizeof(FakeVariable) == 408);

// Slots 0 to count - 1 are in use, without holes; deletion closes the gap it makes.
struct FakeStore {
  uint32_t count;
  uint32_t reserved;
  FakeVariable variables[kSlots];
};

FakeStore &Store() { return *reinterpret_cast<FakeStore *>(kStoreAddress); }

// Length with the NUL, at most kNameUnits even when none is found: a four-letter name gives 5.
uint32_t NameUnits(const uint16_t *name) {
  uint32_t n = 0;
  while (n < kNameUnits - 1 && name[n]) ++n;
  return n + 1;
}

bool SameBytes(const void *a, const void *b, uint32_t length) {
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  for (uint32_t i = 0; i < length; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

void CopyBytes(void *to, const void *from, uint64_t length) {
  uint8_t *t = static_cast<uint8_t *>(to);
  const uint8_t *f = static_cast<const uint8_t *>(from);
  for (uint64_t i = 0; i < length; ++i) t[i] = f[i];
}

int Find(const uint16_t *name, const EfiGuid *guid) {
  FakeStore &s = Store();
  for (uint32_t i = 0; i < s.count; ++i) {
    const FakeVariable &v = s.variables[i];
    // Equal lengths bring both NULs into the comparison, so a name does not match a longer one
    // that starts the same way.
    if (SameBytes(&v.guid, guid, sizeof *guid) && NameUnits(v.name) == NameUnits(name) &&
        SameBytes(v.name, name, NameUnits(name) * 2))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// ms_abi is the UEFI 64-bit calling convention; used keeps functions that nothing here calls, and
// C linkage gives them plain names.
#define SERVICE extern "C" __attribute__((ms_abi, used)) uint64_t

SERVICE FakeGetTime(EfiTime *time, EfiTimeCapabilities *capabilities) {
  if (!time) return kInvalidParameter;
  *time = {};
  time->year = 2024;
  time->month = 5;
  time->day = 6;
  time->hour = 7;
  time->minute = 8;
  time->second = 9;
  time->timeZone = 2047;
  if (capabilities) *capabilities = {1, 50000000, 0};
  return kEfiSuccess;
}

SERVICE FakeGetVariable(const uint16_t *name, const EfiGuid *guid, uint32_t *attributes, uint64_t *size, void *data) {
  if (!name || !guid || !size) return kInvalidParameter;
  const int i = Find(name, guid);
  if (i < 0) return kEfiNotFound;
  const FakeVariable &v = Store().variables[i];
  // Checked before data, so a caller can pass size 0 and no buffer to learn the size it needs.
  if (*size < v.size) {
    *size = v.size;
    return kEfiBufferTooSmall;
  }
  if (!data) return kInvalidParameter;
  CopyBytes(data, v.data, v.size);
  *size = v.size;
  if (attributes) *attributes = v.attributes;
  return kEfiSuccess;
}

SERVICE FakeSetVariable(const uint16_t *name, const EfiGuid *guid, uint32_t attributes, uint64_t size,
                        const void *data) {
  if (!name || !guid || size > kDataBytes || (size && !data)) return kInvalidParameter;
  // The rules of firmware at runtime: runtime access needs boot-service access, an
  // existing variable keeps its attributes and is read-only when volatile, and only
  // non-volatile runtime variables are created.
  constexpr uint32_t kAccess = kEfiVariableBootServiceAccess | kEfiVariableRuntimeAccess;
  constexpr uint32_t kWritable = kEfiVariableNonVolatile | kEfiVariableRuntimeAccess;
  if ((attributes & kAccess) == kEfiVariableRuntimeAccess) return kInvalidParameter;
  FakeStore &s = Store();
  int i = Find(name, guid);
  if (i >= 0) {
    const uint32_t existing = s.variables[i].attributes;
    // Attributes of 0 ask for deletion, so they need not match.
    if (attributes && attributes != existing) return kInvalidParameter;
    if (!(existing & kEfiVariableNonVolatile)) return kEfiWriteProtected;
  }
  // Size 0 or neither access bit means deletion. The later slots move down one: removing slot 1 of
  // 4 copies 2 to 1 and 3 to 2.
  if (!size || !(attributes & kAccess)) {
    if (i < 0) return kEfiNotFound;
    for (uint32_t j = i; j + 1 < s.count; ++j) s.variables[j] = s.variables[j + 1];
    --s.count;
    return kEfiSuccess;
  }
  if (i < 0) {
    if ((attributes & kWritable) != kWritable) return kInvalidParameter;
    // Status 9 is UEFI's "out of resources".
    if (s.count == kSlots) return kEfiError | 9;
    i = static_cast<int>(s.count++);
  }
  FakeVariable &v = s.variables[i];
  v.guid = *guid;
  CopyBytes(v.name, name, NameUnits(name) * 2);
  // Matters for a name with no NUL in its first 63 units, which is cut to 63 and ended here.
  v.name[NameUnits(name) - 1] = 0;
  v.attributes = attributes;
  v.size = static_cast<uint32_t>(size);
  CopyBytes(v.data, data, size);
  return kEfiSuccess;
}

// The name and GUID are the cursor: an empty name starts at slot 0, and otherwise the pair must
// still be in the store, or the walk ends with an error.
SERVICE FakeGetNextVariableName(uint64_t *size, uint16_t *name, EfiGuid *guid) {
  if (!size || !name || !guid) return kInvalidParameter;
  FakeStore &s = Store();
  uint32_t next = 0;
  if (name[0]) {
    const int i = Find(name, guid);
    if (i < 0) return kInvalidParameter;
    next = static_cast<uint32_t>(i) + 1;
  }
  if (next >= s.count) return kEfiNotFound;
  const FakeVariable &v = s.variables[next];
  const uint64_t needed = NameUnits(v.name) * 2;
  // The cursor stays as it was, so the caller can repeat the call with a larger buffer.
  if (*size < needed) {
    *size = needed;
    return kEfiBufferTooSmall;
  }
  CopyBytes(name, v.name, needed);
  *guid = v.guid;
  *size = needed;
  return kEfiSuccess;
}

// The exit device ends QEMU with status 1 for this write, apart from the kernel's own
// failure exits (3 and up).
SERVICE FakeResetSystem(uint32_t, uint64_t, uint64_t, const void *) {
  __asm__ volatile("outl %0, %1" : : "a"(0u), "Nd"(kDebugExitPort));
  for (;;) __asm__ volatile("cli; hlt");
}

// Takes no parameters: in this convention the caller cleans up the stack, so the function can
// stand in for a service of any signature.
SERVICE FakeUnsupported() { return kUnsupported; }
