#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

// Watches directories for files in them being opened or read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::string>& dirs) : fd_(inotify_init1(IN_NONBLOCK)) {
    for (const std::string& d : dirs) {
      inotify_add_watch(fd_, d.c_str(), IN_OPEN | IN_ACCESS);
    }
  }
  ~OpenWatch() { close(fd_); }
  std::vector<std::string> FilesOpened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_ISDIR) == 0 && event->len > 0) {
          names.emplace_back(event->name);
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};
