/*
 * Reads the boot debugger's argument text from its NVRAM variable.
 */
#include "boot/debugger_args.h"

#include "firmware/variables.h"

CHAR8 *ReadDebuggerArguments() {
  return static_cast<CHAR8 *>(VariableReadPool(u"boot-windbg-args", LOADER_VENDOR_VARIABLE_GUID, true, nullptr));
}
