// The inotify instances of this process and their watches, as /proc
// shows them: what the module holds, seen from outside. POSIX only.
#ifndef QEL_TESTS_INOTIFY_INSTANCES_H_
#define QEL_TESTS_INOTIFY_INSTANCES_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qeltest {

// One watch of an instance: its descriptor and the inode of its folder.
struct InotifyWatch {
  unsigned long wd;
  unsigned long inode;
};

// The inotify instances that this process holds, each with its watches.
inline std::vector<std::vector<InotifyWatch>> InotifyInstances() {
  std::vector<std::vector<InotifyWatch>> instances;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return instances;
  while (const struct dirent* entry = ::readdir(fds)) {
    const std::string name = entry->d_name;
    char target[64] = {};
    if (::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::vector<InotifyWatch> watches;
    for (std::string line; std::getline(info, line);) {
      InotifyWatch w{};
      if (std::sscanf(line.c_str(), "inotify wd:%lx ino:%lx", &w.wd, &w.inode) == 2) watches.push_back(w);
    }
    instances.push_back(watches);
  }
  ::closedir(fds);
  return instances;
}

}  // namespace qeltest

#endif  // QEL_TESTS_INOTIFY_INSTANCES_H_
