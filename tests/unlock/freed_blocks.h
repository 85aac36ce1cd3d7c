// Every pool block the loader frees is searched for secrets before it goes back: key
// material must be wiped first.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "tests/unlock/unlock_fixture.h"

namespace unlock_test {

// Wraps the firmware's FreePool: the loader's record of a block still stands when the
// firmware is asked to free it, so the block's size is known.
struct FreedBlocks {
  static inline EFI_STATUS(EFIAPI *original)(void *) = nullptr;
  static inline std::vector<Bytes> secrets;
  static inline std::vector<std::string> leaks;
  static inline size_t plaintextSize = 0;
  static inline size_t freed = 0;

  static EFI_STATUS EFIAPI FreePool(void *pointer) {
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) {
      if (r->poolPointer != pointer) continue;
      const auto *p = static_cast<const uint8_t *>(pointer);
      const Bytes block(p, p + r->size);
      ++freed;
      for (size_t i = 0; i < secrets.size(); ++i)
        if (std::search(block.begin(), block.end(), secrets[i].begin(), secrets[i].end()) != block.end())
          leaks.push_back("secret " + std::to_string(i) + " in a block of " + std::to_string(block.size()));
      if (block.size() == plaintextSize + 1 && std::any_of(block.begin(), block.end(), [](uint8_t b) { return b; }))
        leaks.push_back("the decrypted file");
    }
    return original(pointer);
  }

  // Watches every FreePool of the current firmware from now on.
  static void Install() {
    original = simfw::SystemTable()->BootServices->FreePool;
    simfw::SystemTable()->BootServices->FreePool = FreePool;
    leaks.clear();
    freed = 0;
  }
  static void Remove() { simfw::SystemTable()->BootServices->FreePool = original; }
};

// A text as it is typed (UTF-16, as the console's line buffer holds it) and as it is
// handed on (UTF-8): both forms are secrets.
inline std::vector<Bytes> TypedSecret(const std::string &text) {
  Bytes wide;
  for (char c : text) {
    wide.push_back(static_cast<uint8_t>(c));
    wide.push_back(0);
  }
  return {Bytes(text.begin(), text.end()), wide};
}

}  // namespace unlock_test
