// What every host tool shares: messages prefixed with the program's name, the standard
// options, reading files with the system's reason on failure, and writing files so that a
// failed write never leaves a partial file behind.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace toolio {

using Bytes = std::vector<uint8_t>;

// The version every tool reports with --version.
inline constexpr char kVersion[] = "1.0";

// Names the program for messages and --version, and makes writes past a file-size limit
// fail with an error (EFBIG) instead of killing the process before it can clean up.
void Start(const char *program);
const char *Program();

// "PROGRAM: message" on stderr, unfinished temporary files removed, exit 1.
[[noreturn]] void Fail(const std::string &message);
// A wrong command line: "PROGRAM: message" and the usage on stderr, exit 2.
[[noreturn]] void UsageError(const std::string &message, const char *usage);
// --help (usage on stdout) and --version end the program with status 0; anything else
// returns false.
bool StandardOption(const std::string &arg, const char *usage);

// The whole file; on failure error holds "cannot read PATH: REASON".
bool ReadFile(const std::string &path, Bytes *bytes, std::string *error);
Bytes ReadFileOrFail(const std::string &path);

// Files written all or nothing: each is staged as a temporary file beside its target, and
// only Commit renames them into place. A failure, and Fail before Commit, removes the
// staged files, so that a set of files (a header and its key file) appear together or not
// at all. "-" is stdout, and a target that is not a regular file (a device or a pipe) is
// written in place at Commit.
class AtomicFiles {
 public:
  ~AtomicFiles();
  // mode 0600 (key material) is kept always; any other mode is for a new file (less the
  // umask), and a file replaced keeps its own.
  bool Stage(const std::string &path, const Bytes &bytes, std::string *error, unsigned mode = 0666);
  bool Commit(std::string *error);
  void Discard();

 private:
  struct Staged {
    std::string target, temporary;  // temporary empty: written in place at Commit
    Bytes bytes;                    // kept only for in-place targets
    std::string shown;              // the name given, for messages
  };
  std::vector<Staged> staged_;
};

// One file written atomically; Fail on error.
void WriteFileOrFail(const std::string &path, const Bytes &bytes, unsigned mode = 0666);
inline void WriteFileOrFail(const std::string &path, const std::string &text, unsigned mode = 0666) {
  WriteFileOrFail(path, Bytes(text.begin(), text.end()), mode);
}

// Text safe to print: control bytes, DEL and bytes above 0x7E become \xHH (and a backslash
// becomes \\), so a file's contents cannot drive the terminal.
std::string Printable(const std::string &text);

}  // namespace toolio
