#include "e2e/testkernel/report_key_store.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/hex_block.h"
#include "e2e/testkernel/memory.h"

namespace {

constexpr uint32_t kLargestKeyStore = 0x10000;

}  // namespace

void ReportKeyStore(const BootArgs &args) {
  if (!args.keyStoreAddress && !args.keyStoreSize) {
    ReportLine("keystore none");
    return;
  }
  if (!Check(args.keyStoreAddress && args.keyStoreSize && args.keyStoreSize <= kLargestKeyStore,
             "keystore: address and size do not describe a key store"))
    return;
  if (!Check(Mapped(args.keyStoreAddress, args.keyStoreSize), "keystore: it lies outside mapped memory")) return;
  LineBegin("keystore");
  PutField("address");
  PutText("0x");
  PutHex(args.keyStoreAddress, 1);
  PutField("size");
  PutDecimal(args.keyStoreSize);
  LineEnd();
  ReportHexBlock("keystore", At<const uint8_t>(args.keyStoreAddress), args.keyStoreSize);
}
