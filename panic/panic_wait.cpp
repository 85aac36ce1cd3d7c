/*
 * Holds the panic notice on screen until a timer, a key or a pointer click ends the wait, then
 * clears the screen and pauses. One timer bounds the whole wait; if it cannot be created or set, a
 * plain stall of the same length replaces the wait and input is not watched.
 */
#include "panic/panic_log.h"

#include "display/draw.h"
#include "efi/protocols/simple_pointer.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/protocol_lookup.h"

namespace {

constexpr UINT64 kNoticeTimeout = 100000000;  // 10 s in 100 ns units
// The same ten seconds in the unit Stall takes; change it together with kNoticeTimeout.
constexpr UINTN kNoticeTimeoutMicroseconds = 10 * 1000 * 1000;
constexpr UINTN kAfterNoticeMicroseconds = 1000 * 1000;

EFI_SIMPLE_POINTER_PROTOCOL *FindPointer() {
  EFI_SIMPLE_POINTER_PROTOCOL *pointer = nullptr;
  if (EFI_ERROR(ProtocolLocate(EFI_SIMPLE_POINTER_PROTOCOL_GUID, &pointer))) return nullptr;
  return pointer && pointer->WaitForInput && pointer->GetState ? pointer : nullptr;
}

// Pointer movement alone does not end the wait; a button, or a pointer that cannot be read, does.
bool PointerClicked(EFI_SIMPLE_POINTER_PROTOCOL *pointer) {
  EFI_SIMPLE_POINTER_STATE state = {};
  if (EFI_ERROR(pointer->GetState(pointer, &state))) return true;
  return state.LeftButton || state.RightButton;
}

void WaitForTimerKeyOrClick(EFI_EVENT timer) {
  EFI_EVENT events[3];
  UINTN count = 0;
  // The timer comes first because WaitForEvent checks events in array order, so steady pointer
  // movement cannot hide its expiry.
  events[count++] = timer;
  if (gST->ConIn && gST->ConIn->WaitForKey) events[count++] = gST->ConIn->WaitForKey;
  EFI_SIMPLE_POINTER_PROTOCOL *pointer = FindPointer();
  // The pointer's slot is 2 with a console key event and 1 without, so it is recorded here.
  const UINTN pointerIndex = count;
  if (pointer) events[count++] = pointer->WaitForInput;
  for (;;) {
    UINTN index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(count, events, &index))) return;
    // Only movement loops again, and the timer is not rearmed, so moving the pointer does not
    // extend the wait.
    if (!pointer || index != pointerIndex || PointerClicked(pointer)) return;
  }
}

}  // namespace

void WaitForPanicAcknowledgement() {
  EFI_EVENT timer = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) {
    ScopeExit closeTimer([timer] { gBS->CloseEvent(timer); });
    if (!EFI_ERROR(gBS->SetTimer(timer, TimerRelative, kNoticeTimeout)))
      WaitForTimerKeyOrClick(timer);
    else
      gBS->Stall(kNoticeTimeoutMicroseconds);
  } else {
    // Without a timer a wait for a key alone could last for ever.
    gBS->Stall(kNoticeTimeoutMicroseconds);
  }
  (void)ClearScreen();
  gBS->Stall(kAfterNoticeMicroseconds);
}
