// Pool memory the firmware allocated and handed to the loader (handle lists, a decoder's
// pixels, resource descriptors). It is not in the loader's tracked allocator, so it goes
// back with the firmware's FreePool, never PoolFree; tracked blocks are PoolPtr. The two
// owners are unrelated types: neither converts into the other, so the wrong free does not
// compile.
#pragma once
#include "efi/efi.h"
#include "firmware/firmware_refs.h"

template <typename T = VOID>
class FirmwarePool {
 public:
  FirmwarePool() = default;
  ~FirmwarePool() { Free(); }
  FirmwarePool(const FirmwarePool &) = delete;
  FirmwarePool &operator=(const FirmwarePool &) = delete;
  FirmwarePool(FirmwarePool &&o) : p_(o.p_) { o.p_ = nullptr; }
  FirmwarePool &operator=(FirmwarePool &&o) {
    if (this != &o) {
      Free();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }

  // For the firmware call's out-parameter: whatever was held is given back first.
  T **Receive() {
    Free();
    return &p_;
  }
  T *Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() { Free(); }
  // A failing firmware call may leave anything in the out-parameter: it is not a buffer
  // the firmware handed over, so it is dropped, not freed.
  void ForgetAfterFailure() { p_ = nullptr; }

 private:
  void Free() {
    // Without boot services there is no pool to return it to.
    if (p_ && gBS) gBS->FreePool(const_cast<VOID *>(static_cast<const VOID *>(p_)));
    p_ = nullptr;
  }
  T *p_ = nullptr;
};
