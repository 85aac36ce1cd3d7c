// Library resolution: a selected bundle pulls in the bundles its "OSBundleLibraries"
// dictionary names by identifier, and those pull in theirs, until nothing new is selected.
#include "firmware/text.h"
#include "loader/extensions.h"

namespace {

ExtensionRecord *FindBundle(const CHAR8 *identifier) {
  for (ExtensionRecord *r = ExtensionList(); r; r = r->next) {
    const CHAR8 *own = PlistGetString(r->plist, "CFBundleIdentifier", nullptr);
    if (own && StrCompare(own, identifier) == 0) return r;
  }
  return nullptr;
}

void SelectLibraries(const ExtensionRecord *record) {
  const PlistNode *libraries = PlistDictLookup(record->plist, "OSBundleLibraries");
  if (!libraries || libraries->kind != PLIST_DICT) return;
  for (const PlistNode *key = libraries->child; key; key = key->next) {
    if (key->kind != PLIST_KEY || !key->text) continue;
    ExtensionRecord *library = FindBundle(key->text);
    if (library && library->state == kExtensionNotSelected) library->state = kExtensionSelected;
  }
}

}  // namespace

void ResolveExtensionLibraries() {
  bool examined = true;
  while (examined) {
    examined = false;
    for (ExtensionRecord *r = ExtensionList(); r; r = r->next) {
      if (r->state != kExtensionSelected) continue;
      SelectLibraries(r);
      r->state = kExtensionExamined;
      examined = true;
    }
  }
}
