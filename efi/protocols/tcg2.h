// The TCG2 protocol: the firmware's interface to a TPM 2.0, of which the loader uses
// GetCapability (is a TPM there, which banks are active) and HashLogExtendEvent (hash a
// buffer into every active bank of one PCR and log the event). The event records are
// byte-packed, as the firmware reads them.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// Event types of the PC client event log.
constexpr UINT32 EV_IPL = 0x0000000D;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
// HashLogExtendEvent flags.
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001ULL;
constexpr UINT64 EFI_TCG2_PE_COFF_IMAGE = 0x0000000000000010ULL;

// Hash algorithm bits of HashAlgorithmBitmap and ActivePcrBanks.
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Laid out with natural alignment, unlike the event records: the firmware compares Size
// with its own 36 and answers a caller with less room with the first version's 28 bytes,
// which end before NumberOfPCRBanks.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;  // set by the caller to the size of the record it passes
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  UINT32 ActivePcrBanks;
};
constexpr UINT8 EFI_TCG2_BOOT_SERVICE_CAPABILITY_1_0_SIZE = 28;

#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // of this header
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};

// Size counts the whole record: itself, the header and the event data after it.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
#pragma pack(pop)

static_assert(sizeof(EFI_TCG2_VERSION) == 2);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(__builtin_offsetof(EFI_TCG2_EVENT, Event) == 18);

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *self,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *self, UINT32 eventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *eventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *eventLogLastEntry, BOOLEAN *eventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                                           EFI_PHYSICAL_ADDRESS dataToHash, UINT64 dataToHashLen,
                                                           EFI_TCG2_EVENT *event);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *self, UINT32 inputBlockSize, UINT8 *inputBlock,
                                                    UINT32 outputBlockSize, UINT8 *outputBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *self, UINT32 *activePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *self, UINT32 activePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *self,
                                                                        UINT32 *operationPresent, UINT32 *response);

struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 24);
