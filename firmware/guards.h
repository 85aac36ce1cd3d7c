// Scope-bound clean-up for firmware resources: every exit path releases what it took.
#pragma once
#include "firmware/memory.h"

// Runs a callable when the scope ends, unless dismissed.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(f) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Owns a pool block; Release() hands it on to a caller that will free it.
template <typename T = void>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *p) : p_(p) {}
  static PoolPtr Allocate(UINTN bytes) { return PoolPtr(static_cast<T *>(PoolAlloc(bytes))); }
  ~PoolPtr() { PoolFree(const_cast<void *>(static_cast<const void *>(p_))); }
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&o) : p_(o.Release()) {}
  PoolPtr &operator=(PoolPtr &&o) {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  T *Get() const { return p_; }
  T *Release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset(T *p = nullptr) {
    PoolFree(const_cast<void *>(static_cast<const void *>(p_)));
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

// Owns a page block recorded by PageAlloc.
class PageBlock {
 public:
  PageBlock() = default;
  explicit PageBlock(EFI_PHYSICAL_ADDRESS address) : address_(address), owned_(true) {}
  ~PageBlock() {
    if (owned_) PageFree(address_);
  }
  PageBlock(const PageBlock &) = delete;
  PageBlock &operator=(const PageBlock &) = delete;
  EFI_PHYSICAL_ADDRESS Release() {
    owned_ = false;
    return address_;
  }

 private:
  EFI_PHYSICAL_ADDRESS address_ = 0;
  bool owned_ = false;
};
