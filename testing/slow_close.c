/* A model of an on-access scanner, for the benchmark and the tests: loaded
 * with LD_PRELOAD, it delays every close of a regular file that was open
 * for writing below a given folder, as Windows Defender and its kind hold
 * CloseHandle of a newly written file while they inspect it. close() is
 * interposed, and fclose(), through which stdio closes without reaching the
 * interposed close(). The delay comes before the file is really closed: the
 * scanner reads the file while it is still open.
 *
 * What the model leaves out: a real scanner spends processor time (in a
 * service of its own, which may take several files at once or not), scans
 * executables longer than data, and may still hold the file for a moment
 * after the close has returned.
 *
 * Environment:
 *   PM_SLOW_CLOSE_DIR    the folder (absolute); nothing is delayed without it
 *   PM_SLOW_CLOSE_MS     the delay in milliseconds (default 5)
 *   PM_SLOW_CLOSE_STATS  a file to which every delayed close appends a line
 *                        "<pid> <closes held at that moment, this one too>"
 *                        as it begins: the count of lines is the count of
 *                        delayed closes (a run the model never reached has
 *                        none), the largest number the most held at once
 * Wine's server is never delayed: it is one thread serving every program of
 * the session, where a Windows kernel would not wait for a scanner. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* folder;
static size_t folderLength;
static long delayMs = 5;
static int (*realClose)(int);
static int (*realFclose)(FILE*);
static int inProgress;

static void resolve(void) {
  if (!realClose) realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (!realFclose) realFclose = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
}

__attribute__((constructor)) static void start(void) {
  resolve();
  const char* dir = getenv("PM_SLOW_CLOSE_DIR");
  const char* ms = getenv("PM_SLOW_CLOSE_MS");
  if (ms && *ms) delayMs = atol(ms);
  if (dir && *dir && strncmp(program_invocation_short_name, "wineserver", 10) != 0) {
    folder = dir;
    folderLength = strlen(dir);
    while (folderLength > 1 && folder[folderLength - 1] == '/') --folderLength;
  }
}

/* One line per delayed close, written as it begins, so that nothing is
 * lost when the process ends without running its exit handlers. */
static void record(int atOnce) {
  const char* stats = getenv("PM_SLOW_CLOSE_STATS");
  if (!stats || !*stats) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%d %d\n", (int)getpid(), atOnce);
  int fd = open(stats, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
    /* the count comes out short, which the reader sees */
  }
  realClose(fd);
}

/* A regular file, open for writing, below the folder. */
static int isWrittenFileBelowFolder(int fd) {
  if (!folder || fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0 || (size_t)n <= folderLength) return 0;
  return strncmp(path, folder, folderLength) == 0 && path[folderLength] == '/';
}

static void scan(void) {
  record(__atomic_add_fetch(&inProgress, 1, __ATOMIC_SEQ_CST));
  struct timespec wait = {delayMs / 1000, (delayMs % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  __atomic_sub_fetch(&inProgress, 1, __ATOMIC_SEQ_CST);
}

int close(int fd) {
  resolve();
  if (isWrittenFileBelowFolder(fd)) {
    int saved = errno;
    scan();
    errno = saved;
  }
  return realClose(fd);
}

int fclose(FILE* stream) {
  resolve();
  if (stream && isWrittenFileBelowFolder(fileno(stream))) {
    int saved = errno;
    scan();
    errno = saved;
  }
  return realFclose(stream);
}
