// The fake 32-bit firmware behind the thunk in the execution test: one entry per service
// slot, all running one script and keeping one log. Offsets are macros for the assembler.
#pragma once

#define FAKE_ARGUMENTS 6
#define FAKE_SNAPSHOT_BYTES 64
#define FAKE_MAX_WRITES 4
#define FAKE_WRITE_BYTES 32

// The script: the status to return, how many bytes to record behind each pointer
// argument, and writes through pointer arguments (argument, offset, length, bytes).
#define SCRIPT_STATUS 0
#define SCRIPT_SNAPSHOT 4
#define SCRIPT_WRITE_COUNT 28
#define SCRIPT_WRITES 32
#define WRITE_ARGUMENT 0
#define WRITE_OFFSET 4
#define WRITE_LENGTH 8
#define WRITE_BYTES 12
#define WRITE_SIZE 44

// The log: calls, the last service, its argument words, where they were, the selectors it
// ran with and the recorded bytes.
#define LOG_CALLS 0
#define LOG_SERVICE 4
#define LOG_WORDS 8
#define LOG_ARGUMENT_WORDS 32
#define LOG_CS 36
#define LOG_DS 40
#define LOG_ES 44
#define LOG_SS 48
#define LOG_SNAPSHOTS 56

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

struct FakeWrite {
  uint32_t argument;
  uint32_t offset;
  uint32_t length;
  uint8_t bytes[FAKE_WRITE_BYTES];
};
static_assert(sizeof(FakeWrite) == WRITE_SIZE && offsetof(FakeWrite, bytes) == WRITE_BYTES);

struct FakeScript {
  uint32_t status;
  uint32_t snapshotLength[FAKE_ARGUMENTS];
  uint32_t writeCount;
  FakeWrite writes[FAKE_MAX_WRITES];
};
static_assert(offsetof(FakeScript, snapshotLength) == SCRIPT_SNAPSHOT);
static_assert(offsetof(FakeScript, writeCount) == SCRIPT_WRITE_COUNT);
static_assert(offsetof(FakeScript, writes) == SCRIPT_WRITES);

struct FakeLog {
  uint32_t calls;
  uint32_t service;  // the slot number, 0 for GetTime
  uint32_t words[FAKE_ARGUMENTS];
  uint32_t argumentWords;
  uint32_t cs, ds, es, ss;
  uint32_t pad;
  uint8_t snapshots[FAKE_ARGUMENTS][FAKE_SNAPSHOT_BYTES];
};
static_assert(offsetof(FakeLog, words) == LOG_WORDS && offsetof(FakeLog, argumentWords) == LOG_ARGUMENT_WORDS);
static_assert(offsetof(FakeLog, ss) == LOG_SS && offsetof(FakeLog, snapshots) == LOG_SNAPSHOTS);

extern "C" {
extern FakeScript gFakeScript;
extern FakeLog gFakeLog;
// Slot k's function (slot offset 24 + 4k), 32-bit code.
extern char FakeService0[], FakeService1[], FakeService2[], FakeService3[], FakeService4[], FakeService5[];
extern char FakeService6[], FakeService7[], FakeService8[], FakeService9[], FakeService10[], FakeService11[];
// Calls a thunk entry with the 64-bit UEFI convention and six arguments, the callee-saved
// registers loaded with known values; *mismatches gets one bit per register that changed.
uint64_t CallThroughThunk(uint64_t entry, const uint64_t arguments[6], uint64_t *mismatches);
// The thunk image built for a user process.
extern const unsigned char Thunk64Image[], Thunk64ImageEnd[];
}
#endif
