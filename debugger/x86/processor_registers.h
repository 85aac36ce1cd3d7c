// Control, debug, segment and descriptor-table registers. The firmware image reads and
// loads the real ones (processor_registers_target.cpp); the host build gets a processor
// model from the simulated firmware.
#pragma once
#include "debugger/x86/x86_context.h"

UINT32 ArchReadCr0();
UINT32 ArchReadCr2();
UINT32 ArchReadCr3();
VOID ArchWriteCr0(UINT32 value);
VOID ArchWriteCr2(UINT32 value);
VOID ArchWriteCr3(UINT32 value);
// index is 0 to 3, 6 or 7; other indexes read 0 and are not written.
UINT32 ArchReadDebugRegister(UINT32 index);
VOID ArchWriteDebugRegister(UINT32 index, UINT32 value);
VOID ArchReadGdtr(DescriptorTableRegister *value);
VOID ArchLoadGdtr(const DescriptorTableRegister *value);
VOID ArchReadIdtr(DescriptorTableRegister *value);
VOID ArchLoadIdtr(const DescriptorTableRegister *value);
UINT16 ArchReadTr();
UINT16 ArchReadLdtr();
VOID ArchLoadLdtr(UINT16 selector);
UINT16 ArchReadCodeSelector();
UINT16 ArchReadStackSelector();
