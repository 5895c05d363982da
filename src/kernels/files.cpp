#include "kernels.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <vector>

namespace {

// A path as R gives it, in the native encoding (R encodes it before the call).
const char* native_path(SEXP s) { return CHAR(s); }

// What lstat() says a path is, without following a link: 0 missing,
// 1 regular file, 2 folder, 3 symbolic link, 4 FIFO, 5 device, 6 socket,
// -1 unreadable.
int path_kind(const char* path, int* uid, int* mode) {
  struct stat st;
  *uid = NA_INTEGER;
  *mode = NA_INTEGER;
  if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  *uid = static_cast<int>(st.st_uid);
  *mode = static_cast<int>(st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISDIR(st.st_mode)) return 2;
  if (S_ISLNK(st.st_mode)) return 3;
  if (S_ISFIFO(st.st_mode)) return 4;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return 5;
  if (S_ISSOCK(st.st_mode)) return 6;
  return -1;
}

SEXP errno_result(int code) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(code));
  SET_VECTOR_ELT(out, 1, Rf_mkString(code ? strerror(code) : ""));
  UNPROTECT(1);
  return out;
}

}  // namespace

// Kind, owner and permission bits of each path, as lstat() gives them.
extern "C" SEXP k_path_kinds(SEXP paths) {
  const R_xlen_t n = XLENGTH(paths);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP kind = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, kind);
  SEXP uid = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, uid);
  SEXP mode = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 2, mode);
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(kind)[i] = path_kind(native_path(STRING_ELT(paths, i)), &INTEGER(uid)[i],
                                 &INTEGER(mode)[i]);
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP k_effective_uid() { return Rf_ScalarInteger(static_cast<int>(geteuid())); }

// The bytes of a regular file, opened without following a link and without
// waiting on a FIFO: list(errno, message, bytes); errno 0 on success, ELOOP
// for a link, EINVAL for anything but a regular file.
extern "C" SEXP k_read_regular(SEXP path) {
  const char* name = native_path(STRING_ELT(path, 0));
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno_result(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return errno_result(code);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return errno_result(EINVAL);
  }
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(st.st_size)));
  R_xlen_t at = 0;
  const R_xlen_t size = XLENGTH(bytes);
  int code = 0;
  while (at < size) {
    ssize_t got = read(fd, RAW(bytes) + at, static_cast<size_t>(size - at));
    if (got < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    if (got == 0) break;
    at += got;
  }
  close(fd);
  // A file that shrank while read.
  if (!code && at != size) code = EIO;
  SEXP out = PROTECT(errno_result(code));
  SEXP full = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(full, 0, VECTOR_ELT(out, 0));
  SET_VECTOR_ELT(full, 1, VECTOR_ELT(out, 1));
  SET_VECTOR_ELT(full, 2, bytes);
  UNPROTECT(3);
  return full;
}

// An exclusive flock() on `path`, never waiting: list(errno, message, fd).
// With `create`, the file is made (mode 0600) if missing; a link is never
// followed. The lock lasts while the descriptor is open in this process or
// a fork of it, and ends with them, however they end.
extern "C" SEXP k_lock_file(SEXP path, SEXP create) {
  const char* name = native_path(STRING_ELT(path, 0));
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (Rf_asLogical(create) ? O_CREAT : 0);
  int fd = open(name, flags, 0600);
  int code = 0;
  if (fd < 0) {
    code = errno;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    code = errno;
    close(fd);
    fd = -1;
  }
  SEXP out = PROTECT(errno_result(code));
  SEXP full = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(full, 0, VECTOR_ELT(out, 0));
  SET_VECTOR_ELT(full, 1, VECTOR_ELT(out, 1));
  SET_VECTOR_ELT(full, 2, Rf_ScalarInteger(fd));
  UNPROTECT(2);
  return full;
}

extern "C" SEXP k_close_fd(SEXP fd) {
  int f = Rf_asInteger(fd);
  if (f != NA_INTEGER && f >= 0) close(f);
  return R_NilValue;
}

// `from` given the name `to` without replacing a file of that name: a hard
// link, then `from` removed; where the file system has no hard links,
// renameat2(RENAME_NOREPLACE). list(errno, message); EEXIST when `to` exists.
extern "C" SEXP k_link_noreplace(SEXP from, SEXP to) {
  const char* a = native_path(STRING_ELT(from, 0));
  const char* b = native_path(STRING_ELT(to, 0));
  if (link(a, b) == 0) {
    unlink(a);
    return errno_result(0);
  }
  int code = errno;
  if (code == EEXIST) return errno_result(code);
#if defined(__linux__) && defined(SYS_renameat2)
  if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 1 /* RENAME_NOREPLACE */) == 0) {
    return errno_result(0);
  }
  if (errno == EEXIST) return errno_result(EEXIST);
#endif
  return errno_result(code);
}

// In a forked child: SIGKILL when the process that forked it ends, SIGKILL
// included; if it ended already, at once. FALSE where the system cannot.
extern "C" SEXP k_die_with_parent(SEXP parent) {
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Rf_ScalarLogical(FALSE);
  if (getppid() != static_cast<pid_t>(Rf_asInteger(parent))) kill(getpid(), SIGKILL);
  return Rf_ScalarLogical(TRUE);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}
