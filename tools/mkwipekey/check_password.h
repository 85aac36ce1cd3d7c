// mkwipekey --check: whether a passphrase (or the external key) unlocks a volume made by
// this tool or found on a disk, tried with the loader's own unlock code.
#pragma once
#include <string>

#include "tools/lib/tool_io.h"

namespace wipecheck {

enum class Who { User, RecoveryKey, ExternalKey };

struct Attempt {
  Who who = Who::User;
  std::string name;        // the user's name, for Who::User
  std::string passphrase;  // none for Who::ExternalKey
};

// Exit status of --check when the volume opens but the secret does not unlock it.
constexpr int kDoesNotUnlock = 3;

// Prints what unlocked and returns 0, or returns kDoesNotUnlock with the reason on stderr;
// a header or wipe-key file the loader would not accept is toolio::Fail.
int CheckPassword(const toolio::Bytes &header, const std::string &headerPath, toolio::Bytes wipeKey,
                  const std::string &wipeKeyPath, const Attempt &attempt);

}  // namespace wipecheck
