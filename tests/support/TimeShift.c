// A preload library that moves a process's world forward in time: the wall clock and every time the
// kernel stamps on files read the same number of seconds later, so a test suite run under it sees
// the machine as it will be on a later day. Used by scripts/test to run the unit tests as if a
// year had passed (a test that mixes a fixed date with the real clock's traces fails there first).
//
// The shift comes from VANTREL_TIME_SHIFT (seconds, may be negative). Only the wall clock moves:
// monotonic clocks are left alone, so waits and time-outs behave as usual. Times written to files
// (utimensat, futimens) are moved back by the same amount, so a file time set and read back is
// unchanged. No state but the shift and the resolved functions; safe in any thread.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <stdlib.h>

static long Shift(void) {
  static long shift;
  static int known;
  if (!known) {  // a race here only computes the same value twice
    const char* text = getenv("VANTREL_TIME_SHIFT");
    shift = text != NULL ? strtol(text, NULL, 10) : 0L;
    known = 1;
  }
  return shift;
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static int IsWallClock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

#define FORWARD_STAT(result, st)                                                   \
  do {                                                                             \
    if ((result) == 0) {                                           \
      (st)->st_atim.tv_sec += Shift();                                             \
      (st)->st_mtim.tv_sec += Shift();                                             \
      (st)->st_ctim.tv_sec += Shift();                                             \
    }                                                                              \
  } while (0)

// The times to write, moved back into `out`; UTIME_NOW and UTIME_OMIT are kept as they are.
static const struct timespec* BackTimes(const struct timespec* given, struct timespec out[2]) {
  if (given == NULL) return NULL;
  for (int i = 0; i < 2; ++i) {
    out[i] = given[i];
    if (given[i].tv_nsec != UTIME_NOW && given[i].tv_nsec != UTIME_OMIT) out[i].tv_sec -= Shift();
  }
  return out;
}


typedef int (*TClockGetTime)(clockid_t, struct timespec*);
typedef int (*TGetTimeOfDay)(struct timeval*, void*);
typedef int (*TStat)(const char*, struct stat*);
typedef int (*TStat64)(const char*, struct stat64*);
typedef int (*TFstat)(int, struct stat*);
typedef int (*TFstat64)(int, struct stat64*);
typedef int (*TFstatat)(int, const char*, struct stat*, int);
typedef int (*TFstatat64)(int, const char*, struct stat64*, int);
typedef int (*TStatx)(int, const char*, int, unsigned int, struct statx*);
typedef int (*TUtimensat)(int, const char*, const struct timespec*, int);
typedef int (*TFutimens)(int, const struct timespec*);

int clock_gettime(clockid_t id, struct timespec* tp) {
  static TClockGetTime real;
  if (real == NULL) real = (TClockGetTime)Next("clock_gettime");
  const int result = real(id, tp);
  if (result == 0 && IsWallClock(id)) tp->tv_sec += Shift();
  return result;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  static TGetTimeOfDay real;
  if (real == NULL) real = (TGetTimeOfDay)Next("gettimeofday");
  const int result = real(tv, tz);
  if (result == 0) tv->tv_sec += Shift();
  return result;
}

time_t time(time_t* out) {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}

// Each stat function: the real one, then its times moved forward.
#define SHIFTED_STAT(name, type, params, args, st)   \
  int name params {                                 \
    static type real;                               \
    if (real == NULL) real = (type)Next(#name);     \
    const int result = real args;                   \
    FORWARD_STAT(result, st);                       \
    return result;                                  \
  }

SHIFTED_STAT(stat, TStat, (const char* restrict path, struct stat* restrict st), (path, st), st)
SHIFTED_STAT(stat64, TStat64, (const char* restrict path, struct stat64* restrict st), (path, st), st)
SHIFTED_STAT(lstat, TStat, (const char* restrict path, struct stat* restrict st), (path, st), st)
SHIFTED_STAT(lstat64, TStat64, (const char* restrict path, struct stat64* restrict st), (path, st), st)
SHIFTED_STAT(fstat, TFstat, (int fd, struct stat* st), (fd, st), st)
SHIFTED_STAT(fstat64, TFstat64, (int fd, struct stat64* st), (fd, st), st)
SHIFTED_STAT(fstatat, TFstatat, (int dirfd, const char* restrict path, struct stat* restrict st, int flags),
             (dirfd, path, st, flags), st)
SHIFTED_STAT(fstatat64, TFstatat64,
             (int dirfd, const char* restrict path, struct stat64* restrict st, int flags),
             (dirfd, path, st, flags), st)

int statx(int dirfd, const char* restrict path, int flags, unsigned int mask, struct statx* restrict sx) {
  static TStatx real;
  if (real == NULL) real = (TStatx)Next("statx");
  const int result = real(dirfd, path, flags, mask, sx);
  if (result == 0) {
    sx->stx_atime.tv_sec += Shift();
    sx->stx_mtime.tv_sec += Shift();
    sx->stx_ctime.tv_sec += Shift();
    sx->stx_btime.tv_sec += Shift();
  }
  return result;
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  static TUtimensat real;
  if (real == NULL) real = (TUtimensat)Next("utimensat");
  struct timespec back[2];
  return real(dirfd, path, BackTimes(times, back), flags);
}

int futimens(int fd, const struct timespec times[2]) {
  static TFutimens real;
  if (real == NULL) real = (TFutimens)Next("futimens");
  struct timespec back[2];
  return real(fd, BackTimes(times, back));
}
