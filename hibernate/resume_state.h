// What the resume knows between finding the image and handing it over, one per boot.
#pragma once
#include "efi/efi.h"
#include "efi/protocols/vendor_hibernate.h"
#include "hibernate/image_header.h"

constexpr UINTN HIBERNATE_KEY_SIZE = 16;

struct ResumeState {
  UINT8 imageKey[HIBERNATE_KEY_SIZE];  // wiped on reset
  UINTN imageKeyLength;
  UINT32 now;  // seconds since 1970 when the variables were read; 0: not known
  EFI_DISK_IO_PROTOCOL *diskIo;
  EFI_BLOCK_IO_PROTOCOL *blockIo;
  UINT64 headerOffset;                      // of the image header on the disk
  ASYNC_BLOCK_READ_PROTOCOL *asyncRead;     // optional
  CONTROLLER_KEY_PROTOCOL *controllerKeys;  // optional
  UINT8 header[HIBERNATE_HEADER_SIZE];
};

ResumeState &HibernateState();
// Cold restart, status 0, no data; returns only if the firmware does. Once boot services
// are gone it ends as any failure after the exit does (failure is the reset's status
// then) and never returns.
void HibernateRestart(EFI_STATUS failure);
