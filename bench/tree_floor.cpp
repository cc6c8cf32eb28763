// The floor of a walk over a tree: what the file system gives when THREADS requests are in flight
// and nothing is done with the answers. THREADS threads take directories from one shared stack,
// list each (open, fdopendir, readdir), call fstatat (not following links) for every name in it
// and push the subdirectories they find; with --read they also open every regular file, read it
// to its end in 64 KiB pieces and close it. Nothing is hashed, compared or kept.
//
// Usage: tree_floor [--read] [--threads N] DIR     (N from 1 to 1024, default 16)
// Prints one line: "MODE THREADS threads: D directories, F files, B bytes, E errors, S s", where
// B is the regular files' bytes read (--read) or their sizes added up, E counts what could not
// be opened, listed, examined or read, and S is the wall time of the walk alone.
// Exit status 0, or 2 on a usage error or when DIR cannot be listed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kPieceSize = 65536;

struct Totals {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  void Add(const Totals& other) {
    directories += other.directories;
    files += other.files;
    bytes += other.bytes;
    errors += other.errors;
  }
};

// The directories still to list, and how many are being listed: the walk is over when both are
// none.
struct Work {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> stack;
  std::size_t listing = 0;
  bool readFiles = false;
  Totals totals;
};

void ReadFile(int directory, const char* name, std::byte* buffer, Totals& mine) {
  const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    ++mine.errors;
    return;
  }
  for (;;) {
    const ssize_t got = read(fd, buffer, kPieceSize);
    if (got > 0) {
      mine.bytes += static_cast<std::uint64_t>(got);
      continue;
    }
    if (got < 0) {
      ++mine.errors;
    }
    break;
  }
  close(fd);
}

// Lists one directory; subdirectories go onto the stack as they are found, so that idle threads
// have work at once.
void ListDirectory(Work& work, const std::string& path, std::byte* buffer, Totals& mine) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    ++mine.errors;
    return;
  }
  ++mine.directories;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    struct stat status {};
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      ++mine.errors;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      std::string child = path;
      child += '/';
      child += name;
      const std::lock_guard<std::mutex> hold(work.lock);
      work.stack.push_back(std::move(child));
      work.changed.notify_one();
    } else if (S_ISREG(status.st_mode)) {
      ++mine.files;
      if (work.readFiles) {
        ReadFile(fd, name, buffer, mine);
      } else {
        mine.bytes += static_cast<std::uint64_t>(status.st_size);
      }
    }
  }
  closedir(listing);
}

void Worker(Work& work) {
  std::vector<std::byte> buffer(work.readFiles ? kPieceSize : 0);
  Totals mine;
  std::unique_lock<std::mutex> hold(work.lock);
  for (;;) {
    work.changed.wait(hold, [&] { return !work.stack.empty() || work.listing == 0; });
    if (work.stack.empty()) {
      break;  // nothing left and nobody listing: the walk is over
    }
    std::string path = std::move(work.stack.back());
    work.stack.pop_back();
    ++work.listing;
    hold.unlock();
    ListDirectory(work, path, buffer.data(), mine);
    hold.lock();
    if (--work.listing == 0 && work.stack.empty()) {
      work.changed.notify_all();
    }
  }
  work.totals.Add(mine);
}

double Seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: tree_floor [--read] [--threads N] DIR   (N from 1 to 1024, default 16)\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Work work;
  long threads = 16;
  const char* root = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--read") == 0) {
      work.readFiles = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      char* end = nullptr;
      threads = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || threads < 1 || threads > 1024) {
        Usage();
      }
    } else if (argv[i][0] != '-' && root == nullptr) {
      root = argv[i];
    } else {
      Usage();
    }
  }
  if (root == nullptr) {
    Usage();
  }
  struct stat status {};
  if (stat(root, &status) != 0 || !S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "tree_floor: %s is not a directory\n", root);
    return 2;
  }
  const double start = Seconds();
  work.stack.emplace_back(root);
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back(Worker, std::ref(work));
  }
  for (std::thread& t : pool) {
    t.join();
  }
  const double elapsed = Seconds() - start;
  const Totals& all = work.totals;
  std::printf("%s %ld threads: %llu directories, %llu files, %llu bytes, %llu errors, %.3f s\n",
              work.readFiles ? "read" : "stat", threads, static_cast<unsigned long long>(all.directories),
              static_cast<unsigned long long>(all.files), static_cast<unsigned long long>(all.bytes),
              static_cast<unsigned long long>(all.errors), elapsed);
  return all.directories == 0 ? 2 : 0;
}
