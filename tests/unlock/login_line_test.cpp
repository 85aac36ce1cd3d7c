// The console line input of the login and its menu keys.
#include <string>

#include "tests/unlock/freed_blocks.h"
#include "tests/unlock/login_fixture.h"

namespace {

using namespace unlock_test;

// The tests queue keys in the simulated firmware, call ReadConsoleLine or ReadMenuChoice, and
// compare the result with the console text and the cursor moves. The fixture hands the same buffer
// and size to each read of a test, so a second read starts from what the first one left.
// CursorMoves and FlakyConsole take the place of entries in the firmware's protocol tables. Those
// entries are plain function pointers with no object behind them, so both keep their records in
// static members, which have to be reset before use.
struct CursorMoves {
  static inline std::vector<std::pair<UINTN, UINTN>> moves;
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
    moves.emplace_back(column, row);
    self->Mode->CursorColumn = static_cast<INT32>(column);
    self->Mode->CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
  }
};

// Save the real ReadKeyStroke in readKey before installing EveryThirdReadFails, which calls
// through that pointer.
struct FlakyConsole {
  static inline EFI_STATUS(EFIAPI *readKey)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) = nullptr;
  static inline int reads = 0;
  static EFI_STATUS EFIAPI EveryThirdReadFails(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
    // Reads 1, 4, 7 and so on fail. A failing read does not call readKey, so the queued key stays
    // for the next read.
    if (++reads % 3 == 1) {
      key->UnicodeChar = u'!';  // what a failed read leaves behind is not taken
      return EFI_DEVICE_ERROR;
    }
    return readKey(self, key);
  }
  static EFI_STATUS EFIAPI QueryFails(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *, UINTN *) {
    return EFI_UNSUPPORTED;
  }
};

class LoginLine : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The list is static and would otherwise still hold the moves of an earlier test.
    CursorMoves::moves.clear();
    simfw::SystemTable()->ConOut->SetCursorPosition = CursorMoves::SetCursorPosition;
  }
  void TearDown() override {
    if (buffer) PoolFree(buffer);
  }
  static void Type(const std::u16string &keys) {
    for (char16_t c : keys) simfw::QueueKey(0, c);
  }
  // Both buffer and size go in by address because a read may replace them. A maxCharacters of 0
  // sets no limit.
  EFI_STATUS Read(bool echo, UINTN maxCharacters = 0) { return ReadConsoleLine(&buffer, &size, maxCharacters, echo); }
  // Keeps a missing buffer apart from an empty line, which the out-of-memory cases rely on.
  std::string Line() const { return buffer ? std::string(buffer) : std::string("<null>"); }
  // Puts the cursor where a line starts, through the firmware, before any key is read.
  static void StartAt(UINTN column, UINTN row) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = simfw::SystemTable()->ConOut;
    ASSERT_EQ(out->SetCursorPosition(out, column, row), EFI_SUCCESS);
    // Placing the cursor is itself recorded, so it is dropped here and the tests count only the
    // moves of the read.
    CursorMoves::moves.clear();
  }

  CHAR8 *buffer = nullptr;
  UINTN size = 0;
};

// A masked line shows one star per character. The %s%d cases show that typed text is not taken as
// a format string, and the accented cases that one key can become two or three UTF-8 bytes.
TEST_F(LoginLine, EchoesOrMasksWhatIsTyped) {
  struct Case {
    bool echo;
    std::u16string keys;
    std::string line, console;
  } cases[] = {
      {true, u"Alice\r", "Alice", "Alice\r\n"},
      {false, u"s3cret\r", "s3cret", "******\r\n"},
      {true, u"\r", "", "\r\n"},
      {true, u"caf\u00E9 \u20AC\r", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC\r\n"},
      {false, u"%s%d\r", "%s%d", "****\r\n"},
      {true, u"%s%d\r", "%s%d", "%s%d\r\n"},
  };
  for (const Case &c : cases) {
    simfw::ClearConsole();
    Type(c.keys);
    EXPECT_EQ(Read(c.echo), EFI_SUCCESS) << c.line;
    EXPECT_EQ(Line(), c.line);
    EXPECT_EQ(simfw::ConsoleText(), c.console) << c.line;
  }
}

TEST_F(LoginLine, ControlCharactersAndScanCodesAreIgnored) {
  simfw::QueueKey(0x01, 0);  // cursor up
  simfw::QueueKey(0x17, 0);  // escape
  // Escape, tab, 0x01 and 0x1F are all below the space character and are dropped, which leaves
  // "ab".
  Type(u"a\x1B\tb\x01\x1F\r");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(Line(), "ab");
  EXPECT_EQ(simfw::ConsoleText(), "ab\r\n");
}

// From column 3, "a" and "b" fill columns 3 and 4 and leave the cursor at 5. Backspace moves to 4,
// writes a blank and moves to 4 again, so each case expects its target twice and "c" then lands on
// the blank.
TEST_F(LoginLine, BackspaceDropsTheLastCharacterAndBlanksItsEcho) {
  // Where the cursor stands before the line; the echo of "ab" moves it as the console does.
  struct Case {
    UINTN column, row;
    std::pair<UINTN, UINTN> to;
  } cases[] = {
      {3, 3, {4, 3}},
      {78, 2, {79, 2}},    // "b" filled the row: the cursor wrapped, the backspace goes back up
      {78, 24, {79, 23}},  // the same on the last row, which scrolled the screen up
  };
  for (const Case &c : cases) {
    simfw::ClearConsole();
    StartAt(c.column, c.row);
    Type(u"ab");
    simfw::QueueKey(0, kBackspaceKey);
    Type(u"c\r");
    ASSERT_EQ(Read(true), EFI_SUCCESS);
    EXPECT_EQ(Line(), "ac");
    EXPECT_EQ(CursorMoves::moves, (std::vector<std::pair<UINTN, UINTN>>{c.to, c.to})) << c.column << "," << c.row;
    EXPECT_EQ(simfw::ConsoleText(), "ab c\r\n");
  }
}

TEST_F(LoginLine, BackspaceOnAnEmptyLineDoesNothing) {
  simfw::QueueKey(0, kBackspaceKey);
  simfw::QueueKey(0, kBackspaceKey);
  Type(u"x");
  simfw::QueueKey(0, kBackspaceKey);
  simfw::QueueKey(0, kBackspaceKey);
  Type(u"\r");
  ASSERT_EQ(Read(false), EFI_SUCCESS);
  EXPECT_EQ(Line(), "");
  EXPECT_EQ(CursorMoves::moves.size(), 2u) << "only the one character typed is erased";
  EXPECT_EQ(simfw::ConsoleText(), "* \r\n");
}

// Row 2 is reached by wrapping, so the erase still goes up to row 1, but without a width the last
// column is unknown and column 0 is used.
TEST_F(LoginLine, WithoutAScreenWidthBackspaceKeepsToColumnZero) {
  simfw::SystemTable()->ConOut->QueryMode = FlakyConsole::QueryFails;
  StartAt(79, 1);  // the echo of "a" wraps the cursor to the start of row 2
  Type(u"a");
  simfw::QueueKey(0, kBackspaceKey);
  Type(u"\r");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(CursorMoves::moves, (std::vector<std::pair<UINTN, UINTN>>{{0, 1}, {0, 1}}));
}

TEST_F(LoginLine, LongLinesKeepEveryCharacterInOrder) {
  // The line buffer first holds 80 characters. 79, 80 and 81 lie around that size, and the longer
  // lines make it grow.
  for (size_t length : {79u, 80u, 81u, 100u, 161u, 700u}) {
    std::u16string keys;
    std::string expected;
    for (size_t i = 0; i < length; ++i) {
      // Runs from '!' to 'z', so no key is a control character. The pattern repeats after 90, not
      // 80, so a lost or repeated block of 80 would show.
      const char c = static_cast<char>('!' + i % 90);
      keys += static_cast<char16_t>(c);
      expected += c;
    }
    Type(keys + u"\r");
    ASSERT_EQ(Read(false), EFI_SUCCESS) << length;
    EXPECT_EQ(Line(), expected) << length;
  }
}

TEST_F(LoginLine, TheLimitEndsTheLineWithoutEnter) {
  Type(u"abcdef\r");
  ASSERT_EQ(Read(true, 3), EFI_SUCCESS);
  EXPECT_EQ(Line(), "abc");
  // No line end is printed when the limit ends the line.
  EXPECT_EQ(simfw::ConsoleText(), "abc");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(Line(), "def") << "the keys after the limit are the next line's";
}

TEST_F(LoginLine, TheCallersBufferIsReplacedOnlyWhenTooSmall) {
  // Three bytes a character and two more.
  Type(u"abcd\r");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(size, 14u);
  CHAR8 *first = buffer;
  Type(u"xy\r");
  // "xy" needs 3 * 2 + 2 = 8 bytes, which fits in the 14 already there.
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(buffer, first) << "large enough: kept";
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(Line(), "xy");
  Type(u"abcde\r");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  // Five characters need 3 * 5 + 2 = 17 bytes, more than 14, so the buffer is replaced.
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(Line(), "abcde");
}

TEST_F(LoginLine, WhatGoesBackIsWipedFirst) {
  buffer = static_cast<CHAR8 *>(PoolAlloc(8));
  size = 8;
  StrCopy(buffer, "hunter2");
  FreedBlocks::Install();
  FreedBlocks::secrets = {Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'}};
  for (const Bytes &form : TypedSecret("a longer line")) FreedBlocks::secrets.push_back(form);
  // 13 characters need 41 bytes, so the 8-byte buffer holding "hunter2" has to be given back.
  Type(u"a longer line\r");
  ASSERT_EQ(Read(false), EFI_SUCCESS);
  // Must come before TearDown, which frees the returned buffer while it still holds the line.
  FreedBlocks::Remove();
  EXPECT_EQ(Line(), "a longer line");
  EXPECT_EQ(FreedBlocks::freed, 2u) << "the replaced buffer and the typed line";
  EXPECT_EQ(FreedBlocks::leaks, std::vector<std::string>{});
}

TEST_F(LoginLine, FailedKeyReadsAreIgnored) {
  FlakyConsole::reads = 0;
  FlakyConsole::readKey = simfw::SystemTable()->ConIn->ReadKeyStroke;
  simfw::SystemTable()->ConIn->ReadKeyStroke = FlakyConsole::EveryThirdReadFails;
  Type(u"ok\r");
  ASSERT_EQ(Read(true), EFI_SUCCESS);
  EXPECT_EQ(Line(), "ok");
  // Three keys need three good reads, so a higher count proves that failed reads came between
  // them.
  EXPECT_GT(FlakyConsole::reads, 3);
}

// The line buffer is allocated first. The second allocation is either its growth or the caller's
// buffer, so "enough" needs exactly two.
TEST_F(LoginLine, NoMemoryGivesAnEmptyLineAndAnError) {
  struct Case {
    const char *what;
    UINTN bufferBefore;  // 0: none
    int allocations;     // allowed before they fail
    EFI_STATUS status;
    std::string line;
  } cases[] = {
      {"no line buffer, a large caller buffer", 64, 0, EFI_OUT_OF_RESOURCES, ""},
      {"no line buffer and no caller buffer", 0, 0, EFI_OUT_OF_RESOURCES, "<null>"},
      {"a line buffer but no caller buffer", 0, 1, EFI_OUT_OF_RESOURCES, "<null>"},
      {"the line buffer cannot grow", 1000, 1, EFI_OUT_OF_RESOURCES, ""},
      {"enough", 0, 2, EFI_SUCCESS, "typed"},
  };
  for (const Case &c : cases) {
    if (buffer) PoolFree(buffer);
    buffer = nullptr;
    size = c.bufferBefore;
    if (c.bufferBefore) {
      buffer = static_cast<CHAR8 *>(PoolAlloc(c.bufferBefore));
      StrCopy(buffer, "before");
    }
    // Taken after the caller's buffer is allocated, so that buffer belongs to the baseline.
    const LeakCheck leaks;
    // 90 characters exceed the first 80, so the failing cases also need the line buffer to grow.
    Type(c.line == "typed" ? u"typed\r" : std::u16string(90, u'x') + u"\r");
    simfw::ClearConsole();
    simfw::FailAllocationsAfter(c.allocations);
    EXPECT_EQ(Read(false), c.status) << c.what;
    simfw::FailAllocationsAfter(-1);
    EXPECT_EQ(Line(), c.line) << c.what;
    if (!buffer) EXPECT_EQ(size, 0u) << c.what;
    const std::string console = simfw::ConsoleText();
    EXPECT_EQ(console.substr(console.size() - 2), "\r\n") << c.what << ": the line is still read to its end";
    if (c.status == EFI_SUCCESS) continue;
    // What could not be kept is not shown either.
    EXPECT_LE(console.size(), 80u + 2) << c.what;
    if (c.bufferBefore) EXPECT_EQ(MemoryLiveCount(), leaks.records) << c.what;
  }
}

TEST_F(LoginLine, WithoutConsoleInputNothingIsRead) {
  simfw::SystemTable()->ConIn = nullptr;
  EXPECT_EQ(Read(true), EFI_NOT_READY);
  EXPECT_EQ(buffer, nullptr);
}

// The result counts from 0, so key '3' gives 2. With two choices, "3x2" skips '3' as out of range
// and 'x' as no digit, and '2' gives 1.
TEST_F(LoginLine, TheMenuTakesOnlyItsDigits) {
  struct Case {
    UINTN choices;
    std::u16string keys;
    UINTN choice;
  } cases[] = {
      {4, u"3", 2},   {4, u"1", 0},  {4, std::u16string{u'0', u'5', u'\r', u' ', u'a', u'\0', u'9', u'4'}, 3},
      {2, u"3x2", 1}, {1, u"21", 0},
  };
  for (const Case &c : cases) {
    simfw::ClearConsole();
    Type(c.keys + u"1");  // a key left over shows the choice came in time
    EXPECT_EQ(ReadMenuChoice(c.choices), c.choice) << c.choices;
    EXPECT_EQ(simfw::ConsoleText(), "") << "nothing is echoed";
    EXPECT_EQ(ReadMenuChoice(c.choices), 0u) << "the extra key is still there";
  }
}

}  // namespace
