// The property-list reader on arbitrary text, then the lookups, the XML writer and the
// option scanner on whatever tree it returns; memory may run out at any allocation of
// the parse or of the writer. Nothing may touch bytes outside the text or the blocks
// handed out, a failed parse gives no root, and freeing the tree gives everything back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

#include "firmware/memory.h"
#include "firmware/text.h"
#include "fuzz/fuzz_support.h"
#include "plist/options.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"

namespace {

// Lookups must agree with a plain walk of the tree.
void Explore(const PlistNode *node, size_t depth) {
  FuzzCheck(depth <= kPlistMaxNesting + 1);
  for (; node; node = node->next) {
    if (node->kind == PLIST_DICT) {
      for (const PlistNode *m = node->child; m; m = m->next) {
        if (m->kind != PLIST_KEY) continue;
        const PlistNode *first = node->child;
        while (first->kind != PLIST_KEY || std::strcmp(first->text, m->text) != 0) first = first->next;
        FuzzCheck(PlistDictLookup(node, m->text) == first->child);
        UINTN length = 99;
        const CHAR8 *text = PlistGetString(node, m->text, &length);
        FuzzCheck(text ? length == std::strlen(text) && first->child->kind == PLIST_STRING : length == 0);
      }
    }
    if (node->kind == PLIST_ARRAY) {
      const UINTN count = PlistArrayCount(node);
      const PlistNode *m = node->child;
      for (UINTN i = 0; i < count && i < 64; ++i, m = m->next) FuzzCheck(PlistArrayElement(node, i) == m);
      FuzzCheck(PlistArrayElement(node, count) == nullptr);
    }
    if (node->kind == PLIST_KEY || node->kind == PLIST_STRING) FuzzCheck(node->text != nullptr);
    if (node->kind == PLIST_DATA) FuzzCheck(node->data != nullptr);
    Explore(node->child, depth + 1);
  }
}

// The writer and the option lookups over each key of the root, as the configuration.
void UseAsConfiguration(PlistNode *root, int writerFailures) {
  ConfigDictionary = root;
  size_t keys = 0;
  for (const PlistNode *m = root->child; m && keys < 32; m = m->next) {
    if (m->kind != PLIST_KEY) continue;
    ++keys;
    if (writerFailures >= 0) simfw::FailAllocationsAfter(writerFailures);
    UINTN length = 99;
    CHAR8 *xml = PlistValueToXml(m->text, &length);
    simfw::FailAllocationsAfter(-1);
    FuzzCheck(xml ? length == std::strlen(xml) && length > 0 : length == 0);
    PoolFree(xml);
    INT64 value = 0;
    (void)PlistGetInteger(m->text, &value);
    const CHAR8 *fallback = GetOptionValue(nullptr, m->text, &length, true);
    FuzzCheck(fallback == PlistGetString(nullptr, m->text, nullptr));
    if (fallback) {
      const CHAR8 *found = FindCommandLineOption(fallback, m->text, &length);
      const size_t lineLength = std::strlen(fallback);
      FuzzCheck(!found || (found >= fallback && found + length <= fallback + lineLength));
    }
  }
  ConfigDictionary = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One firmware for the whole run: the node pool's blocks are then taken once, as in a
  // boot, and every input must give back all else it took.
  static const bool started = (simfw::Reset(), true);
  (void)started;
  FuzzedDataProvider in(data, size);
  const uint8_t control = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  // An exact-size block, so a read past the terminating NUL is caught.
  std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  text[bytes.size()] = 0;

  if (control & 0x80) simfw::FailAllocationsAfter(control & 0x3F);
  PlistNode *root = reinterpret_cast<PlistNode *>(1);
  const EFI_STATUS status = PlistParse(text.get(), &root);
  simfw::FailAllocationsAfter(-1);
  if (status != EFI_SUCCESS) {
    FuzzCheck(status == EFI_INVALID_PARAMETER && root == nullptr);
  } else {
    FuzzCheck(root && root->kind == PLIST_DICT && root->next == nullptr);
    Explore(root, 0);
    UseAsConfiguration(root, control & 0x40 ? control & 0x0F : -1);
  }
  PlistFree(root);
  const PlistPoolStats stats = PlistGetPoolStats();
  FuzzCheck(stats.nodesInUse == 0 && stats.internedTexts == 0);
  FuzzCheck(MemoryLiveCount() == stats.nodeBlocks);
  return 0;
}
