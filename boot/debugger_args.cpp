#include "boot/debugger_args.h"

#include "state/boot_variables.h"

CHAR8 *ReadDebuggerArguments() { return static_cast<CHAR8 *>(ReadBootVariable(u"boot-windbg-args", true, nullptr)); }
