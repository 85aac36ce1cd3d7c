/*
 * Simulates a pointer device that plays back a list of timed button inputs. InstallPointer
 * installs the protocol and arms its wait event for the first input; each GetState call that finds
 * an input due consumes it and arms the event for the next. Inputs must be in time order, since
 * only the one at next is looked at.
 */
#include "tests/simfw/sim_pointer.h"

#include <algorithm>

#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

SimPointer *Model(EFI_SIMPLE_POINTER_PROTOCOL *self) { return reinterpret_cast<SimPointer *>(self); }

// The input event fires when the next input is due (a due time of 0 would mean none).
void ArmForNextInput(SimPointer &pointer) {
  auto *event = static_cast<detail::Event *>(pointer.protocol.WaitForInput);
  event->dueAt =
      pointer.next < pointer.inputs.size() ? std::max<uint64_t>(pointer.inputs[pointer.next].atNanoseconds, 1) : 0;
  detail::S().noTimerDueBefore = 0;
}

EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetState(EFI_SIMPLE_POINTER_PROTOCOL *self, EFI_SIMPLE_POINTER_STATE *state) {
  SimPointer &pointer = *Model(self);
  ++pointer.getStateCalls;
  if (!state) return EFI_INVALID_PARAMETER;
  if (pointer.next >= pointer.inputs.size() || pointer.inputs[pointer.next].atNanoseconds > NowNanoseconds())
    return EFI_NOT_READY;
  // The input is consumed before its status is checked, so an injected error is reported once and
  // the following call moves on.
  const SimPointerInput &input = pointer.inputs[pointer.next++];
  ArmForNextInput(pointer);
  if (EFI_ERROR(input.status)) return input.status;
  *state = {};
  state->LeftButton = input.leftButton;
  state->RightButton = input.rightButton;
  return EFI_SUCCESS;
}

}  // namespace

SimPointer &InstallPointer(const std::vector<SimPointerInput> &inputs) {
  auto model = std::make_unique<SimPointer>();
  model->inputs = inputs;
  model->mode.LeftButton = model->mode.RightButton = 1;
  detail::S().events.push_back(detail::Event{EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr});
  model->protocol = {PointerReset, GetState, &detail::S().events.back(), &model->mode};
  SimPointer *kept = Keep(std::move(model));
  ArmForNextInput(*kept);
  InstallProtocol(NewHandle(), EFI_SIMPLE_POINTER_PROTOCOL_GUID, &kept->protocol);
  return *kept;
}

}  // namespace simfw
