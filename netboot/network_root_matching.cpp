// The kernel finds a network root by matching the interface's MAC address.
#include "firmware/device_path.h"
#include "firmware/format.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "netboot/netboot.h"

namespace {

constexpr CHAR8 kMatchingOpening[] =
    "<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key><dict>"
    "<key>IOPropertyMatch</key><dict><key>IOMACAddress</key><data format=\"hex\">";
constexpr CHAR8 kMatchingClosing[] = "</data></dict></dict></dict>";
static_assert(sizeof kMatchingOpening - 1 == 171);
static_assert(sizeof kMatchingClosing - 1 == 28);

// Interface types 0 and 1 (none given, Ethernet) carry a 6-byte address; any other type
// is matched on the node's whole address field.
constexpr UINT8 kFirstLongAddressType = 2;
constexpr UINTN kShortAddressLength = 6;
constexpr UINTN kLongAddressLength = sizeof(MAC_ADDR_DEVICE_PATH::MacAddress);
static_assert(kLongAddressLength == 32);

// Room for both texts, two digits a byte and the NUL, and one byte to spare.
constexpr UINTN MatchingBufferSize(UINTN addressLength) { return 2 * addressLength + 201; }
static_assert(MatchingBufferSize(kShortAddressLength) ==
              sizeof kMatchingOpening + sizeof kMatchingClosing - 1 + 2 * kShortAddressLength + 1);

}  // namespace

CHAR8 *NetworkRootMatching(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *node = DevicePathFindNode(bootDevicePath, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  // A node too short for its address field and interface type names no interface.
  if (!node || DevicePathNodeLength(node) < sizeof(MAC_ADDR_DEVICE_PATH)) return nullptr;
  const auto *mac = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(node);
  const UINTN addressLength = mac->IfType < kFirstLongAddressType ? kShortAddressLength : kLongAddressLength;

  const UINTN size = MatchingBufferSize(addressLength);
  PoolPtr<CHAR8> text = PoolPtr<CHAR8>::Allocate(size);
  if (!text) return nullptr;
  StrCopy(text.Get(), kMatchingOpening);
  UINTN used = sizeof kMatchingOpening - 1;
  for (UINTN i = 0; i < addressLength; ++i)
    used += FormatString(text.Get() + used, size - used, "%02x", mac->MacAddress[i]) - 1;
  StrCopy(text.Get() + used, kMatchingClosing);
  return text.Release();
}
