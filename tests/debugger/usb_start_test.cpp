// Start-up of the USB transport: the controller, its debug port and the debug device.
#include "tests/debugger/usb_fixture.h"

using namespace simfw;

namespace {

TEST_F(UsbTransportTest, StartsOverTheDebugPortAndAnnouncesToTheHost) {
  SimEhciDebugPort &e = Ehci();
  ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_SUCCESS);
  const auto prints = e.host.DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(std::string(prints[0].message.begin() + 16, prints[0].message.end()),
            "<?dml?><col fg=\"changed\">BD: Boot Debugger Initialized</col>\n");
  ASSERT_EQ(e.host.DataPackets(kKdPacketStateChange).size(), 1u);
  EXPECT_FALSE(gBootDebugger.hostAbsent);
}

}  // namespace
