// The conformance cases. Each one leaves the firmware as it found it (what it allocates,
// creates or installs it gives back), except the last, which leaves boot services.
#include "tests/conformance/conformance_cases.h"

#include "firmware/device_path.h"
#include "firmware/format.h"
#include "firmware/text.h"

namespace {

// The pointer is read from the system table on each call, not cached. A successful
// ExitBootServices clears it there, so code that runs after the exit cannot come through here;
// ExitBootServicesNow takes its own copy beforehand.
EFI_BOOT_SERVICES *Bs(const ConformanceContext &c) { return c.systemTable->BootServices; }
// The variable cases reach the firmware through this pointer, which ExitBootServicesNow expects to
// find still set after the exit.
EFI_RUNTIME_SERVICES *Rt(const ConformanceContext &c) { return c.systemTable->RuntimeServices; }

// Appends one formatted piece to the answer, so a case builds its text by calling this in a fixed
// order. That order matters as much as the values: ConformanceAccepted compares the whole text, so
// a moved, renamed or added key needs the same change in the table.
void Put(ConformanceAnswer &a, const CHAR8 *format, ...) {
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  // Pieces are joined by one space. An empty answer gets none, so the text never starts with a
  // space, and the space is left out when it would take the place of the terminator.
  if (a.length && a.length + 1 < sizeof a.text) a.text[a.length++] = ' ';
  // The result counts the terminator, hence the - 1: length stays on the terminating zero and the
  // next piece overwrites it.
  a.length += FormatStringV(a.text + a.length, sizeof a.text - a.length, format, args) - 1;
  FORMAT_ARGS_END(args);
}

// Statuses print as the firmware's numbers: 0x0 for success, 0x8000000E for not found.
void PutStatus(ConformanceAnswer &a, const CHAR8 *key, EFI_STATUS status) { Put(a, "%a=0x%-X", key, status); }

// ---- pool, pages and the memory map ------------------------------------------------------

constexpr EFI_MEMORY_TYPE kUndefinedMemoryType = static_cast<EFI_MEMORY_TYPE>(0x20);

// Three calls that have to be refused. The accepted answer is 0x80000002, EFI_INVALID_PARAMETER,
// for each of them.
void PoolParameters(const ConformanceContext &c, ConformanceAnswer &a) {
  void *block = nullptr;
  PutStatus(a, "bad-type", Bs(c)->AllocatePool(kUndefinedMemoryType, 16, &block));
  PutStatus(a, "no-buffer", Bs(c)->AllocatePool(EfiLoaderData, 16, nullptr));
  PutStatus(a, "free-null", Bs(c)->FreePool(nullptr));
}

// An empty block may be granted, and what matters then is whether it can be given back. If the
// allocation fails there is no block to free, the "free" key is left out, and the shorter answer
// matches no accepted one.
void PoolOfSizeZero(const ConformanceContext &c, ConformanceAnswer &a) {
  void *block = nullptr;
  const EFI_STATUS status = Bs(c)->AllocatePool(EfiLoaderData, 0, &block);
  PutStatus(a, "alloc", status);
  if (!EFI_ERROR(status)) PutStatus(a, "free", Bs(c)->FreePool(block));
}

void PagesParameters(const ConformanceContext &c, ConformanceAnswer &a) {
  // With AllocateAnyPages this is purely an output, so its starting value does not matter.
  EFI_PHYSICAL_ADDRESS address = 0;
  PutStatus(a, "bad-type", Bs(c)->AllocatePages(AllocateAnyPages, kUndefinedMemoryType, 1, &address));
  PutStatus(a, "conventional", Bs(c)->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &address));
  // The allocation types defined by UEFI are 0 to 2, so 7 has to be cast in and should be refused
  // before any page is looked for.
  PutStatus(a, "bad-allocate-type",
            Bs(c)->AllocatePages(static_cast<EFI_ALLOCATE_TYPE>(7), EfiLoaderData, 1, &address));
  PutStatus(a, "no-address", Bs(c)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr));
}

// Frees one allocation three ways: from a misaligned address, correctly, and a second time. The
// order counts, because the correct free works only while the misaligned one has left the pages
// alone.
void FreePagesChecks(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_PHYSICAL_ADDRESS address = 0;
  const EFI_STATUS status = Bs(c)->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &address);
  PutStatus(a, "alloc", status);
  if (EFI_ERROR(status)) return;
  // 0x800 is half a 4 KiB page. As two pages were taken, the address still lies inside this case's
  // own allocation, so the misalignment is the one thing wrong with the call.
  PutStatus(a, "unaligned", Bs(c)->FreePages(address + 0x800, 1));
  PutStatus(a, "free", Bs(c)->FreePages(address, 2));
  // The range no longer belongs to anyone, which is reported as 0x8000000E, EFI_NOT_FOUND, and not
  // as a bad parameter.
  PutStatus(a, "again", Bs(c)->FreePages(address, 2));
}

// Learns a usable address by letting the firmware choose a page, then asks for exactly that page
// twice: while it is held, which must fail, and after it was freed, which must succeed.
void PagesAtAddress(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = Bs(c)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address);
  PutStatus(a, "alloc", status);
  if (EFI_ERROR(status)) return;
  // AllocatePages reads and writes the address it is given, so each request works on a copy. The
  // original is still needed for the free and the comparison.
  EFI_PHYSICAL_ADDRESS taken = address;
  PutStatus(a, "taken", Bs(c)->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken));
  Bs(c)->FreePages(address, 1);
  EFI_PHYSICAL_ADDRESS again = address;
  status = Bs(c)->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again);
  PutStatus(a, "freed", status);
  // The variable went in as the request and comes back as the page granted; the two must agree for
  // AllocateAddress.
  Put(a, "same=%d", again == address);
  if (!EFI_ERROR(status)) Bs(c)->FreePages(again, 1);
}

void PagesBelowLimit(const ConformanceContext &c, ConformanceAnswer &a) {
  // For AllocateMaxAddress the value passed in is the highest address the block may touch, here
  // the last byte below 1 GiB. On success it is replaced by the start of the block.
  EFI_PHYSICAL_ADDRESS address = 0x3FFFFFFF;
  const EFI_STATUS status = Bs(c)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 3, &address);
  PutStatus(a, "alloc", status);
  if (EFI_ERROR(status)) return;
  // The limit applies to the last byte, not to the start. Three pages at 0x3FFFD000 end at
  // 0x3FFFD000 + 0x3000 - 1 = 0x3FFFFFFF and still count as below; one page higher would not.
  Put(a, "below=%d aligned=%d", address + 3 * EFI_PAGE_SIZE - 1 <= 0x3FFFFFFF, address % EFI_PAGE_SIZE == 0);
  Bs(c)->FreePages(address, 3);
}

// One reading of the memory map without its descriptors, which stay in the caller's buffer. The
// key names the state of the map at the time of the call, and comparing the keys of two readings
// tells whether the map changed between them.
struct MapView {
  EFI_STATUS status;
  UINTN key;
  UINTN size;
  UINTN descriptorSize;
  UINT32 version;
};

// The size goes in as the buffer's capacity and comes out as the bytes used, or as the bytes
// needed when the status is 0x80000005, EFI_BUFFER_TOO_SMALL. The fields start at zero, so one the
// firmware leaves alone reads as 0.
MapView ReadMap(const ConformanceContext &c, void *buffer, UINTN capacity) {
  MapView m{};
  m.size = capacity;
  m.status =
      Bs(c)->GetMemoryMap(&m.size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &m.key, &m.descriptorSize, &m.version);
  return m;
}

void MapSizeQuery(const ConformanceContext &c, ConformanceAnswer &a) {
  // No buffer and no capacity is the usual way to ask for the size, so an error status is the
  // expected result here.
  const MapView m = ReadMap(c, nullptr, 0);
  PutStatus(a, "status", m.status);
  // The size asked for has to be a whole number of descriptors, counted in the firmware's
  // descriptor size and not in sizeof EFI_MEMORY_DESCRIPTOR. Both 40 and 48 are accepted.
  Put(a, "size-set=%d descriptor=%d version=%d", m.size > 0 && m.size % m.descriptorSize == 0,
      static_cast<UINT32>(m.descriptorSize), m.version);
}

// A map buffer from pages, so that taking it changes nothing the pool counts.
struct MapBuffer {
  // Held by reference, so the context has to outlive the buffer.
  const ConformanceContext &c;
  // Zero means that no pages are held; the destructor then has nothing to free.
  EFI_PHYSICAL_ADDRESS address = 0;
  // 16 pages of 4096 bytes make 65536 bytes, room for 1365 descriptors of 48 bytes.
  static constexpr UINTN kPages = 16;
  explicit MapBuffer(const ConformanceContext &context) : c(context) {
    if (EFI_ERROR(Bs(c)->AllocatePages(AllocateAnyPages, EfiLoaderData, kPages, &address))) address = 0;
  }
  // The pages go back when the case returns, whichever way it returns. This changes the map once
  // more, so a key read through this object is out of date by then.
  ~MapBuffer() {
    if (address) Bs(c)->FreePages(address, kPages);
  }
  // Each reading overwrites the descriptors of the one before. The cases that read several times
  // compare only the returned keys.
  MapView Read() const {
    return ReadMap(c, reinterpret_cast<void *>(static_cast<UINTN>(address)), kPages * EFI_PAGE_SIZE);
  }
};

// Takes three readings around one pool allocation and its free. The buffer is allocated before the
// first reading and freed after the last, so neither change falls between two readings.
void MapKeyAfterPool(const ConformanceContext &c, ConformanceAnswer &a) {
  MapBuffer buffer(c);
  const MapView before = buffer.Read();
  void *block = nullptr;
  Bs(c)->AllocatePool(EfiLoaderData, 64, &block);
  const MapView allocated = buffer.Read();
  Bs(c)->FreePool(block);
  const MapView freed = buffer.Read();
  PutStatus(a, "status", before.status);
  // The third key is compared with the second, not with the first, so each flag speaks of one call
  // alone. Both flags set or both clear is accepted; one of each is not.
  Put(a, "alloc-changes=%d free-changes=%d", allocated.key != before.key, freed.key != allocated.key);
}

// The same three readings as MapKeyAfterPool, but around whole pages. Pages appear in the map
// themselves, so here the key has to change both times.
void MapKeyAfterPages(const ConformanceContext &c, ConformanceAnswer &a) {
  MapBuffer buffer(c);
  const MapView before = buffer.Read();
  EFI_PHYSICAL_ADDRESS address = 0;
  Bs(c)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address);
  const MapView allocated = buffer.Read();
  Bs(c)->FreePages(address, 1);
  const MapView freed = buffer.Read();
  PutStatus(a, "status", before.status);
  Put(a, "alloc-changes=%d free-changes=%d", allocated.key != before.key, freed.key != allocated.key);
}

// Compares each descriptor with the one before it. Either result is accepted, so this case records
// the order and does not demand one.
void MapInAddressOrder(const ConformanceContext &c, ConformanceAnswer &a) {
  MapBuffer buffer(c);
  const MapView m = buffer.Read();
  PutStatus(a, "status", m.status);
  if (EFI_ERROR(m.status)) return;
  const auto *bytes = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(buffer.address));
  bool ordered = true;
  // The step is the size the firmware reported, since indexing by the C type would drift when
  // descriptors are larger. With 48-byte descriptors and a 144-byte map, at takes 48 and 96 and
  // stops at 144. A map with one descriptor skips the loop and counts as ordered.
  for (UINTN at = m.descriptorSize; at + m.descriptorSize <= m.size; at += m.descriptorSize) {
    const auto *previous = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + at - m.descriptorSize);
    const auto *current = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + at);
    if (current->PhysicalStart < previous->PhysicalStart) ordered = false;
  }
  Put(a, "ordered=%d", ordered);
}

// ---- events, timers and priorities -------------------------------------------------------

struct NotifyRecord {
  // A notify function receives nothing but its event and this record, so the services it needs
  // travel here.
  EFI_BOOT_SERVICES *bs;
  // The shared evidence of the event cases: a notify function counts itself here, and the case
  // reads the count once the firmware has had its chance to call.
  UINT32 calls;
  // Written by CloseOwnEventNotify alone, because a notify function has no return value to report
  // with.
  EFI_STATUS closeStatus;
  // Written by TplNotify alone; 0 means it has not run.
  EFI_TPL tplSeen;
};

// The context is the NotifyRecord handed to CreateEvent, so the record has to live as long as the
// event may fire. The cases with a record on the stack rely on the event being closed before they
// return.
void EFIAPI CountNotify(EFI_EVENT, void *context) { ++static_cast<NotifyRecord *>(context)->calls; }

// Closes the event whose notification is still running, which is what TimerNotifyClosesItsEvent
// asks about. The call is counted first, so it shows up even if the close reports an error.
void EFIAPI CloseOwnEventNotify(EFI_EVENT event, void *context) {
  auto *record = static_cast<NotifyRecord *>(context);
  ++record->calls;
  record->closeStatus = record->bs->CloseEvent(event);
}

// The priority a notify function runs at: raising to HIGH_LEVEL returns it.
void EFIAPI TplNotify(EFI_EVENT, void *context) {
  auto *record = static_cast<NotifyRecord *>(context);
  ++record->calls;
  record->tplSeen = record->bs->RaiseTPL(TPL_HIGH_LEVEL);
  // The level must be back where it was before the function returns to the firmware that
  // dispatched it.
  record->bs->RestoreTPL(record->tplSeen);
}

// Offers CreateEvent one combination per row and reports the status under the row's key. Only the
// last row, a plain timer without a notify function, should succeed.
void EventTypeChecks(const ConformanceContext &c, ConformanceAnswer &a) {
  NotifyRecord record{Bs(c), 0, 0, 0};
  struct Try {
    const CHAR8 *key;
    UINT32 type;
    EFI_TPL tpl;
    // Whether a notify function is passed; without one the call gets a null pointer.
    bool notify;
  };
  // Each refused row has one thing wrong: an undefined type bit, a missing notify function, two
  // notify kinds that exclude each other, or a priority not allowed for notification. The last
  // kind covers TPL_APPLICATION, TPL_HIGH_LEVEL, and 5, which lies between the defined levels 4
  // and 8.
  static constexpr Try kTries[] = {
      {"unknown-type", 0x00000001u, TPL_CALLBACK, true},
      {"signal-without-notify", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {"wait-and-signal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true},
      {"tpl-application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {"tpl-high", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
      {"tpl-5", EVT_NOTIFY_SIGNAL, 5, true},
      {"plain-timer", EVT_TIMER, 0, false},
  };
  for (const Try &t : kTries) {
    EFI_EVENT event = nullptr;
    const EFI_STATUS status = Bs(c)->CreateEvent(t.type, t.tpl, t.notify ? CountNotify : nullptr, &record, &event);
    PutStatus(a, t.key, status);
    // An event that was created is closed at once, so nothing can call back into the record after
    // this case.
    if (!EFI_ERROR(status)) Bs(c)->CloseEvent(event);
  }
}

// Walks one timer through unarmed, fired, consumed and signalled by hand. Each step depends on the
// state left by the step before, so the calls cannot be reordered.
void PlainTimerWait(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = Bs(c)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  PutStatus(a, "create", status);
  if (EFI_ERROR(status)) return;
  // A timer that was never set is simply not signalled: 0x80000006, EFI_NOT_READY.
  PutStatus(a, "check-unarmed", Bs(c)->CheckEvent(timer));
  PutStatus(a, "set", Bs(c)->SetTimer(timer, TimerRelative, 10000));  // 1 ms
  // WaitForEvent should write 0, the position of the only event in the list. Starting from 99
  // shows that it really wrote.
  UINTN index = 99;
  PutStatus(a, "wait", Bs(c)->WaitForEvent(1, &timer, &index));
  Put(a, "index=%d", static_cast<UINT32>(index));
  // A successful wait clears the signalled state, so the next check finds nothing and reports not
  // ready again.
  PutStatus(a, "check-after-wait", Bs(c)->CheckEvent(timer));
  PutStatus(a, "signal", Bs(c)->SignalEvent(timer));
  // SignalEvent works on a timer event too, and this check both sees the signal and consumes it.
  PutStatus(a, "check-signalled", Bs(c)->CheckEvent(timer));
  PutStatus(a, "close", Bs(c)->CloseEvent(timer));
}

// If the event cannot be created the answer stays empty, which matches no accepted text and is
// reported as odd. The other event cases that return early without a key rely on the same thing.
void CancelledTimer(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_EVENT timer = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) return;
  Bs(c)->SetTimer(timer, TimerRelative, 10000);
  PutStatus(a, "cancel", Bs(c)->SetTimer(timer, TimerCancel, 0));
  // SetTimer counts in units of 100 ns and Stall in microseconds. The timer was due after 10000 *
  // 100 ns = 1 ms, and this waits 30 ms, so a timer that ignored the cancel has ample time to
  // fire.
  Bs(c)->Stall(30000);
  PutStatus(a, "check", Bs(c)->CheckEvent(timer));
  Bs(c)->CloseEvent(timer);
}

void EventCallChecks(const ConformanceContext &c, ConformanceAnswer &a) {
  NotifyRecord record{Bs(c), 0, 0, 0};
  EFI_EVENT plain = nullptr, notifying = nullptr;
  // Type 0 makes an event that is neither a timer nor notified; it can only be signalled, checked
  // and waited for.
  Bs(c)->CreateEvent(0, 0, nullptr, nullptr, &plain);
  Bs(c)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &record, &notifying);
  // The event was not created with EVT_TIMER, so it cannot be armed.
  PutStatus(a, "timer-on-plain", Bs(c)->SetTimer(plain, TimerRelative, 10000));
  // An event of type EVT_NOTIFY_SIGNAL delivers through its function and cannot be polled.
  // Checking it or waiting for it is a bad parameter, not a "not ready".
  PutStatus(a, "check-notify-signal", Bs(c)->CheckEvent(notifying));
  UINTN index = 0;
  PutStatus(a, "wait-notify-signal", Bs(c)->WaitForEvent(1, &notifying, &index));
  PutStatus(a, "wait-none", Bs(c)->WaitForEvent(0, &plain, &index));
  // Waiting is allowed at TPL_APPLICATION only. Above it the call has to return 0x80000003,
  // EFI_UNSUPPORTED, without waiting, even though the event itself is a valid one.
  const EFI_TPL old = Bs(c)->RaiseTPL(TPL_CALLBACK);
  PutStatus(a, "wait-raised", Bs(c)->WaitForEvent(1, &plain, &index));
  Bs(c)->RestoreTPL(old);
  Bs(c)->CloseEvent(plain);
  Bs(c)->CloseEvent(notifying);
}

// Signals at application priority, below the event's TPL_CALLBACK, so the notify function has to
// run before SignalEvent returns. That is why the count can be read straight away: one call, seen
// at level 8.
void SignalRunsNotify(const ConformanceContext &c, ConformanceAnswer &a) {
  NotifyRecord record{Bs(c), 0, 0, 0};
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TplNotify, &record, &event))) return;
  PutStatus(a, "signal", Bs(c)->SignalEvent(event));
  Put(a, "calls=%d at-tpl=%d", record.calls, static_cast<UINT32>(record.tplSeen));
  Bs(c)->CloseEvent(event);
}

// RaiseTPL returns the level it replaced, and each value must go back to RestoreTPL in reverse
// order. From level 4 the path is 4 to 16, 16 to 31, back to 16, 16 to 16, back to 16, back to 4.
// The last raise merely reads the level, proving that the restores returned to 4.
void TplRaiseRestore(const ConformanceContext &c, ConformanceAnswer &a) {
  const EFI_TPL first = Bs(c)->RaiseTPL(TPL_NOTIFY);
  const EFI_TPL second = Bs(c)->RaiseTPL(TPL_HIGH_LEVEL);
  Bs(c)->RestoreTPL(second);
  const EFI_TPL third = Bs(c)->RaiseTPL(TPL_NOTIFY);
  Bs(c)->RestoreTPL(third);
  Bs(c)->RestoreTPL(first);
  const EFI_TPL after = Bs(c)->RaiseTPL(TPL_HIGH_LEVEL);
  Bs(c)->RestoreTPL(after);
  Put(a, "first=%d second=%d third=%d after=%d", static_cast<UINT32>(first), static_cast<UINT32>(second),
      static_cast<UINT32>(third), static_cast<UINT32>(after));
}

// The priority is raised to 16, above the 8 of the notify function, so the signals can only queue
// it.
void NotifyWaitsForPriority(const ConformanceContext &c, ConformanceAnswer &a) {
  NotifyRecord record{Bs(c), 0, 0, 0};
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TplNotify, &record, &event))) return;
  const EFI_TPL old = Bs(c)->RaiseTPL(TPL_NOTIFY);
  Bs(c)->SignalEvent(event);
  // A second signal before the function has run must not queue it twice; the accepted answer has
  // one call after the restore.
  Bs(c)->SignalEvent(event);
  // Copied before RestoreTPL, because the pending notification runs inside that call and changes
  // the count.
  const UINT32 raised = record.calls;
  Bs(c)->RestoreTPL(old);
  Put(a, "while-raised=%d after-restore=%d at-tpl=%d", raised, record.calls, static_cast<UINT32>(record.tplSeen));
  Bs(c)->CloseEvent(event);
}

// Timer cases wait in small stalls until a timer shows it fired, with a generous bound: a
// busy host may run the firmware's timer tick late, and a stall that ends before any tick
// was taken would say nothing about the firmware.
constexpr UINT32 kMaxStallMilliseconds = 3000;

void TimerNotifyClosesItsEvent(const ConformanceContext &c, ConformanceAnswer &a) {
  // The close status starts at a value that is not success, so close-in-notify=0x0 proves that the
  // function ran and its CloseEvent worked.
  NotifyRecord record{Bs(c), 0, 0x12345, 0};
  EFI_EVENT event = nullptr;
  EFI_STATUS status =
      Bs(c)->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseOwnEventNotify, &record, &event);
  PutStatus(a, "create", status);
  if (EFI_ERROR(status)) return;
  PutStatus(a, "set", Bs(c)->SetTimer(event, TimerPeriodic, 10000));  // 1 ms, but closed at the first
  // Stall takes microseconds, so this looks once a millisecond and stops at the first call, after
  // 3000 rounds at the latest.
  for (UINT32 ms = 0; ms < kMaxStallMilliseconds && !record.calls; ++ms) Bs(c)->Stall(1000);
  Bs(c)->Stall(50000);  // later periods would call it again if the close had not taken
  // The event is not closed here, since its own notify function has done that. One call is the
  // only accepted count.
  Put(a, "calls=%d", record.calls);
  PutStatus(a, "close-in-notify", record.closeStatus);
}

// A periodic timer goes on being notified however long the caller runs without returning to
// the firmware (Stall here): the periods pass while the firmware waits.
void PeriodicTimerCatchesUp(const ConformanceContext &c, ConformanceAnswer &a) {
  NotifyRecord record{Bs(c), 0, 0, 0};
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &record, &event))) return;
  Bs(c)->SetTimer(event, TimerPeriodic, 200000);  // 20 ms
  Bs(c)->Stall(500000);                           // twenty-five periods in one call
  // Closed before the count is read, so the number cannot change between the comparison and the
  // printing.
  Bs(c)->CloseEvent(event);
  // Interrupt ticks a busy host delays make the exact count vary.
  if (record.calls >= 3)
    Put(a, "calls=several");
  else
    Put(a, "calls=%d", record.calls);
}

// A period shorter than the firmware's timer tick: notified as often as a timer of one
// tick's period (the firmware looks at its timers once a tick), or once a period.
void FastPeriodicTimer(const ConformanceContext &c, ConformanceAnswer &a) {
  // One counter for each timer. Both run over the same stall, so a late tick on the host slows
  // both, and only their ratio is judged.
  NotifyRecord fast{Bs(c), 0, 0, 0}, tick{Bs(c), 0, 0, 0};
  EFI_EVENT fastEvent = nullptr, tickEvent = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &fast, &fastEvent)))
    return;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &tick, &tickEvent))) {
    // The first event already exists and points at a record on this stack, so it has to go before
    // returning.
    Bs(c)->CloseEvent(fastEvent);
    return;
  }
  Bs(c)->SetTimer(fastEvent, TimerPeriodic, 10000);   // 1 ms
  Bs(c)->SetTimer(tickEvent, TimerPeriodic, 100000);  // 10 ms
  // 300 ms hold 300 periods of the fast timer and 30 of the slow one.
  Bs(c)->Stall(300000);
  Bs(c)->CloseEvent(fastEvent);
  Bs(c)->CloseEvent(tickEvent);
  // The counts are sorted into bands, so that small variations give the same text. With 30 slow
  // calls, up to 30 + 15 + 2 = 47 fast ones count as once a tick and 150 or more as once a period.
  // Between the two the raw numbers are printed, which no accepted answer matches. Without a slow
  // call there is nothing to compare with.
  if (!tick.calls)
    Put(a, "no-tick");
  else if (fast.calls <= tick.calls + tick.calls / 2 + 2)
    Put(a, "fast=as-often-as-a-tick");
  else if (fast.calls >= tick.calls * 5)
    Put(a, "fast=once-a-period");
  else
    Put(a, "fast=%d tick=%d", fast.calls, tick.calls);
}

// A timer that fires while the priority is raised waits with its notify function until
// RestoreTPL. A plain timer of the same time shows when the tick has passed.
void TimerHeldWhileRaised(const ConformanceContext &c, ConformanceAnswer &a) {
  // The order matters: both timers are armed after the priority is raised, so the notify function
  // cannot slip in before the test begins.
  NotifyRecord record{Bs(c), 0, 0, 0};
  EFI_EVENT event = nullptr, witness = nullptr;
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TplNotify, &record, &event))) return;
  // The witness has no notify function, so it can be polled with CheckEvent while the priority is
  // raised.
  if (EFI_ERROR(Bs(c)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &witness))) {
    Bs(c)->CloseEvent(event);
    return;
  }
  const EFI_TPL old = Bs(c)->RaiseTPL(TPL_NOTIFY);
  Bs(c)->SetTimer(event, TimerRelative, 10000);  // 1 ms
  // Armed second with the same delay, so once the witness has fired the timer under test is due as
  // well.
  Bs(c)->SetTimer(witness, TimerRelative, 10000);
  bool passed = false;
  for (UINT32 ms = 0; ms < kMaxStallMilliseconds && !passed; ++ms) {
    Bs(c)->Stall(1000);
    // Anything but success, including the expected not ready, keeps the loop going. If the bound
    // runs out, passed stays false and the answer says timer-passed=0.
    passed = Bs(c)->CheckEvent(witness) == EFI_SUCCESS;
  }
  Bs(c)->Stall(20000);  // a tick or two more, still raised
  // Taken while still raised. The held notification runs inside the RestoreTPL below, so the same
  // counter read later gives the other half of the answer.
  const UINT32 raised = record.calls;
  Bs(c)->RestoreTPL(old);
  Put(a, "timer-passed=%d while-raised=%d after-restore=%d at-tpl=%d", passed, raised, record.calls,
      static_cast<UINT32>(record.tplSeen));
  Bs(c)->CloseEvent(witness);
  Bs(c)->CloseEvent(event);
}

// ---- handles and protocols -----------------------------------------------------------------

// GUIDs of the probe's own, made up for these cases.
constexpr EFI_GUID kProbeGuidA = {0x6A1D5E10, 0x2C3B, 0x4F4A, {0x9E, 0x51, 0x17, 0x00, 0x00, 0x00, 0x00, 0x0A}};
// The probe GUIDs differ in the last byte alone.
constexpr EFI_GUID kProbeGuidB = {0x6A1D5E10, 0x2C3B, 0x4F4A, {0x9E, 0x51, 0x17, 0x00, 0x00, 0x00, 0x00, 0x0B}};
constexpr EFI_GUID kProbeGuidC = {0x6A1D5E10, 0x2C3B, 0x4F4A, {0x9E, 0x51, 0x17, 0x00, 0x00, 0x00, 0x00, 0x0C}};
// Installed by no case. The searches in LocateMissing depend on that.
constexpr EFI_GUID kProbeGuidUnused = {0x6A1D5E10, 0x2C3B, 0x4F4A, {0x9E, 0x51, 0x17, 0x00, 0x00, 0x00, 0x00, 0xFF}};
// Used for their addresses only. Distinct elements make distinct interface pointers, which lets a
// case see which one came back.
UINT32 gProbeInterfaces[3];

// Follows one protocol on one handle from install to uninstall. The handle starts as null, which
// tells the first install to create it; the later calls all use that new handle.
void ProtocolInstallChecks(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_HANDLE handle = nullptr;
  PutStatus(a, "install",
            Bs(c)->InstallProtocolInterface(&handle, &kProbeGuidA, EFI_NATIVE_INTERFACE, &gProbeInterfaces[0]));
  // A handle carries a GUID once. The different interface pointer does not make this a new
  // protocol, and the first one must stay, as same=1 then shows.
  PutStatus(a, "again",
            Bs(c)->InstallProtocolInterface(&handle, &kProbeGuidA, EFI_NATIVE_INTERFACE, &gProbeInterfaces[1]));
  void *found = nullptr;
  PutStatus(a, "handle-protocol", Bs(c)->HandleProtocol(handle, &kProbeGuidA, &found));
  Put(a, "same=%d", found == &gProbeInterfaces[0]);
  // The handle exists but lacks this GUID, which is 0x80000003, unsupported, and not "not found".
  PutStatus(a, "missing", Bs(c)->HandleProtocol(handle, &kProbeGuidB, &found));
  found = nullptr;
  // GET_PROTOCOL is the open mode that behaves like HandleProtocol, so no CloseProtocol has to
  // follow.
  PutStatus(a, "open-get",
            Bs(c)->OpenProtocol(handle, &kProbeGuidA, &found, c.imageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  // The pointer must be the one installed. The refusal has to leave the protocol in place, or the
  // proper uninstall after it would fail.
  PutStatus(a, "uninstall-other", Bs(c)->UninstallProtocolInterface(handle, &kProbeGuidA, &gProbeInterfaces[1]));
  // This was the handle's only protocol, so the handle itself disappears with it and must not be
  // used afterwards.
  PutStatus(a, "uninstall", Bs(c)->UninstallProtocolInterface(handle, &kProbeGuidA, &gProbeInterfaces[0]));
  // Set to something other than null, so that a cleared pointer after the failed search is the
  // firmware's doing.
  found = &gProbeInterfaces[2];
  PutStatus(a, "locate-after", Bs(c)->LocateProtocol(&kProbeGuidA, nullptr, &found));
  Put(a, "interface-cleared=%d", found == nullptr);
}

void LocateMissing(const ConformanceContext &c, ConformanceAnswer &a) {
  // Any value but 0 would do: the accepted count=0 shows that the firmware wrote the count
  // although the search failed.
  UINTN count = 77;
  EFI_HANDLE *handles = nullptr;
  PutStatus(a, "buffer", Bs(c)->LocateHandleBuffer(ByProtocol, &kProbeGuidUnused, nullptr, &count, &handles));
  Put(a, "count=%d", static_cast<UINT32>(count));
  // With room for nothing, a match would give "buffer too small". Having no match must win and
  // give 0x8000000E.
  UINTN size = 0;
  PutStatus(a, "handle", Bs(c)->LocateHandle(ByProtocol, &kProbeGuidUnused, nullptr, &size, nullptr));
  void *found = &size;
  PutStatus(a, "locate-protocol", Bs(c)->LocateProtocol(&kProbeGuidUnused, nullptr, &found));
  Put(a, "interface-cleared=%d", found == nullptr);
  // The image handle is valid, so only the protocol is missing, and the status differs from the
  // searches above.
  PutStatus(a, "handle-protocol", Bs(c)->HandleProtocol(c.imageHandle, &kProbeGuidUnused, &found));
}

// Which of three handles (made in the order 1, 2, 3) a search returns first.
void PutOrder(const ConformanceContext &c, ConformanceAnswer &a, const CHAR8 *key, const EFI_GUID &guid,
              EFI_HANDLE const (&made)[3]) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  const EFI_STATUS status = Bs(c)->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles);
  // Seven digits at most leave the last byte zero, so the text is terminated however many handles
  // come back.
  CHAR8 order[8] = {};
  // The status is tested in the loop condition, so a failed search touches no handle and leaves
  // the text empty.
  for (UINTN i = 0; !EFI_ERROR(status) && i < count && i < 7; ++i) {
    // Stays for a handle that is none of the three. Handles returned as third, second, first give
    // "321".
    order[i] = '?';
    for (UINTN k = 0; k < 3; ++k)
      if (handles[i] == made[k]) order[i] = static_cast<CHAR8>('1' + k);
  }
  // LocateHandleBuffer allocates the list from pool and leaves it to the caller to free.
  if (!EFI_ERROR(status)) Bs(c)->FreePool(handles);
  Put(a, "%a=%a", key, EFI_ERROR(status) ? "error" : order);
}

// Searches for three GUIDs installed on the same handles in different orders. That separates a
// firmware that lists handles by installation from one that lists them by creation.
void LocateHandleBufferOrder(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_HANDLE made[3] = {};
  // Each element is null beforehand, so each install makes a new handle.
  for (auto &h : made) Bs(c)->InstallProtocolInterface(&h, &kProbeGuidA, EFI_NATIVE_INTERFACE, &gProbeInterfaces[0]);
  PutOrder(c, a, "installed-on-new", kProbeGuidA, made);
  // The same GUID put on the older handles later, newest handle first.
  for (int i = 2; i >= 0; --i)
    Bs(c)->InstallProtocolInterface(&made[i], &kProbeGuidB, EFI_NATIVE_INTERFACE, &gProbeInterfaces[1]);
  PutOrder(c, a, "installed-newest-first", kProbeGuidB, made);
  // The order 2, 1, 3 is neither rising nor falling, so an answer of 213 can only follow the order
  // of installation.
  Bs(c)->InstallProtocolInterface(&made[1], &kProbeGuidC, EFI_NATIVE_INTERFACE, &gProbeInterfaces[2]);
  Bs(c)->InstallProtocolInterface(&made[0], &kProbeGuidC, EFI_NATIVE_INTERFACE, &gProbeInterfaces[2]);
  Bs(c)->InstallProtocolInterface(&made[2], &kProbeGuidC, EFI_NATIVE_INTERFACE, &gProbeInterfaces[2]);
  PutOrder(c, a, "installed-2-1-3", kProbeGuidC, made);
  UINTN size = 0;
  PutStatus(a, "size-query", Bs(c)->LocateHandle(ByProtocol, &kProbeGuidC, nullptr, &size, nullptr));
  // The accepted size is 12: three handles of 4 bytes, as on a 32-bit firmware.
  Put(a, "size=%d", static_cast<UINT32>(size));
  // An interface can be removed only with the pointer it was installed with, so each GUID is
  // paired with its own element. Once the third is gone the handle no longer exists.
  for (auto &h : made) {
    Bs(c)->UninstallProtocolInterface(h, &kProbeGuidC, &gProbeInterfaces[2]);
    Bs(c)->UninstallProtocolInterface(h, &kProbeGuidB, &gProbeInterfaces[1]);
    Bs(c)->UninstallProtocolInterface(h, &kProbeGuidA, &gProbeInterfaces[0]);
  }
}

// ---- images ------------------------------------------------------------------------------------

EFI_STATUS LoadFromVolume(const ConformanceContext &c, const CHAR16 *path, EFI_HANDLE *image) {
  // Puts the file's path behind the device path of the volume. The result is a new pool block,
  // freed below whether or not the load worked; a loaded image belongs to the caller.
  EFI_DEVICE_PATH_PROTOCOL *full = DevicePathAppendFile(GetHandleDevicePath(c.volume), path);
  if (!full) return EFI_OUT_OF_RESOURCES;
  // The null source buffer makes the firmware read the file itself through the device path. The
  // image is loaded but not started.
  const EFI_STATUS status = Bs(c)->LoadImage(false, c.imageHandle, full, nullptr, 0, image);
  Bs(c)->FreePool(full);
  return status;
}

void LoadImageOfNonImage(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadFromVolume(c, u"\\CONFORM\\DATA.TXT", &image);
  PutStatus(a, "text-file", status);
  // An image that was loaded against expectation is unloaded again, so even an odd answer leaves
  // no image behind.
  if (!EFI_ERROR(status)) Bs(c)->UnloadImage(image);
  status = LoadFromVolume(c, u"\\CONFORM\\ABSENT.EFI", &image);
  PutStatus(a, "absent-file", status);
  if (!EFI_ERROR(status)) Bs(c)->UnloadImage(image);
}

// The reverse of LoadFromVolume: no device path, and the bytes come from memory. The text is
// refused as unsupported or as a load error, and both are accepted.
void LoadImageFromBuffer(const ConformanceContext &c, ConformanceAnswer &a) {
  static CHAR8 notAnImage[] = "not an image, just text";
  EFI_HANDLE image = nullptr;
  const EFI_STATUS status = Bs(c)->LoadImage(false, c.imageHandle, nullptr, notAnImage, sizeof notAnImage, &image);
  PutStatus(a, "buffer", status);
  if (!EFI_ERROR(status)) Bs(c)->UnloadImage(image);
}

// ---- variables at boot time ------------------------------------------------------------------

constexpr EFI_GUID kProbeVariableGuid = {0x6A1D5E11, 0x2C3B, 0x4F4A, {0x9E, 0x51, 0x17, 0x00, 0x00, 0x00, 0x00, 0x01}};
// The three flags are 1, 2 and 4, so this is the attributes=7 in the accepted answer of
// VariableSetGet.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Without the non-volatile flag the value is 6, as VariableVolatile reports it.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The casts are there because the UEFI prototype takes plain pointers even for what it only reads.
EFI_STATUS SetProbeVariable(const ConformanceContext &c, const CHAR16 *name, UINT32 attributes, UINTN size,
                            const void *data) {
  return Rt(c)->SetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&kProbeVariableGuid), attributes, size,
                            const_cast<void *>(data));
}

// size goes in as the capacity of data and comes out as the variable's size, so callers set it
// again before each read.
EFI_STATUS GetProbeVariable(const ConformanceContext &c, const CHAR16 *name, UINT32 *attributes, UINTN *size,
                            void *data) {
  return Rt(c)->GetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&kProbeVariableGuid), attributes, size,
                            data);
}

// Leaves ProbeStored in place. VariableDelete runs later in the table and needs it to exist, so
// the two cases cannot be swapped or run apart.
void VariableSetGet(const ConformanceContext &c, ConformanceAnswer &a) {
  static const UINT8 value[4] = {1, 2, 3, 4};
  PutStatus(a, "set", SetProbeVariable(c, u"ProbeStored", kNvBsRt, sizeof value, value));
  UINT32 attributes = 0;
  // Zero capacity turns the first read into a size query: 0x80000005 with size=4.
  UINTN size = 0;
  PutStatus(a, "size-query", GetProbeVariable(c, u"ProbeStored", &attributes, &size, nullptr));
  Put(a, "size=%d", static_cast<UINT32>(size));
  UINT8 read[8] = {};
  size = sizeof read;
  PutStatus(a, "get", GetProbeVariable(c, u"ProbeStored", &attributes, &size, read));
  // The size is compared first, so the bytes are compared only when the whole value was read.
  Put(a, "attributes=%d same=%d", attributes, size == sizeof value && !MemCompare(read, value, sizeof value));
  size = sizeof read;
  PutStatus(a, "absent", GetProbeVariable(c, u"ProbeAbsent", &attributes, &size, read));
}

// Volatile variables, as the loader leaves some for the kernel.
void VariableVolatile(const ConformanceContext &c, ConformanceAnswer &a) {
  static const UINT8 value[2] = {5, 6};
  PutStatus(a, "set", SetProbeVariable(c, u"ProbeVolatile", kBsRt, 2, value));
  UINT8 read[4];
  UINTN size = sizeof read;
  UINT32 attributes = 0;
  PutStatus(a, "get", GetProbeVariable(c, u"ProbeVolatile", &attributes, &size, read));
  Put(a, "attributes=%d size=%d", attributes, static_cast<UINT32>(size));
  // No attributes and no data deletes a variable whatever attributes it was stored with.
  PutStatus(a, "delete", SetProbeVariable(c, u"ProbeVolatile", 0, 0, nullptr));
  // The read above left 2 here; the capacity has to be restored.
  size = sizeof read;
  PutStatus(a, "gone", GetProbeVariable(c, u"ProbeVolatile", &attributes, &size, read));
}

void VariableAttributeChecks(const ConformanceContext &c, ConformanceAnswer &a) {
  static const UINT8 value[2] = {5, 6};
  // Runtime access without boot-service access is not a valid combination.
  PutStatus(a, "runtime-only", SetProbeVariable(c, u"ProbeAttributes", EFI_VARIABLE_RUNTIME_ACCESS, 2, value));
  PutStatus(a, "no-access", SetProbeVariable(c, u"ProbeAttributes", EFI_VARIABLE_NON_VOLATILE, 2, value));
  // The steps from here on depend on what came before. Where the no-access variable was refused,
  // this creates a new one; where it was stored, the name already has other attributes and this is
  // refused instead. The two accepted answers follow these two paths to the end.
  PutStatus(a, "volatile", SetProbeVariable(c, u"ProbeAttributes", kBsRt, 2, value));
  PutStatus(a, "change-to-nv", SetProbeVariable(c, u"ProbeAttributes", kNvBsRt, 2, value));
  // Deleting with attributes that differ from the stored ones: either refused, so the variable is
  // still there, or carried out, so both the read and the last delete report 0x8000000E.
  PutStatus(a, "delete-other-attributes", SetProbeVariable(c, u"ProbeAttributes", kNvBsRt, 0, nullptr));
  UINT8 read[4];
  UINTN size = sizeof read;
  UINT32 attributes = 0;
  PutStatus(a, "still-there", GetProbeVariable(c, u"ProbeAttributes", &attributes, &size, read));
  PutStatus(a, "delete", SetProbeVariable(c, u"ProbeAttributes", kBsRt, 0, nullptr));
}

void VariableDelete(const ConformanceContext &c, ConformanceAnswer &a) {
  static const UINT8 value[1] = {7};
  UINT8 read[4];
  UINTN size = sizeof read;
  UINT32 attributes = 0;
  // Relies on the variable VariableSetGet stored; without it the status would be 0x8000000E.
  PutStatus(a, "delete-size-0", SetProbeVariable(c, u"ProbeStored", kNvBsRt, 0, nullptr));
  PutStatus(a, "gone", GetProbeVariable(c, u"ProbeStored", &attributes, &size, read));
  // The loader's own way: no attributes and no data.
  SetProbeVariable(c, u"ProbeStored", kNvBsRt, 1, value);
  PutStatus(a, "delete-nothing", SetProbeVariable(c, u"ProbeStored", 0, 0, nullptr));
  size = sizeof read;
  PutStatus(a, "gone-again", GetProbeVariable(c, u"ProbeStored", &attributes, &size, read));
  // Stored again, because each way of deleting needs something to delete.
  SetProbeVariable(c, u"ProbeStored", kNvBsRt, 1, value);
  // Data is passed this time, but attributes of 0 leave the variable no access at all, and that
  // too means delete.
  PutStatus(a, "delete-attributes-0", SetProbeVariable(c, u"ProbeStored", 0, 1, value));
  size = sizeof read;
  PutStatus(a, "gone-third", GetProbeVariable(c, u"ProbeStored", &attributes, &size, read));
  // The variable has just been deleted, so there is nothing to remove, which is an error and not a
  // silent success.
  PutStatus(a, "delete-absent", SetProbeVariable(c, u"ProbeStored", kNvBsRt, 0, nullptr));
}

// ---- the file system ---------------------------------------------------------------------------

struct OpenRoot {
  // Null when the volume has no file system or it could not be opened. The file cases test this
  // first and answer root=none, which no accepted answer matches.
  EFI_FILE_PROTOCOL *root = nullptr;
  explicit OpenRoot(const ConformanceContext &c) {
    void *interface = nullptr;
    if (EFI_ERROR(Bs(c)->HandleProtocol(c.volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface))) return;
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    if (EFI_ERROR(fs->OpenVolume(fs, &root))) root = nullptr;
  }
  // Closes the root on each way out of a case. Files opened from it are closed by the code that
  // opened them.
  ~OpenRoot() {
    if (root) root->Close(root);
  }
};

// Opens name from folder and reports the status and, when it opened, whether it is a folder.
void PutOpen(ConformanceAnswer &a, const CHAR8 *key, EFI_FILE_PROTOCOL *folder, const CHAR16 *name, UINT64 mode) {
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS status = folder->Open(folder, &file, name, mode, 0);
  PutStatus(a, key, status);
  if (EFI_ERROR(status)) return;
  UINT8 info[256];
  // The information ends with the file's name, so the buffer is larger than the fixed part of
  // EFI_FILE_INFO.
  UINTN size = sizeof info;
  if (!EFI_ERROR(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info)))
    Put(a, "%a-folder=%d", key, (reinterpret_cast<EFI_FILE_INFO *>(info)->Attribute & EFI_FILE_DIRECTORY) != 0);
  file->Close(file);
}

void FileOpenRead(const ConformanceContext &c, ConformanceAnswer &a) {
  OpenRoot r(c);
  if (!r.root) return Put(a, "root=none");
  PutOpen(a, "file", r.root, u"\\CONFORM\\DATA.TXT", EFI_FILE_MODE_READ);
  PutOpen(a, "folder", r.root, u"\\CONFORM", EFI_FILE_MODE_READ);
}

// The valid modes are read, read with write, and all three with create. Each mode here falls
// outside that list, so even an existing file must not open.
void FileOpenModes(const ConformanceContext &c, ConformanceAnswer &a) {
  OpenRoot r(c);
  if (!r.root) return Put(a, "root=none");
  const CHAR16 *name = u"\\CONFORM\\DATA.TXT";
  PutOpen(a, "mode-0", r.root, name, 0);
  PutOpen(a, "write-only", r.root, name, EFI_FILE_MODE_WRITE);
  PutOpen(a, "create-read", r.root, name, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ);
  PutOpen(a, "unknown-bit", r.root, name, EFI_FILE_MODE_READ | 0x4);
}

// Spells names in different ways from the root. A successful open adds a folder key to the answer,
// so the accepted texts differ in length as well as in status.
void FileNames(const ConformanceContext &c, ConformanceAnswer &a) {
  OpenRoot r(c);
  if (!r.root) return Put(a, "root=none");
  PutOpen(a, "folded", r.root, u"\\conform\\data.txt", EFI_FILE_MODE_READ);
  PutOpen(a, "relative", r.root, u"CONFORM\\DATA.TXT", EFI_FILE_MODE_READ);
  PutOpen(a, "absent", r.root, u"\\CONFORM\\ABSENT.TXT", EFI_FILE_MODE_READ);
  PutOpen(a, "absent-folder", r.root, u"\\ABSENT\\DATA.TXT", EFI_FILE_MODE_READ);
  PutOpen(a, "slash", r.root, u"CONFORM/DATA.TXT", EFI_FILE_MODE_READ);
  PutOpen(a, "backslash", r.root, u"\\", EFI_FILE_MODE_READ);
  PutOpen(a, "dot", r.root, u".", EFI_FILE_MODE_READ);
}

void FileEmptyAndParentNames(const ConformanceContext &c, ConformanceAnswer &a) {
  OpenRoot r(c);
  if (!r.root) return Put(a, "root=none");
  PutOpen(a, "root-empty", r.root, u"", EFI_FILE_MODE_READ);
  PutOpen(a, "root-parent", r.root, u"..", EFI_FILE_MODE_READ);
  PutOpen(a, "root-parent-file", r.root, u"..\\CONFORM\\DATA.TXT", EFI_FILE_MODE_READ);
  // Opened directly and not through PutOpen, because the handle has to stay open as the starting
  // point for the next four names.
  EFI_FILE_PROTOCOL *folder = nullptr;
  if (EFI_ERROR(r.root->Open(r.root, &folder, u"\\CONFORM", EFI_FILE_MODE_READ, 0))) return Put(a, "folder=none");
  PutOpen(a, "folder-empty", folder, u"", EFI_FILE_MODE_READ);
  PutOpen(a, "folder-parent", folder, u"..", EFI_FILE_MODE_READ);
  PutOpen(a, "folder-parent-back", folder, u"..\\CONFORM\\DATA.TXT", EFI_FILE_MODE_READ);
  // A leading backslash starts at the root of the volume even when the name is opened from a
  // folder.
  PutOpen(a, "folder-absolute", folder, u"\\CONFORM\\DATA.TXT", EFI_FILE_MODE_READ);
  folder->Close(folder);
}

// Moves one open file through a full read, its end, past its end and back to its end. The position
// carries over from call to call, so each result depends on the steps before it.
void FileReadAndPosition(const ConformanceContext &c, ConformanceAnswer &a) {
  OpenRoot r(c);
  if (!r.root) return Put(a, "root=none");
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = r.root->Open(r.root, &file, u"\\CONFORM\\DATA.TXT", EFI_FILE_MODE_READ, 0);
  PutStatus(a, "open", status);
  if (EFI_ERROR(status)) return;
  UINT8 buffer[64];
  UINTN size = sizeof buffer;
  PutStatus(a, "read", file->Read(file, &size, buffer));
  // sizeof includes the terminator, which is not in the file, hence the - 1. The accepted size is
  // 12, well within the buffer, so one read takes the whole file.
  Put(a, "size=%d same=%d", static_cast<UINT32>(size),
      size == sizeof kConformanceFileText - 1 && !MemCompare(buffer, kConformanceFileText, size));
  size = sizeof buffer;
  // Reading exactly at the end succeeds with a size of 0. That is how end of file looks, not an
  // error.
  PutStatus(a, "read-at-end", file->Read(file, &size, buffer));
  Put(a, "at-end-size=%d", static_cast<UINT32>(size));
  // Moving past the end is allowed; the read that follows is what fails, with 0x80000007,
  // EFI_DEVICE_ERROR.
  PutStatus(a, "seek-past-end", file->SetPosition(file, 100));
  size = sizeof buffer;
  PutStatus(a, "read-past-end", file->Read(file, &size, buffer));
  // The largest 64-bit value is a marker for the end of the file, so the position read back is the
  // file's size, 12.
  PutStatus(a, "seek-end-marker", file->SetPosition(file, ~0ull));
  UINT64 position = 0;
  file->GetPosition(file, &position);
  Put(a, "end-marker-position=%d", static_cast<UINT32>(position));
  size = 0;
  PutStatus(a, "info-size-query", file->GetInfo(file, &EFI_FILE_INFO_ID, &size, nullptr));
  // 98 is the 80 bytes of fixed fields plus the name DATA.TXT: 8 characters and a terminator at 2
  // bytes each make 18.
  Put(a, "info-size=%d", static_cast<UINT32>(size));
  file->Close(file);
}

// ---- the text console ----------------------------------------------------------------------

void PutCursor(ConformanceAnswer &a, const CHAR8 *key, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out) {
  Put(a, "%a=%d,%d", key, out->Mode->CursorColumn, out->Mode->CursorRow);
}

// Follows the cursor the firmware records in Mode. From 0,0 three letters lead to 3,0, the line
// break to 0,1, the move to 10,2, x to 11,2, backspace to 10,2 and return to 0,2.
void ConsoleCursor(const ConformanceContext &c, ConformanceAnswer &a) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = c.systemTable->ConOut;
  PutStatus(a, "clear", out->ClearScreen(out));
  PutCursor(a, "after-clear", out);
  out->OutputString(out, u"abc");
  PutCursor(a, "after-abc", out);
  out->OutputString(out, u"\r\n");
  PutCursor(a, "after-newline", out);
  PutStatus(a, "set", out->SetCursorPosition(out, 10, 2));
  out->OutputString(out, u"x");
  PutCursor(a, "after-x", out);
  out->OutputString(out, u"\b");
  PutCursor(a, "after-backspace", out);
  out->OutputString(out, u"\r");
  PutCursor(a, "after-return", out);
  // At the start of a line a backspace goes to the end of the line above.
  out->OutputString(out, u"\b");
  // The width depends on the text mode, so the last column is asked for and reported as the word
  // "last". With 80 columns, column 79 on row 1 prints as last,1.
  UINTN columns = 0, rows = 0;
  out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows);
  if (out->Mode->CursorColumn == static_cast<INT32>(columns) - 1)
    Put(a, "backspace-at-0=last,%d", out->Mode->CursorRow);
  else
    PutCursor(a, "backspace-at-0", out);
  // Column 500 is meant to lie outside the screen, which gives 0x80000003.
  PutStatus(a, "set-outside", out->SetCursorPosition(out, 500, 2));
  out->ClearScreen(out);
  PutCursor(a, "after-second-clear", out);
}

// ---- checksums -------------------------------------------------------------------------------

void Crc32Checks(const ConformanceContext &c, ConformanceAnswer &a) {
  static CHAR8 digits[] = "123456789";
  // A recognisable start value, so a call that fails without writing its result can be told from
  // one that writes.
  UINT32 crc = 0x5A5A5A5A;
  // Nine bytes leave the terminator out. 0xCBF43926 is the well-known CRC-32 of these nine digits.
  PutStatus(a, "digits", Bs(c)->CalculateCrc32(digits, 9, &crc));
  Put(a, "crc=0x%08X", crc);
  crc = 0x5A5A5A5A;
  PutStatus(a, "size-0", Bs(c)->CalculateCrc32(digits, 0, &crc));
  Put(a, "size-0-untouched=%d", crc == 0x5A5A5A5A);
  PutStatus(a, "no-result", Bs(c)->CalculateCrc32(digits, 9, nullptr));
}

// ---- leaving boot services (last) ---------------------------------------------------------------

NotifyRecord gExitRecord;

// Tries to leave with a key that does not match the map. The exit must be refused and the exit
// event must not be signalled.
void ExitWithStaleKey(const ConformanceContext &c, ConformanceAnswer &a) {
  // The record is global because the event is left open on purpose: it has to fire in
  // ExitBootServicesNow, after this function has returned.
  gExitRecord = {Bs(c), 0, 0, 0};
  EFI_EVENT event = nullptr;
  PutStatus(a, "exit-event",
            Bs(c)->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CountNotify, &gExitRecord, &event));
  MapBuffer buffer(c);
  const MapView m = buffer.Read();
  // One more than the key just read, so it cannot be the current one.
  PutStatus(a, "exit", Bs(c)->ExitBootServices(c.imageHandle, m.key + 1));
  Put(a, "exit-events=%d", gExitRecord.calls);
}

// What ExitBootServicesNow found after the exit, kept for ExitSignalsEvents and
// ExitClearsSystemTable, which report it in lines of their own.
struct SystemTableAfterExit {
  bool exited;
  bool consoleCleared, bootServicesCleared, runtimeKept, crcValid;
  UINT32 exitEvents;
};
// All false and zero until the exit case has run, so the two reporting cases must come after it in
// the table.
SystemTableAfterExit gAfterExit;

UINT32 TableCrc(const ConformanceContext &c) {
  // Boot services are gone: the same polynomial by hand over the header's copy.
  EFI_SYSTEM_TABLE copy = *c.systemTable;
  // The checksum is defined with its own field taken as zero. Working on a copy leaves the real
  // table as it is.
  copy.Hdr.CRC32 = 0;
  const auto *p = reinterpret_cast<const UINT8 *>(&copy);
  UINT32 crc = 0xFFFFFFFFu;
  // HeaderSize comes from the firmware, so the copy's own size limits the loop as well.
  for (UINTN i = 0; i < copy.Hdr.HeaderSize && i < sizeof copy; ++i) {
    crc ^= p[i];
    // One step for each bit: 0 - (crc & 1) is all ones when the low bit is set and zero otherwise,
    // so the polynomial is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Leaves boot services for good; the two cases after it only read what was recorded.
void ExitBootServicesNow(const ConformanceContext &c, ConformanceAnswer &a) {
  // Saved because a successful exit clears the pointer in the system table.
  EFI_BOOT_SERVICES *bs = Bs(c);
  // An error to begin with, so that the loop runs at least once.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // A refused exit may already have changed the map, which makes the first key useless. The second
  // round reads the map again and tries with the new key.
  for (int attempt = 0; attempt < 2 && EFI_ERROR(status); ++attempt) {
    // A map buffer that needs no allocation, so the key read is the one the exit checks.
    static UINT8 map[16 * EFI_PAGE_SIZE];
    // Reset in each round, since GetMemoryMap replaces the capacity with the size it used.
    UINTN size = sizeof map, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptorSize, &version);
    status = bs->ExitBootServices(c.imageHandle, key);
  }
  // Boot services are gone if the exit worked. From here on the code may only format text and read
  // memory.
  PutStatus(a, "exit", status);
  gAfterExit.exited = !EFI_ERROR(status);
  const EFI_SYSTEM_TABLE *st = c.systemTable;
  gAfterExit.consoleCleared = !st->ConIn && !st->ConOut && !st->StdErr && !st->ConsoleInHandle &&
                              !st->ConsoleOutHandle && !st->StandardErrorHandle;
  gAfterExit.bootServicesCleared = !st->BootServices;
  gAfterExit.runtimeKept = st->RuntimeServices != nullptr;
  // The firmware changed the table when it cleared the pointers, so its stored checksum must have
  // been computed anew to match.
  gAfterExit.crcValid = TableCrc(c) == st->Hdr.CRC32;
  // Counted by the event ExitWithStaleKey created. The accepted value is 1: silent for the refused
  // exit, called once for the real one.
  gAfterExit.exitEvents = gExitRecord.calls;
}

void ExitSignalsEvents(const ConformanceContext &, ConformanceAnswer &a) {
  Put(a, "exited=%d exit-events=%d", gAfterExit.exited, gAfterExit.exitEvents);
}

void ExitClearsSystemTable(const ConformanceContext &, ConformanceAnswer &a) {
  Put(a, "console-cleared=%d boot-services-cleared=%d runtime-kept=%d crc-valid=%d", gAfterExit.consoleCleared,
      gAfterExit.bootServicesCleared, gAfterExit.runtimeKept, gAfterExit.crcValid);
}

// The table. A row's accepted answers are what OVMF gives (and what other firmwares may).
const ConformanceCase kCases[] = {
    {"pool-parameters", false, "bad-type=0x80000002 no-buffer=0x80000002 free-null=0x80000002", PoolParameters},
    // U-Boot refuses to free a block of size 0 again; the loader's PoolFree forgets its record
    // whatever FreePool says, so at most an empty block stays.
    {"pool-size-0", false, "alloc=0x0 free=0x0|alloc=0x0 free=0x80000002", PoolOfSizeZero},
    // U-Boot hands out pages of the type "conventional"; the loader never asks for that type.
    {"pages-parameters", false,
     "bad-type=0x80000002 conventional=0x80000002 bad-allocate-type=0x80000002 no-address=0x80000002|"
     "bad-type=0x80000002 conventional=0x0 bad-allocate-type=0x80000002 no-address=0x80000002",
     PagesParameters},
    {"pages-free", true, "alloc=0x0 unaligned=0x80000002 free=0x0 again=0x8000000E", FreePagesChecks},
    {"pages-at-address", true, "alloc=0x0 taken=0x8000000E freed=0x0 same=1", PagesAtAddress},
    {"pages-below-limit", true, "alloc=0x0 below=1 aligned=1", PagesBelowLimit},
    // Descriptors may be larger than the record the loader reads; pool may come from pages
    // a firmware holds already, leaving the map as it was.
    {"map-size-query", true,
     "status=0x80000005 size-set=1 descriptor=48 version=1|status=0x80000005 size-set=1 descriptor=40 version=1",
     MapSizeQuery},
    {"map-key-pool", true, "status=0x0 alloc-changes=1 free-changes=1|status=0x0 alloc-changes=0 free-changes=0",
     MapKeyAfterPool},
    {"map-key-pages", true, "status=0x0 alloc-changes=1 free-changes=1", MapKeyAfterPages},
    {"map-order", false, "status=0x0 ordered=0|status=0x0 ordered=1", MapInAddressOrder},
    {"event-types", false,
     "unknown-type=0x80000002 signal-without-notify=0x80000002 wait-and-signal=0x80000002 "
     "tpl-application=0x80000002 tpl-high=0x80000002 tpl-5=0x80000002 plain-timer=0x0",
     EventTypeChecks},
    {"event-plain-timer", true,
     "create=0x0 check-unarmed=0x80000006 set=0x0 wait=0x0 index=0 check-after-wait=0x80000006 signal=0x0 "
     "check-signalled=0x0 close=0x0",
     PlainTimerWait},
    {"event-timer-cancel", true, "cancel=0x0 check=0x80000006", CancelledTimer},
    {"event-calls", false,
     "timer-on-plain=0x80000002 check-notify-signal=0x80000002 wait-notify-signal=0x80000002 "
     "wait-none=0x80000002 wait-raised=0x80000003",
     EventCallChecks},
    {"event-signal-runs-notify", true, "signal=0x0 calls=1 at-tpl=8", SignalRunsNotify},
    {"tpl-raise-restore", true, "first=4 second=16 third=16 after=4", TplRaiseRestore},
    {"tpl-notify-waits", true, "while-raised=0 after-restore=1 at-tpl=8", NotifyWaitsForPriority},
    {"timer-periodic-fast", false, "fast=as-often-as-a-tick|fast=once-a-period", FastPeriodicTimer},
    {"timer-held-while-raised", true, "timer-passed=1 while-raised=0 after-restore=1 at-tpl=8", TimerHeldWhileRaised},
    // U-Boot frees the event under its own notify call and hangs ("efi_free_pages: illegal
    // free"). The loader closes its timers outside their notify functions only.
    {"timer-notify-closes-its-event", false, "create=0x0 set=0x0 calls=1 close-in-notify=0x0",
     TimerNotifyClosesItsEvent, true},
    {"timer-periodic-catch-up", true, "calls=several", PeriodicTimerCatchesUp},
    {"protocol-install", false,
     "install=0x0 again=0x80000002 handle-protocol=0x0 same=1 missing=0x80000003 open-get=0x0 "
     "uninstall-other=0x8000000E uninstall=0x0 locate-after=0x8000000E interface-cleared=1",
     ProtocolInstallChecks},
    {"locate-missing", true,
     "buffer=0x8000000E count=0 handle=0x8000000E locate-protocol=0x8000000E interface-cleared=1 "
     "handle-protocol=0x80000003",
     LocateMissing},
    // OVMF returns the newest handle first; U-Boot keeps the order the handles were made in.
    // The loader looks at every handle and relies on no order.
    {"locate-handle-buffer-order", true,
     "installed-on-new=123 installed-newest-first=321 installed-2-1-3=213 size-query=0x80000005 size=12|"
     "installed-on-new=123 installed-newest-first=123 installed-2-1-3=123 size-query=0x80000005 size=12",
     LocateHandleBufferOrder},
    // A file that is no image: unsupported, or a load error on firmware that looks further.
    {"load-image-non-image", true,
     "text-file=0x80000003 absent-file=0x8000000E|text-file=0x80000001 absent-file=0x8000000E", LoadImageOfNonImage},
    // The loader loads images by device path only, never from a buffer.
    {"load-image-buffer", false, "buffer=0x80000003|buffer=0x80000001", LoadImageFromBuffer},
    {"variable-set-get", true, "set=0x0 size-query=0x80000005 size=4 get=0x0 attributes=7 same=1 absent=0x8000000E",
     VariableSetGet},
    {"variable-volatile", true, "set=0x0 get=0x0 attributes=6 size=2 delete=0x0 gone=0x8000000E", VariableVolatile},
    // U-Boot stores a variable without access attributes, and then deletes it under other
    // attributes. The loader always writes boot-service and runtime access and deletes with
    // no attributes and no data, the one form both take.
    {"variable-attributes", false,
     "runtime-only=0x80000002 no-access=0x80000002 volatile=0x0 change-to-nv=0x80000002 "
     "delete-other-attributes=0x80000002 still-there=0x0 delete=0x0|"
     "runtime-only=0x80000002 no-access=0x0 volatile=0x80000002 change-to-nv=0x80000002 "
     "delete-other-attributes=0x0 still-there=0x8000000E delete=0x8000000E",
     VariableAttributeChecks},
    {"variable-delete", true,
     "delete-size-0=0x0 gone=0x8000000E delete-nothing=0x0 gone-again=0x8000000E delete-attributes-0=0x0 "
     "gone-third=0x8000000E delete-absent=0x8000000E",
     VariableDelete},
    {"file-open-read", true, "file=0x0 file-folder=0 folder=0x0 folder-folder=1", FileOpenRead},
    {"file-open-modes", false, "mode-0=0x80000002 write-only=0x80000002 create-read=0x80000002 unknown-bit=0x80000002",
     FileOpenModes},
    // OVMF refuses '/' in a name; U-Boot takes it as a separator. The loader turns '/' into '\\'
    // before it opens a file, so it never depends on either.
    {"file-names", true,
     "folded=0x0 folded-folder=0 relative=0x0 relative-folder=0 absent=0x8000000E absent-folder=0x8000000E "
     "slash=0x80000002 backslash=0x0 backslash-folder=1 dot=0x0 dot-folder=1|"
     "folded=0x0 folded-folder=0 relative=0x0 relative-folder=0 absent=0x8000000E absent-folder=0x8000000E "
     "slash=0x0 slash-folder=0 backslash=0x0 backslash-folder=1 dot=0x0 dot-folder=1",
     FileNames},
    // U-Boot opens "" as the folder itself and finds nothing above the root, where OVMF refuses
    // both. The loader refuses an empty name before it opens one, and '..' at the root fails to
    // open either way.
    {"file-empty-and-parent", true,
     "root-empty=0x80000002 root-parent=0x80000002 root-parent-file=0x80000002 folder-empty=0x80000002 "
     "folder-parent=0x0 folder-parent-folder=1 folder-parent-back=0x0 folder-parent-back-folder=0 "
     "folder-absolute=0x0 folder-absolute-folder=0|"
     "root-empty=0x0 root-empty-folder=1 root-parent=0x8000000E root-parent-file=0x8000000E folder-empty=0x0 "
     "folder-empty-folder=1 folder-parent=0x0 folder-parent-folder=1 folder-parent-back=0x0 "
     "folder-parent-back-folder=0 folder-absolute=0x0 folder-absolute-folder=0",
     FileEmptyAndParentNames},
    {"file-read-position", true,
     "open=0x0 read=0x0 size=12 same=1 read-at-end=0x0 at-end-size=0 seek-past-end=0x0 read-past-end=0x80000007 "
     "seek-end-marker=0x0 end-marker-position=12 info-size-query=0x80000005 info-size=98",
     FileReadAndPosition},
    // A backspace in column 0 goes to the end of the row above on OVMF and stays put on U-Boot;
    // the loader's line editor places the cursor itself when it erases.
    {"console-cursor", true,
     "clear=0x0 after-clear=0,0 after-abc=3,0 after-newline=0,1 set=0x0 after-x=11,2 after-backspace=10,2 "
     "after-return=0,2 backspace-at-0=last,1 set-outside=0x80000003 after-second-clear=0,0|"
     "clear=0x0 after-clear=0,0 after-abc=3,0 after-newline=0,1 set=0x0 after-x=11,2 after-backspace=10,2 "
     "after-return=0,2 backspace-at-0=0,2 set-outside=0x80000003 after-second-clear=0,0",
     ConsoleCursor},
    {"crc32", false, "digits=0x0 crc=0xCBF43926 size-0=0x80000002 size-0-untouched=1 no-result=0x80000002",
     Crc32Checks},
    {"exit-stale-key", true, "exit-event=0x0 exit=0x80000002 exit-events=0", ExitWithStaleKey},
    {"exit-now", true, "exit=0x0", ExitBootServicesNow},
    {"exit-signals-events", true, "exited=1 exit-events=1", ExitSignalsEvents},
    {"exit-clears-system-table", true, "console-cleared=1 boot-services-cleared=1 runtime-kept=1 crc-valid=1",
     ExitClearsSystemTable},
};

}  // namespace

// Gives out the static table itself, in the order in which the cases have to run.
const ConformanceCase *ConformanceCases(UINTN *count) {
  *count = sizeof kCases / sizeof kCases[0];
  return kCases;
}

// Splits the accepted text at each '|' and looks for one choice equal to the whole answer; a mere
// prefix does not count. For pool-size-0 the answer "alloc=0x0 free=0x80000002" has 25 characters,
// so the first choice with 18 is passed over and the second matches.
bool ConformanceAccepted(const ConformanceCase &c, const CHAR8 *answer) {
  const UINTN length = StrLength(answer);
  for (const CHAR8 *choice = c.accepted; *choice;) {
    const CHAR8 *end = choice;
    while (*end && *end != '|') ++end;
    // The lengths are compared first, so the bytes are read only where both texts have them.
    if (static_cast<UINTN>(end - choice) == length && !MemCompare(choice, answer, length)) return true;
    // Steps over the separator, or stays on the terminator, which ends the loop.
    choice = *end ? end + 1 : end;
  }
  return false;
}

// Runs the cases meant for this kind of boot in table order and emits one line for each, then a
// closing line. emit is also called after exit-now has left boot services, so it must not depend
// on them.
void RunConformanceCases(const ConformanceContext &context, ConformanceBoot boot, void (*emit)(const CHAR8 *line)) {
  UINTN count = 0, ran = 0;
  const ConformanceCase *cases = ConformanceCases(&count);
  for (UINTN i = 0; i < count; ++i) {
    // Cases marked ownBoot run in a kOwn boot and the rest in the other kind, so a case that may
    // hang does not keep the others from running.
    if (cases[i].ownBoot != (boot == ConformanceBoot::kOwn)) continue;
    ++ran;
    if (cases[i].ownBoot) {
      CHAR8 announce[96];
      FormatString(announce, sizeof announce, "CONF-RUN %a %a\n", cases[i].name, cases[i].loaderUses ? "L" : "-");
      // Sent before the case starts, so its name is on record even if it never returns.
      emit(announce);
    }
    // A fresh, empty answer for each case, so the text of one cannot leak into the next.
    ConformanceAnswer answer{};
    cases[i].run(context, answer);
    CHAR8 line[480];
    FormatString(line, sizeof line, "CONF %a %a %a %a\n", cases[i].name, cases[i].loaderUses ? "L" : "-",
                 ConformanceAccepted(cases[i], answer.text) ? "ok" : "odd", answer.text);
    emit(line);
  }
  CHAR8 end[32];
  // The count covers the cases run in this boot, not the rows of the table. A reader of the output
  // can tell a complete run from one that broke off.
  FormatString(end, sizeof end, "CONF-END %d\n", static_cast<UINT32>(ran));
  emit(end);
}
