// Control, debug, segment and descriptor-table registers. The firmware image reads and
// loads the real ones (processor_registers_target.cpp); the host build gets a processor
// model from the simulated firmware.
#pragma once
#include "debugger/x86/x86_context.h"

UINT32 ArchReadCr0();
UINT32 ArchReadCr2();
UINT32 ArchReadCr3();
void ArchWriteCr0(UINT32 value);
void ArchWriteCr2(UINT32 value);
void ArchWriteCr3(UINT32 value);
// index is 0 to 3, 6 or 7; other indexes read 0 and are not written.
UINT32 ArchReadDebugRegister(UINT32 index);
void ArchWriteDebugRegister(UINT32 index, UINT32 value);
void ArchReadGdtr(DescriptorTableRegister *value);
void ArchLoadGdtr(const DescriptorTableRegister *value);
void ArchReadIdtr(DescriptorTableRegister *value);
void ArchLoadIdtr(const DescriptorTableRegister *value);
UINT16 ArchReadTr();
UINT16 ArchReadLdtr();
void ArchLoadLdtr(UINT16 selector);
UINT16 ArchReadCodeSelector();
UINT16 ArchReadStackSelector();
