/*
 * Gives the command-line tools their exits, whole-file reads and staged writes. A temporary file
 * is known in two places: the object's own list, which Commit and Discard walk, and the file-wide
 * list, which Fail walks. The two must change together, so a temporary enters both when it is made
 * and leaves both when it is renamed or unlinked. Errors go back to the caller as false plus a
 * text built from errno, so errno has to survive any cleanup that comes before the text is made.
 */
#include "tools/lib/tool_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace toolio {
namespace {

const char *gProgram = "tool";
// Temporary files not yet renamed into place, removed by Fail (which exits without
// running destructors).
std::vector<std::string> gPendingTemporaries;

std::string Reason() { return std::strerror(errno); }

void Forget(const std::string &temporary) {
  gPendingTemporaries.erase(std::remove(gPendingTemporaries.begin(), gPendingTemporaries.end(), temporary),
                            gPendingTemporaries.end());
}

// write may take fewer bytes than it was given, so the loop carries on from the count it took.
// False leaves the reason in errno for the caller.
bool WriteAll(int fd, const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, and the callers build their message from it.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The mask can be read only by setting it, so it is cleared and put straight back; nothing that
// creates a file may come between the two calls.
unsigned CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". The temporary goes there because rename
// cannot cross file systems.
std::string Folder(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void Start(const char *program) {
  gProgram = program;
  std::signal(SIGXFSZ, SIG_IGN);
}

const char *Program() { return gProgram; }

[[noreturn]] void Fail(const std::string &message) {
  for (const std::string &temporary : gPendingTemporaries) unlink(temporary.c_str());
  gPendingTemporaries.clear();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", gProgram, message.c_str());
  std::exit(1);
}

[[noreturn]] void UsageError(const std::string &message, const char *usage) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%s", gProgram, message.c_str(), usage);
  std::exit(2);
}

bool StandardOption(const std::string &arg, const char *usage) {
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage, stdout);
    // Buffered text may meet its write error only at the flush, so a full disk ends in status 1
    // here.
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  if (arg == "--version") {
    std::printf("%s %s\n", gProgram, kVersion);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  return false;
}

bool ReadFile(const std::string &path, Bytes *bytes, std::string *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + Reason();
    return false;
  }
  struct stat info = {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // A directory passes fstat, which sets no errno, so the reason is set by hand. After a failed
    // fstat the zeroed info is no directory, and fstat's own errno stands.
    if (S_ISDIR(info.st_mode)) errno = EISDIR;
    *error = "cannot read " + path + ": " + Reason();
    close(fd);
    return false;
  }
  // These are 32-bit programs holding a file whole: past 1 GiB the memory may not be there.
  if (S_ISREG(info.st_mode) && info.st_size > (1 << 30)) {
    errno = EFBIG;
    *error = "cannot read " + path + ": " + Reason();
    close(fd);
    return false;
  }
  // Up to here a failure leaves the caller's bytes as they were; a read error further on leaves
  // what was read so far. The loop runs to end of file and does not rely on st_size, which tells
  // nothing for a pipe.
  bytes->clear();
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + Reason();
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

Bytes ReadFileOrFail(const std::string &path) {
  Bytes bytes;
  std::string error;
  if (!ReadFile(path, &bytes, &error)) Fail(error);
  return bytes;
}

AtomicFiles::~AtomicFiles() { Discard(); }

void AtomicFiles::Discard() {
  for (const Staged &s : staged_) {
    // An empty name marks an in-place target or a file already renamed; neither may be unlinked.
    if (s.temporary.empty()) continue;
    unlink(s.temporary.c_str());
    Forget(s.temporary);
  }
  staged_.clear();
}

bool AtomicFiles::Stage(const std::string &path, const Bytes &bytes, std::string *error, unsigned mode) {
  // One failure drops the whole set, files staged earlier included. The reason arrives as finished
  // text because the unlink calls in Discard may change errno.
  const auto failed = [&](const std::string &reason) {
    *error = "cannot write " + path + ": " + reason;
    Discard();
    return false;
  };
  struct stat info = {};
  const bool exists = path != "-" && stat(path.c_str(), &info) == 0;
  const bool special = path == "-" || (exists && !S_ISREG(info.st_mode));
  if (special) {
    if (path != "-" && S_ISDIR(info.st_mode)) return failed(std::strerror(EISDIR));
    // Nothing is written to such a target before Commit, so its bytes are kept until then.
    staged_.push_back({path, "", bytes, path});
    return true;
  }
  // A symbolic link keeps pointing where it did: the file it names is the one replaced.
  std::string target = path;
  if (char *resolved = realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  // "/out/a.bin" gives "/out/.a.bin.XXXXXX", whose X's mkostemp replaces in the string itself.
  const std::string name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string temporary = Folder(target) + "/." + name + ".XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return failed(Reason());
  gPendingTemporaries.push_back(temporary);
  staged_.push_back({target, temporary, {}, path});
  // mkostemp makes the file 0600: key material stays so; anything else gets the mode of the
  // file it replaces, or the usual one for a new file.
  const mode_t permissions = mode != 0600 && exists ? (info.st_mode & 07777) : (mode & ~CurrentUmask());
  // With mode 0666 and umask 022 a new file gets 0644. fsync comes before the rename in Commit, so
  // the final name does not come to stand for data still unwritten.
  const bool ok = fchmod(fd, permissions) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  const std::string reason = ok ? "" : Reason();
  if (close(fd) != 0 && ok) return failed(Reason());
  if (!ok) return failed(reason);
  return true;
}

// In-place targets go first: a failure there can still discard the temporaries, with no file
// replaced yet.
bool AtomicFiles::Commit(std::string *error) {
  for (Staged &s : staged_) {
    if (!s.temporary.empty()) continue;
    bool ok = true;
    if (s.target == "-") {
      ok = WriteAll(STDOUT_FILENO, s.bytes.data(), s.bytes.size());
    } else {
      const int fd = open(s.target.c_str(), O_WRONLY | O_CLOEXEC);
      ok = fd >= 0 && WriteAll(fd, s.bytes.data(), s.bytes.size());
      // close may overwrite errno, so the earlier reason is put back unless close itself is the
      // failure.
      const int saved = errno;
      if (fd >= 0 && close(fd) != 0 && ok)
        ok = false;
      else
        errno = saved;
    }
    if (!ok) {
      *error = "cannot write " + s.shown + ": " + Reason();
      Discard();
      return false;
    }
  }
  for (Staged &s : staged_) {
    if (s.temporary.empty()) continue;
    if (rename(s.temporary.c_str(), s.target.c_str()) != 0) {
      *error = "cannot write " + s.shown + ": " + Reason();
      Discard();
      return false;
    }
    Forget(s.temporary);
    // The temporary's old name no longer exists; clearing it makes Discard pass this entry over if
    // a later rename fails.
    s.temporary.clear();
  }
  staged_.clear();
  return true;
}

void WriteFileOrFail(const std::string &path, const Bytes &bytes, unsigned mode) {
  AtomicFiles files;
  std::string error;
  if (!files.Stage(path, bytes, &error, mode) || !files.Commit(&error)) Fail(error);
}

// Byte 0x1B becomes the four characters \x1b. The cast to unsigned matters where char is signed:
// 0xC3 would otherwise print as ffffffc3.
std::string Printable(const std::string &text) {
  std::string out;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace toolio
