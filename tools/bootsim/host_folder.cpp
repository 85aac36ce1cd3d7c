// A host folder taken as the boot volume: its files with their modification times in UTC.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/bootsim/disk_image.h"
#include "tools/lib/tool_io.h"

namespace bootsim {
namespace {

// Lists a host folder in the same form as a FAT volume, so later code can treat both alike.
// ReadHostFolder clears the list and starts Walk, which adds each folder before its contents,
// reads regular files whole and converts times to UTC with UtcTime. The first failure ends the
// walk.
EFI_TIME UtcTime(const struct timespec &when) {
  struct tm t {};
  gmtime_r(&when.tv_sec, &t);
  EFI_TIME e{};
  e.Year = static_cast<UINT16>(t.tm_year + 1900);
  e.Month = static_cast<UINT8>(t.tm_mon + 1);
  e.Day = static_cast<UINT8>(t.tm_mday);
  e.Hour = static_cast<UINT8>(t.tm_hour);
  e.Minute = static_cast<UINT8>(t.tm_min);
  e.Second = static_cast<UINT8>(t.tm_sec);
  e.TimeZone = 0x07FF;  // as a FAT volume's times: no zone given
  return e;
}

bool Walk(const std::string &host, const std::string &prefix, int depth, std::vector<HostFile> *files,
          std::string *error) {
  if (depth > 32) {
    *error = host + ": folders nest too deep";
    return false;
  }
  DIR *dir = opendir(host.c_str());
  if (!dir) {
    *error = "cannot read " + host + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // The order readdir gives depends on the file system; sorting makes runs over the same folder
  // list files alike.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string path = host + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a linked folder is walked like a real one, and the depth
    // limit ends a link cycle.
    if (stat(path.c_str(), &st) != 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    HostFile file;
    file.path = prefix.empty() ? name : prefix + "\\" + name;
    file.modified = UtcTime(st.st_mtim);
    if (S_ISDIR(st.st_mode)) {
      file.folder = true;
      files->push_back(file);
      if (!Walk(path, file.path, depth + 1, files, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // Entries that are neither folders nor regular files, such as sockets or devices, are left
      // out without an error.
      if (!toolio::ReadFile(path, &file.data, error)) return false;
      files->push_back(std::move(file));
    }
  }
  return true;
}

}  // namespace

bool ReadHostFolder(const std::string &folder, std::vector<HostFile> *files, std::string *error) {
  files->clear();
  return Walk(folder, "", 0, files, error);
}

}  // namespace bootsim
