// The system calls behind sysio.h: POSIX on Linux, the C runtime's
// descriptor calls (and, for a file's identity, the Win32 API) on Windows.
// Each retries an interrupted call and hands the error number back.
#include "sysio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mk::sys {

#if defined(_WIN32)
using stat_t = struct _stat64;
static int do_fstat(int fd, stat_t* st) { return _fstat64(fd, st); }
static int do_stat(const char* name, stat_t* st) { return _stat64(name, st); }
static constexpr int flags_read = _O_RDONLY | _O_BINARY;
static constexpr int flags_write = _O_WRONLY | _O_CREAT | _O_BINARY;
static int do_open(const char* name, int flags) { return _open(name, flags, _S_IREAD | _S_IWRITE); }
// The C runtime's read takes an unsigned count and gives back an int, so a request is cut to
// 0x40000000 bytes (1 GiB) to fit both. A shorter read than asked is no error for the callers of
// read_some.
static long do_read(int fd, void* buf, std::size_t cap) {
    return _read(fd, buf, static_cast<unsigned>(cap > 0x40000000u ? 0x40000000u : cap));
}
// Cut to 1 GiB a call like do_read; write_all sends the remainder in its next round.
static long do_write(int fd, const void* buf, std::size_t n) {
    return _write(fd, buf, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
static bool do_seek_start(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }
// Seeking by 0 from the current position moves nothing and only reports where the descriptor
// stands; the file is then made to end there.
static bool do_cut(int fd) {
    const long long pos = _lseeki64(fd, 0, SEEK_CUR);
    return pos >= 0 && _chsize_s(fd, pos) == 0;
}
static int do_close(int fd) { return _close(fd); }
static int do_dup(int fd) { return _dup(fd); }
#else
using stat_t = struct stat;
static int do_fstat(int fd, stat_t* st) { return fstat(fd, st); }
static int do_stat(const char* name, stat_t* st) { return stat(name, st); }
static constexpr int flags_read = O_RDONLY | O_CLOEXEC;
// No O_TRUNC: an old file keeps its bytes, and a shorter new content leaves the old tail behind
// until cut_at_current_position is called.
static constexpr int flags_write = O_WRONLY | O_CREAT | O_CLOEXEC;
static int do_open(const char* name, int flags) { return open(name, flags, 0666); }
static long do_read(int fd, void* buf, std::size_t cap) { return static_cast<long>(read(fd, buf, cap)); }
static long do_write(int fd, const void* buf, std::size_t n) { return static_cast<long>(write(fd, buf, n)); }
static bool do_seek_start(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
static bool do_cut(int fd) {
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    return pos >= 0 && ftruncate(fd, pos) == 0;
}
static int do_close(int fd) { return close(fd); }
// The 3 asks for the lowest free descriptor from 3 up, so one call is enough to get past the
// standard streams. The close-on-exec flag is asked for again because a plain duplicate would not
// carry it.
static int do_dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
#endif

// err is written only on failure; after a success it still holds whatever the caller had in it.
static int open_with(const char* name, int flags, int& err) {
    int fd;
    do {
        fd = do_open(name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) err = errno;
    return fd;
}

int open_for_reading(const char* name, int& err) { return open_with(name, flags_read, err); }
int open_for_writing(const char* name, int& err) { return open_with(name, flags_write, err); }

// Gives the bytes read, 0 at the end of the file and a negative number on failure. A count below
// cap does not mean the end: callers go on until they get 0.
long read_some(int fd, void* buf, std::size_t cap, int& err) {
    long n;
    do {
        n = do_read(fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) err = errno;
    return n;
}

// One call may take only part of the buffer: of 10 bytes it may write 4, then p moves on by 4 and
// n drops to 6. On failure the bytes of earlier rounds are already in the file.
bool write_all(int fd, const void* buf, std::size_t n, int& err) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        const long w = do_write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        // A call that takes nothing sets no error number, so one is supplied here; without this
        // branch the loop would never end.
        if (w == 0) {
            err = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool rewind_to_start(int fd, int& err) {
    if (do_seek_start(fd)) return true;
    err = errno;
    return false;
}

bool cut_at_current_position(int fd, int& err) {
    if (do_cut(fd)) return true;
    err = errno;
    return false;
}

// Descriptors up to 2, a -1 from a failed open included, count as closed without a call. An
// interrupted close is not repeated, since Linux has released the number by then and another file
// may hold it.
bool close_fd(int fd, int& err) {
    if (fd <= 2 || do_close(fd) == 0) return true;
    err = errno;
    return false;
}

// A failed query also gives false, so false does not prove that the descriptor is something else.
bool is_regular_file(int fd) {
    stat_t st;
    return do_fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

bool is_directory_fd(int fd) {
    stat_t st;
    return do_fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool is_directory_path(const char* name) {
    stat_t st;
    return do_stat(name, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// The type is tested as well as the size, because pipes and devices can report a size of 0.
bool is_empty_file(int fd) {
    stat_t st;
    return do_fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG && st.st_size == 0;
}

#if defined(_WIN32)
// The C runtime's st_ino is always 0: ask the system for the volume serial
// number and the file index.
static bool identity_of_handle(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    // The two 32-bit halves make one number: high 1 and low 2 give 0x100000002.
    id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

bool identity_of_fd(int fd, FileId& id) { return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id); }

bool identity_of_name(const char* name, FileId& id) {
    // No access asked for: only the file's information is read, whoever holds it open.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The handle is closed whether or not the query succeeded; only one that never opened is left
    // alone.
    const bool ok = identity_of_handle(h, id);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok;
}
#else
static FileId identity_of_stat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool identity_of_fd(int fd, FileId& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id = identity_of_stat(st);
    return true;
}

// stat follows symbolic links, so a link gives the identity of its target. id stays untouched on
// failure.
bool identity_of_name(const char* name, FileId& id) {
    struct stat st;
    if (stat(name, &st) != 0) return false;
    id = identity_of_stat(st);
    return true;
}
#endif

// Takes over fd: once a move is tried, fd is closed on success and on failure alike, and the
// caller may use only the returned number.
int move_above_standard(int fd, int& err) {
    if (fd > 2) return fd;
    const int moved = do_dup(fd);
    if (moved < 0) {
        // Saved before the close below, which could overwrite errno.
        err = errno;
        do_close(fd);
        return -1;
    }
#if defined(_WIN32)
    // _dup takes the lowest free descriptor, which may still be a standard one.
    if (moved <= 2) {
        // fd stays open during the inner call, so each duplicate lands on a higher number. With 1
        // and 2 free, 0 is copied to 1, 1 to 2 and 2 to 3; then 2, 1 and 0 are closed on the way
        // back and 3 is returned.
        const int again = move_above_standard(moved, err);
        do_close(fd);
        return again;
    }
#endif
    do_close(fd);
    return moved;
}

void set_binary_mode(int fd) {
#if defined(_WIN32)
    // In text mode the C runtime would turn each LF written into CR LF and change line ends when
    // reading.
    _setmode(fd, _O_BINARY);
#else
    (void)fd;
#endif
}

// Runs no exit handlers and no destructors of static objects, so whatever they would flush or
// release must be dealt with before.
void exit_now(int status) { std::_Exit(status); }

}  // namespace mk::sys
