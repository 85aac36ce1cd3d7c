// Which user of the wipe-key file a typed login name stands for.
#include "firmware/text.h"
#include "unlock/login.h"
#include "unlock/unlock_state.h"
#include "unlock/wipe_key_fields.h"

namespace {

// Compares at most limit positions, each byte ORed with 0x20. Unlike StrCompareFolded, the
// two bytes where either text ends must also agree folded, so a stored name that ends where
// the typed one goes on with a space still matches. stored needs no terminator within
// limit bytes (a data element), typed is NUL-terminated.
bool NameMatches(const UINT8 *stored, const CHAR8 *typed, UINTN limit) {
  const auto *name = reinterpret_cast<const UINT8 *>(typed);
  for (UINTN i = 0; i < limit; ++i) {
    if ((stored[i] | 0x20) != (name[i] | 0x20)) return false;
    if (!stored[i] || !name[i]) return true;
  }
  return true;
}

bool UserMatches(const PlistNode *names, const CHAR8 *typed, UINTN typedLength) {
  if (PlistNodeIs(names, PLIST_STRING))
    return NameMatches(reinterpret_cast<const UINT8 *>(names->text ? names->text : ""), typed, typedLength);
  if (!PlistNodeIs(names, PLIST_ARRAY)) return false;
  for (const PlistNode *element = names->child; element; element = element->next)
    if (PlistNodeIs(element, PLIST_DATA) && NameMatches(element->data, typed, element->dataLength)) return true;
  return false;
}

}  // namespace

const PlistNode *FindCryptoUser(const CHAR8 *name) {
  const PlistNode *users = UnlockStateGet().cryptoUsers;
  if (!name || !PlistNodeIs(users, PLIST_ARRAY)) return nullptr;
  const UINTN length = StrLength(name);
  for (const PlistNode *user = users->child; user; user = user->next) {
    if (!PlistNodeIs(user, PLIST_DICT)) continue;
    const PlistNode *names = PlistDictLookup(user, "UserNamesData");
    if (names && UserMatches(names, name, length)) return user;
  }
  return nullptr;
}
