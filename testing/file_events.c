/* Records, for the tests, the file system calls through which a program
 * makes its writing durable and puts files in place: loaded with
 * LD_PRELOAD, it appends a line for every fsync and fdatasync of a file,
 * every write-out started with sync_file_range, every syncfs of the file
 * system through a file or folder, and every rename, below a folder, in the
 * order the calls return:
 *   "fsync <path>"
 *   "sent <path>"
 *   "syncfs <path>"
 *   "rename <from> <to>"
 * It changes nothing of what the calls do.
 *
 * Environment:
 *   PM_FILE_EVENTS_DIR  the folder (absolute); nothing is recorded without it
 *   PM_FILE_EVENTS      the file the lines are appended to */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int (*realFsync)(int);
static int (*realFdatasync)(int);
static int (*realSyncFileRange)(int, off_t, off_t, unsigned int);
static int (*realSyncfs)(int);
static int (*realRename)(const char*, const char*);
static int (*realRenameat)(int, const char*, int, const char*);
static int (*realRenameat2)(int, const char*, int, const char*, unsigned int);

static void resolve(void) {
  if (!realFsync) realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (!realFdatasync) realFdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (!realSyncFileRange) {
    realSyncFileRange = (int (*)(int, off_t, off_t, unsigned int))dlsym(RTLD_NEXT, "sync_file_range");
  }
  if (!realSyncfs) realSyncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  if (!realRename) realRename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (!realRenameat) realRenameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (!realRenameat2) {
    realRenameat2 = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  }
}

static int below(const char* path) {
  const char* dir = getenv("PM_FILE_EVENTS_DIR");
  if (!dir || !*dir || !path) return 0;
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && path[n] == '/';
}

/* One write per line, with O_APPEND: lines of several threads stay whole. */
static void record(const char* what, const char* a, const char* b) {
  const char* file = getenv("PM_FILE_EVENTS");
  if (!file || !*file || !below(a)) return;
  char line[2 * PATH_MAX + 32];
  int n = b ? snprintf(line, sizeof line, "%s %s %s\n", what, a, b) : snprintf(line, sizeof line, "%s %s\n", what, a);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
    /* a line short, which the reader sees */
  }
  close(fd);
}

static void recordFd(const char* what, int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  record(what, path, NULL);
}

/* A relative path made absolute against the current directory or `dirfd`. */
static const char* absolute(int dirfd, const char* path, char* out) {
  if (path[0] == '/') return path;
  char link[64], base[PATH_MAX];
  ssize_t n;
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return path;
    n = (ssize_t)strlen(base);
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return path;
    base[n] = '\0';
  }
  size_t head = strlen(base), tail = strlen(path);
  if (head + 1 + tail >= PATH_MAX) return path;
  memcpy(out, base, head);
  out[head] = '/';
  memcpy(out + head + 1, path, tail + 1);
  return out;
}

int fsync(int fd) {
  resolve();
  int r = realFsync(fd);
  int saved = errno;
  if (r == 0) recordFd("fsync", fd);
  errno = saved;
  return r;
}

int fdatasync(int fd) {
  resolve();
  int r = realFdatasync(fd);
  int saved = errno;
  if (r == 0) recordFd("fsync", fd);
  errno = saved;
  return r;
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  resolve();
  int r = realSyncFileRange(fd, offset, count, flags);
  int saved = errno;
  if (r == 0) recordFd("sent", fd);
  errno = saved;
  return r;
}

int syncfs(int fd) {
  resolve();
  int r = realSyncfs(fd);
  int saved = errno;
  if (r == 0) recordFd("syncfs", fd);
  errno = saved;
  return r;
}

static void recordRename(int r, int fromDir, const char* from, int toDir, const char* to) {
  int saved = errno;
  char a[PATH_MAX], b[PATH_MAX];
  if (r == 0) record("rename", absolute(fromDir, from, a), absolute(toDir, to, b));
  errno = saved;
}

int rename(const char* from, const char* to) {
  resolve();
  int r = realRename(from, to);
  recordRename(r, AT_FDCWD, from, AT_FDCWD, to);
  return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  resolve();
  int r = realRenameat(fromDir, from, toDir, to);
  recordRename(r, fromDir, from, toDir, to);
  return r;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  resolve();
  int r = realRenameat2(fromDir, from, toDir, to, flags);
  recordRename(r, fromDir, from, toDir, to);
  return r;
}
