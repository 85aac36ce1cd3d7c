// mkwipekey: makes an encrypted volume's header and the matching wipe-key file from
// passphrases, with fresh random keys and identifiers. It prints the identifiers; the keys
// themselves go only to the files asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lib/tool_io.h"
#include "tools/mkwipekey/check_password.h"
#include "tools/lib/wipe_key_writer.h"

namespace {

// Runs in one of two modes chosen by --check. Parse turns the arguments into Options and enforces
// the rules that span several options. Without --check, main has MakeVolume generate the volume,
// stages the header, the wipe-key file and the optional KEK file, commits them together and prints
// the identifiers. With it, Check reads the two existing files and passes the single secret to
// CheckPassword, whose result becomes the exit status.
constexpr char kUsage[] =
    "usage: mkwipekey --header HEADER --wipekey WIPEKEY [users] [options]\n"
    "       mkwipekey --check --header HEADER --wipekey WIPEKEY USER\n"
    "  --user NAME:PASSWORD      a user who logs in with a password (repeatable)\n"
    "  --user-file NAME:FILE     the same with the password read from FILE, which keeps it\n"
    "                            out of the process list (one line; its end of line dropped)\n"
    "  --recovery-key KEY        the recovery-key user\n"
    "  --recovery-key-file FILE  the same with the key read from FILE\n"
    "  --external-key            a user whose KEK needs no passphrase\n"
    "  --iterations N            PBKDF2 iterations (default 1000)\n"
    "  --kek-out FILE            also write the KEK's bytes to FILE (mode 0600)\n"
    "  --volume-key HEX          the volume key (16 bytes) instead of a random one\n"
    "  --volume-ident UUID       its identifier instead of a random one\n"
    "  --check                   read HEADER and WIPEKEY instead and try one user (--user,\n"
    "                            --user-file, --recovery-key[-file] or --external-key) with\n"
    "                            the loader's unlock: exit 0 when it unlocks the volume's keys,\n"
    "                            3 when it does not\n"
    "  --help, --version\n"
    "HEADER (512 bytes) belongs in the last block of the partition before the boot partition;\n"
    "WIPEKEY is EncryptedRoot.plist.wipekey on the boot partition.\n";

// iterationsGiven exists because spec.iterations alone cannot tell a default from a value the user
// typed, and --check refuses the option whatever its value.
struct Options {
  bool check = false;
  bool iterationsGiven = false;
  std::string header, wipeKey, kekOut;
  wipekey::VolumeSpec spec;
};

[[noreturn]] void Die(const std::string &message) { toolio::UsageError(message, kUsage); }

// A passphrase kept in a file: everything up to the first end of line.
std::string ReadSecret(const std::string &path) {
  const toolio::Bytes bytes = toolio::ReadFileOrFail(path);
  std::string text(bytes.begin(), bytes.end());
  // Without an end of line find_first_of returns npos and substr keeps the whole text.
  // "secret\r\n" gives "secret"; a file that begins with a line break gives nothing and is refused
  // below.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) toolio::Fail(path + " holds no passphrase");
  return text;
}

// Pairs of hexadecimal digits; empty when the text is anything else.
wipekey::Bytes HexBytes(const std::string &text) {
  wipekey::Bytes bytes;
  // An odd count returns the still empty vector, the same answer as for a bad digit, so callers
  // need only look at the size.
  if (text.size() % 2) return bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    // strtoul would accept a sign or a leading space, as in "+1" or " 1". Other bad digits leave
    // end before the terminator, and the bytes gathered so far are dropped.
    if (*end || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return {};
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

void AddUser(Options &o, const std::string &value, bool fromFile) {
  // Splits at the first colon, so a password may contain colons but a name may not: "ann:a:b" is
  // user ann with the password "a:b".
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
    Die(fromFile ? "--user-file wants NAME:FILE, both non-empty" : "--user wants NAME:PASSWORD, both non-empty");
  const std::string rest = value.substr(colon + 1);
  // For --user-file the part after the colon is a path, and the passphrase is read from it at
  // once.
  o.spec.users.push_back({value.substr(0, colon), fromFile ? ReadSecret(rest) : rest});
}

Options Parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    toolio::StandardOption(arg, kUsage);
    if (arg == "--external-key") {
      o.spec.externalKey = true;
      continue;
    }
    if (arg == "--check") {
      o.check = true;
      continue;
    }
    static const char *const kWithValue[] = {
        "--header", "--wipekey",   "--kek-out",    "--recovery-key", "--recovery-key-file",
        "--user",   "--user-file", "--iterations", "--volume-key",   "--volume-ident"};
    bool known = false;
    for (const char *name : kWithValue) known = known || arg == name;
    // Names are checked before a value is fetched, so a mistyped option at the end of the line is
    // called unknown rather than lacking a value.
    if (!known) Die("unknown option " + toolio::Printable(arg));
    if (i + 1 >= argc) Die(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--header") {
      o.header = value;
    } else if (arg == "--wipekey") {
      o.wipeKey = value;
    } else if (arg == "--kek-out") {
      o.kekOut = value;
    } else if (arg == "--recovery-key") {
      if (value.empty()) Die("--recovery-key wants a key");
      o.spec.recoveryKey = value;
    } else if (arg == "--recovery-key-file") {
      o.spec.recoveryKey = ReadSecret(value);
    } else if (arg == "--user" || arg == "--user-file") {
      AddUser(o, value, arg == "--user-file");
    } else if (arg == "--volume-key") {
      o.spec.volumeKey = HexBytes(value);
      // HexBytes returns nothing for malformed text, so this one test catches both bad digits and
      // a wrong length: 32 digits make 16 bytes.
      if (o.spec.volumeKey.size() != 16) Die("--volume-key wants 32 hexadecimal digits");
    } else if (arg == "--volume-ident") {
      o.spec.volumeIdent = value;
    } else {
      // Only --iterations is left, since kWithValue admitted no other name. An option added to
      // that table needs its own branch above, or its value would be parsed here.
      char *end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      // Zero is refused, and the upper limit of 0x7FFFFFFF keeps the cast to uint32_t below from
      // losing bits.
      if (errno || *end || value.empty() || value[0] == '-' || n == 0 || n > 0x7FFFFFFF)
        Die("--iterations wants a number from 1 to 2147483647");
      o.spec.iterations = static_cast<uint32_t>(n);
      o.iterationsGiven = true;
    }
  }
  if (o.header.empty() || o.wipeKey.empty()) Die("--header and --wipekey are required");
  if (o.check) {
    // Each comparison or flag adds 0 or 1 to the number of users: one --user plus --external-key
    // makes 2 and is refused. A recovery key counts once however often it was given, as a later
    // one replaces the earlier.
    const size_t tried = o.spec.users.size() + !o.spec.recoveryKey.empty() + o.spec.externalKey;
    if (tried != 1) Die("--check tries one user: --user, --user-file, --recovery-key[-file] or --external-key");
    if (!o.kekOut.empty() || o.iterationsGiven) Die("--check takes no --kek-out or --iterations");
  }
  return o;
}

}  // namespace

// Relies on Parse having ensured exactly one secret: users[0] is then the only user, and with
// neither a user nor a recovery key the external key must have been asked for.
int Check(const Options &o) {
  wipecheck::Attempt attempt;
  if (!o.spec.users.empty()) {
    attempt = {wipecheck::Who::User, o.spec.users[0].name, o.spec.users[0].passphrase};
  } else if (!o.spec.recoveryKey.empty()) {
    attempt = {wipecheck::Who::RecoveryKey, "", o.spec.recoveryKey};
  } else {
    attempt.who = wipecheck::Who::ExternalKey;
  }
  return wipecheck::CheckPassword(toolio::ReadFileOrFail(o.header), o.header, toolio::ReadFileOrFail(o.wipeKey),
                                  o.wipeKey, attempt);
}

int main(int argc, char **argv) {
  toolio::Start("mkwipekey");
  const Options o = Parse(argc, argv);
  // Returns before anything is generated or staged, so --check leaves the files it was given as
  // they are.
  if (o.check) return Check(o);
  const wipekey::Volume v = wipekey::MakeVolume(wipekey::SystemRandom, o.spec);
  if (!v.ok()) toolio::Fail(v.error);
  // The header and its key file belong together: both (and the KEK) or none. Key material
  // is never readable by others, even for a moment.
  toolio::AtomicFiles files;
  std::string error;
  // The || chain stops at the first failure, so Commit is reached only when every requested file
  // has been staged, and error holds the message of the step that failed.
  if (!files.Stage(o.header, v.header, &error, 0600) || !files.Stage(o.wipeKey, v.wipeKey, &error, 0600) ||
      (!o.kekOut.empty() && !files.Stage(o.kekOut, v.kek, &error, 0600)) || !files.Commit(&error))
    toolio::Fail(error);
  // Printed only after the commit, so the identifiers shown belong to files that are in place.
  std::printf("kek-ident %s\nvolume-ident %s\n", v.kekIdent.c_str(), v.volumeIdent.c_str());
  // userIdents[i] is printed beside users[i], so MakeVolume has to return the identifiers in the
  // order of the users in the spec.
  for (size_t i = 0; i < v.userIdents.size(); ++i)
    std::printf("user %s ident %s\n", o.spec.users[i].name.c_str(), v.userIdents[i].c_str());
  if (!v.recoveryIdent.empty()) std::printf("recovery-ident %s\n", v.recoveryIdent.c_str());
  return 0;
}
