// Runtime services of the simulated firmware: variables with attributes, the virtual
// clock behind GetTime, and recorded resets and address-map changes.
#include <cstring>
#include <stdexcept>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {

// The address-map switch lives in sim_runtime_map.cpp.
EFI_STATUS EFIAPI SimSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *);
EFI_STATUS EFIAPI SimConvertPointer(UINTN, void **);

namespace {

std::u16string NameOf(const CHAR16 *name) { return name ? std::u16string(name) : std::u16string(); }

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
  if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
  // Variables are keyed by name and GUID bytes together, so one name can exist under several
  // GUIDs.
  auto it = S().variables.find({NameOf(name), GuidKey(*guid)});
  if (it == S().variables.end()) return EFI_NOT_FOUND;
  if (S().bootServicesExited && !(it->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_NOT_FOUND;
  const UINTN needed = it->second.data.size();
  if (attributes) *attributes = it->second.attributes;
  // A caller can ask for the size with *size 0 and null data, because this check comes before the
  // one on data. The attributes are already filled in by then.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data && needed) return EFI_INVALID_PARAMETER;
  if (needed) std::memcpy(data, it->second.data.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// The write rules of real firmware: an existing variable keeps its attributes (a write or
// a delete naming others is refused; a delete may name none), runtime access needs boot-
// service access, and once boot services are gone only non-volatile runtime variables can
// be written or deleted (volatile ones are read-only then).
EFI_STATUS EFIAPI SetVariableService(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                     const void *data) {
  if (!name || !name[0] || !guid) return EFI_INVALID_PARAMETER;
  if (size && !data) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((attributes & kAccess) == EFI_VARIABLE_RUNTIME_ACCESS) return EFI_INVALID_PARAMETER;
  // A non-volatile variable nobody could read is refused rather than taken as a delete.
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  const bool atRuntime = S().bootServicesExited;
  // Attributes without either access bit mean a delete even when size is nonzero.
  const bool deleting = size == 0 || !(attributes & kAccess);
  auto key = std::make_pair(NameOf(name), GuidKey(*guid));
  auto it = S().variables.find(key);
  if (it != S().variables.end()) {
    const UINT32 existing = it->second.attributes;
    // This test precedes the attribute comparison, so after the exit a boot-only variable answers
    // write-protected whatever attributes are named. A volatile runtime variable gets that answer
    // only once the attributes match or are 0.
    if (atRuntime && !(existing & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_WRITE_PROTECTED;
    if (attributes != 0 && attributes != existing) return EFI_INVALID_PARAMETER;
    if (atRuntime && !(existing & EFI_VARIABLE_NON_VOLATILE)) return EFI_WRITE_PROTECTED;
    if (deleting) {
      S().variables.erase(it);
      return EFI_SUCCESS;
    }
  } else {
    if (deleting) return EFI_NOT_FOUND;
    if (atRuntime && (attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
                         (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS))
      return EFI_INVALID_PARAMETER;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  // Both branches above return for a delete, so size is nonzero and data non-null here.
  S().variables[key] = Variable{attributes, Bytes(p, p + size)};
  return EFI_SUCCESS;
}

// Walks the variables in map order, by name and then GUID bytes. An empty name starts the walk;
// otherwise the caller hands back the last name and GUID, which are looked up afresh. No position
// is kept between calls, so erasing the variable just returned makes the next call fail with
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
  auto &vars = S().variables;
  auto it = vars.begin();
  if (name[0]) {
    it = vars.find({NameOf(name), GuidKey(*guid)});
    if (it == vars.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == vars.end()) return EFI_NOT_FOUND;
  // The size is in bytes and includes the terminator: a four-letter name needs (4 + 1) * 2 = 10.
  // If that does not fit, name and guid stay unchanged for the retry.
  const UINTN needed = (it->first.first.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.first.c_str(), needed);
  std::memcpy(guid, it->first.second.data(), sizeof(EFI_GUID));
  *size = needed;
  return EFI_SUCCESS;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, as it indexes the table.
unsigned MonthDays(unsigned m, unsigned y) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (!time) return EFI_INVALID_PARAMETER;
  EFI_TIME t = S().baseTime;
  uint64_t seconds = S().clock / 1000000000ull;
  t.Nanosecond = static_cast<UINT32>(S().clock % 1000000000ull);
  // Add whole seconds with carries; the clock moves forward only.
  uint64_t total = t.Second + seconds;
  // Each division carries into the next field. With a base of 23:59:50 and 75 seconds gone, total
  // is 125: second 5, carry 2; minute 61 becomes 1, carry 1; hour 24 becomes 0, and one day is
  // left over.
  t.Second = total % 60;
  total = t.Minute + total / 60;
  t.Minute = total % 60;
  total = t.Hour + total / 60;
  t.Hour = total % 24;
  uint64_t days = total / 24;
  // Days are added one at a time because the month length changes on the way: one day after 28
  // February is the 29th in 2024 but 1 March in 2023.
  while (days--) {
    if (++t.Day > MonthDays(t.Month, t.Year)) {
      t.Day = 1;
      if (++t.Month > 12) {
        t.Month = 1;
        ++t.Year;
      }
    }
  }
  *time = t;
  if (capabilities) *capabilities = {1, 50000000, 0};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimeService(EFI_TIME *time) {
  if (!time) return EFI_INVALID_PARAMETER;
  SetTime(*time);
  return EFI_SUCCESS;
}

// Throws the reset so that the calling code does not run on, as after a real reset. The text is
// read up to a NUL or size / 2 units, whichever comes first, so unterminated data is not overrun.
void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, void *data) {
  SystemReset reset{type, status, {}};
  const auto *text = static_cast<const char16_t *>(data);
  for (UINTN i = 0; text && i < size / 2 && text[i]; ++i) reset.text.push_back(text[i]);
  if (S().resetReturnsAfterExit && S().bootServicesExited) {
    S().returnedResets.push_back(reset);
    return;
  }
  throw reset;
}

}  // namespace

void InstallRuntimeServices(EFI_RUNTIME_SERVICES &rt) {
  rt = {};
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The major version is in the upper 16 bits and the minor in the lower: 2.70 is 0x00020046.
  rt.Hdr.Revision = (2u << 16) | 70;
  rt.Hdr.HeaderSize = sizeof rt;
  rt.GetTime = GetTime;
  rt.SetTime = SetTimeService;
  rt.GetVariable = GetVariable;
  rt.GetNextVariableName = GetNextVariableName;
  rt.SetVariable = SetVariableService;
  rt.ResetSystem = ResetSystem;
  rt.SetVirtualAddressMap = SimSetVirtualAddressMap;
  rt.ConvertPointer = SimConvertPointer;
}

}  // namespace simfw::detail

namespace simfw {

using namespace detail;

void ResetSystemReturnsAfterExit(bool returns) { S().resetReturnsAfterExit = returns; }
const std::vector<SystemReset> &ReturnedResets() { return S().returnedResets; }

// Stores directly, without the checks of SetVariableService, so it can replace a variable under
// other attributes or store an empty one, even after the exit.
void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data) {
  S().variables[{name, GuidKey(guid)}] = Variable{attributes, data};
}

std::optional<Bytes> GetVariable(const std::u16string &name, const EFI_GUID &guid) {
  auto it = S().variables.find({name, GuidKey(guid)});
  if (it == S().variables.end()) return std::nullopt;
  return it->second.data;
}

// Restarting the clock at 0 makes GetTime answer exactly this time until the clock moves, and
// NowNanoseconds counts from here.
void SetTime(const EFI_TIME &time) {
  S().baseTime = time;
  S().clock = 0;
}

uint64_t NowNanoseconds() { return S().clock; }

void AdvanceClock(uint64_t nanoseconds) {
  S().clock += nanoseconds;
  // With a timer due at 25 ms and a 10 ms tick, the last look left 30 ms here, so advancing to 29
  // ms skips the search. Notify functions may run inside this call.
  if (S().clock >= S().noTimerDueBefore) FireDueTimers();
}

}  // namespace simfw
