// The login's outside input: keystrokes from the console and the login names of a wipe-key
// file. Typed lines come back whole and terminated, a name is looked up against every
// kind of UserNamesData, and the key store built from a typed passphrase fits exactly in
// the size it reports. Everything taken is given back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "fuzz/fuzz_support.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"
#include "unlock/key_store.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

namespace {

constexpr char16_t kEnter = 13;

// Keys until the next Enter, which is always there: the firmware would wait for ever.
size_t QueueLine(FuzzedDataProvider &in) {
  size_t keys = 0;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 300);
  for (size_t i = 0; i < count && in.remaining_bytes() >= 3; ++i, ++keys) {
    const uint16_t scan = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : 0;
    const char16_t unit = in.ConsumeIntegral<uint16_t>();
    if (unit == kEnter) break;
    simfw::QueueKey(scan, unit);
  }
  simfw::QueueKey(0, kEnter);
  return keys;
}

// A key store from a typed passphrase and an identifier of the file, into an area of
// exactly the size reported.
void BuildStore(const CHAR8 *passphrase, const CHAR8 *ident, UINT32 kekLength) {
  UnlockState &s = UnlockStateMutable();
  s.unlocked = true;
  s.kekIdent = ident;
  s.kekLength = kekLength;
  s.unlockIdent = ident;
  s.passphrase = StrDup(passphrase);
  s.passphraseLength = StrLength(passphrase);
  UINT64 size = 0;
  FuzzCheck(BuildKeyStore(nullptr, &size, false) == EFI_SUCCESS);
  std::unique_ptr<uint8_t[]> area(new uint8_t[size]);
  UINT64 address = PtrToPhys(area.get());
  FuzzCheck(BuildKeyStore(&address, &size, false) == EFI_SUCCESS);
  FuzzCheck(address == PtrToPhys(area.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = (simfw::Reset(), true);
  (void)started;
  FuzzedDataProvider in(data, size);
  simfw::ClearConsole();

  CHAR8 *name = nullptr;
  UINTN nameSize = 0;
  const size_t typed = QueueLine(in);
  const UINTN limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<UINTN>(1, 40) : 0;
  const EFI_STATUS status = ReadConsoleLine(&name, &nameSize, limit, in.ConsumeBool());
  FuzzCheck(status == EFI_SUCCESS && name && std::strlen(name) < nameSize && std::strlen(name) <= 3 * typed);
  // Keys a limit left behind belong to no one: drop them for the next run.
  EFI_INPUT_KEY key;
  while (simfw::SystemTable()->ConIn->ReadKeyStroke(simfw::SystemTable()->ConIn, &key) == EFI_SUCCESS) {
  }

  const UINT32 kekLength = in.ConsumeIntegralInRange<UINT32>(0, kUnlockKeyMax);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  text[bytes.size()] = 0;
  if (WipeKeyAdopt(text.get()) == EFI_SUCCESS) {
    const PlistNode *user = FindCryptoUser(name);
    const PlistNode *ident = user ? PlistDictLookup(user, "UserIdent") : nullptr;
    BuildStore(name, ident && ident->kind == PLIST_STRING ? ident->text : nullptr, kekLength);
  }
  UnlockStateDiscard();
  PoolFree(name);
  FuzzCheck(MemoryLiveCount() == PlistGetPoolStats().nodeBlocks);
  return 0;
}
