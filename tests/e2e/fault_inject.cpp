// A library preloaded into the program (LD_PRELOAD) that makes the system
// refuse one call on one file, as a failing disk, a network mount or a full
// quota would:
//
//   MORVAK_FAULT_OP     read, close, fstat or ftruncate
//   MORVAK_FAULT_FILE   the file's name as opened (its last path component)
//   MORVAK_FAULT_COUNT  which call on that file is refused, counted from 1 (default 1)
//   MORVAK_FAULT_ERRNO  the error number given (default EIO)
//
// A refused close still releases the descriptor, as the system does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

enum class Op { none, read, close, fstat, ftruncate };

struct Plan {
    Op op = Op::none;
    const char* file = "";
    long count = 1;
    int err = EIO;
};

Plan plan_from_environment() {
    Plan p;
    const char* op = std::getenv("MORVAK_FAULT_OP");
    const char* file = std::getenv("MORVAK_FAULT_FILE");
    if (op == nullptr || file == nullptr) return p;
    if (std::strcmp(op, "read") == 0) p.op = Op::read;
    if (std::strcmp(op, "close") == 0) p.op = Op::close;
    if (std::strcmp(op, "fstat") == 0) p.op = Op::fstat;
    if (std::strcmp(op, "ftruncate") == 0) p.op = Op::ftruncate;
    p.file = file;
    if (const char* n = std::getenv("MORVAK_FAULT_COUNT")) p.count = std::strtol(n, nullptr, 10);
    if (const char* e = std::getenv("MORVAK_FAULT_ERRNO")) p.err = static_cast<int>(std::strtol(e, nullptr, 10));
    return p;
}

const Plan& plan() {
    static const Plan p = plan_from_environment();
    return p;
}

// The descriptor of the watched file, -1 while it is not open.
int watched_fd = -1;
long calls = 0;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_watched_name(const char* path) {
    if (plan().op == Op::none || path == nullptr) return false;
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, plan().file) == 0;
}

int opened(const char* path, int fd) {
    if (fd >= 0 && is_watched_name(path)) watched_fd = fd;
    return fd;
}

// True when this call on fd is the one to refuse.
bool refuse_now(int fd, Op op) { return fd >= 0 && fd == watched_fd && plan().op == op && ++calls == plan().count; }

mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return opened(path, real(path, flags, mode));
}

// On 64-bit glibc open64 is open under another name.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return opened(path, real(dirfd, path, flags, mode));
}

ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (refuse_now(fd, Op::read)) {
        errno = plan().err;
        return -1;
    }
    return real(fd, buf, n);
}

int fstat(int fd, struct stat* st) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    if (refuse_now(fd, Op::fstat)) {
        errno = plan().err;
        return -1;
    }
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st) __attribute__((alias("fstat")));

int ftruncate(int fd, off_t length) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    if (refuse_now(fd, Op::ftruncate)) {
        errno = plan().err;
        return -1;
    }
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length) __attribute__((alias("ftruncate")));

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const bool refuse = refuse_now(fd, Op::close);
    if (fd == watched_fd) watched_fd = -1;
    const int r = real(fd);
    if (refuse) {
        errno = plan().err;
        return -1;
    }
    return r;
}

}  // extern "C"
