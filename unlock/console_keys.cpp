// Waiting for a key: the firmware signals its key event, then the key is read. A wait that
// fails is followed by the read all the same, whose status then tells.
#include "unlock/console_keys.h"

#include "firmware/firmware_refs.h"
#include "unlock/login.h"

bool ConsoleHasInput() { return gST && gST->ConIn && gST->ConIn->WaitForKey && gST->ConIn->ReadKeyStroke; }

EFI_STATUS WaitForKeyStroke(EFI_INPUT_KEY *key) {
  if (!ConsoleHasInput()) return EFI_NOT_READY;
  EFI_EVENT event = gST->ConIn->WaitForKey;
  UINTN index = 0;
  gBS->WaitForEvent(1, &event, &index);
  return gST->ConIn->ReadKeyStroke(gST->ConIn, key);
}

UINTN ReadMenuChoice(UINTN choices) {
  if (choices > 9) choices = 9;  // one digit a choice
  for (;;) {
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(WaitForKeyStroke(&key))) continue;
    if (key.UnicodeChar >= u'1' && key.UnicodeChar < u'1' + choices) return key.UnicodeChar - u'1';
  }
}
