// The host build's observer slot; the firmware image compiles none of this.
#if defined(DIDA_HOST)
#include "state/boot_observer.h"
#include "arch/image_state.h"

namespace {
// Borrowed, not copied: the observer must stay alive until another one or null is set.
IMAGE_STATE constinit const BootObserver *gObserver = nullptr;
}

void BootObserverSet(const BootObserver *observer) { gObserver = observer; }

void ObserveKernelCache(const CHAR8 *path, KernelCacheVerdict verdict, EFI_STATUS status, const EFI_TIME *cacheTime,
                        const EFI_TIME *reference, const EFI_TIME *expected) {
  // Both the observer and its callback may be null, so an observer can fill in just the callbacks
  // it wants.
  if (gObserver && gObserver->kernelCache)
    gObserver->kernelCache(path, verdict, status, cacheTime, reference, expected);
}

void ObserveKernelCacheLoaded(EFI_STATUS status) {
  if (gObserver && gObserver->kernelCacheLoaded) gObserver->kernelCacheLoaded(status);
}

void ObserveBootFolder(EFI_HANDLE device, BootFolderKind kind, EFI_FILE_PROTOCOL *folder) {
  if (gObserver && gObserver->bootFolder) gObserver->bootFolder(device, kind, folder);
}

// The word need not end in a NUL: AppendWord passes a pointer into the source text, so for "-v
// srv=1" the first word arrives with the rest behind it and length 2. Callbacks must go by length.
void ObserveCommandLineWord(CommandLineSource source, const CHAR8 *word, UINTN length, CommandLineWordOutcome outcome) {
  if (gObserver && gObserver->commandLineWord) gObserver->commandLineWord(source, word, length, outcome);
}
void ObserveCommandLineReassembled() {
  if (gObserver && gObserver->commandLineReassembled) gObserver->commandLineReassembled();
}
#endif
