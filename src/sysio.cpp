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
namespace {

#if defined(_WIN32)
using stat_t = struct _stat64;
int do_fstat(int fd, stat_t* st) { return _fstat64(fd, st); }
int do_stat(const char* name, stat_t* st) { return _stat64(name, st); }
constexpr int flags_read = _O_RDONLY | _O_BINARY;
constexpr int flags_write = _O_WRONLY | _O_CREAT | _O_BINARY;
int do_open(const char* name, int flags) { return _open(name, flags, _S_IREAD | _S_IWRITE); }
long do_read(int fd, void* buf, std::size_t cap) {
    // The count is capped at 1 GiB because _read takes an unsigned count and returns an int; a
    // request for 3 GiB therefore comes back as a read of at most 1 GiB.
    return _read(fd, buf, static_cast<unsigned>(cap > 0x40000000u ? 0x40000000u : cap));
}
long do_write(int fd, const void* buf, std::size_t n) {
    // Same cap as for reading; write_all sends the rest in further rounds.
    return _write(fd, buf, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
bool do_seek_start(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }
// _chsize_s returns the error number itself.
bool do_cut_to_empty(int fd) {
    const errno_t e = _chsize_s(fd, 0);
    // Copied into errno so that cut_to_empty can fetch the error the same way on both systems.
    if (e != 0) errno = e;
    return e == 0;
}
int do_close(int fd) { return _close(fd); }
int do_dup(int fd) { return _dup(fd); }

// The C runtime's st_ino is always 0: ask the system for the volume serial
// number and the file index. Wine answers only the second query for a
// standard stream's file, and without its volume.
bool identity_of_handle(HANDLE h, FileId& id) {
    // Covers both callers: _get_osfhandle gives this value for a bad descriptor, CreateFileA for a
    // failed open.
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        id.volume = info.dwVolumeSerialNumber;
        // The high half is widened before the shift, so high 1 and low 2 give 0x100000002.
        id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        return true;
    }
    FILE_ID_INFO ids;
    if (!GetFileInformationByHandleEx(h, FileIdInfo, &ids, sizeof ids)) return false;
    id.volume = ids.VolumeSerialNumber;
    // The identifier is 16 bytes long and only its first 8 fit the index.
    std::memcpy(&id.index, ids.FileId.Identifier, sizeof id.index);
    return true;
}

bool identity_of(int fd, const stat_t&, FileId& id) {
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
}
#else
using stat_t = struct stat;
int do_fstat(int fd, stat_t* st) { return fstat(fd, st); }
int do_stat(const char* name, stat_t* st) { return stat(name, st); }
constexpr int flags_read = O_RDONLY | O_CLOEXEC;
// Without O_TRUNC the old contents survive the open; emptying the file is the separate step
// cut_to_empty.
constexpr int flags_write = O_WRONLY | O_CREAT | O_CLOEXEC;
int do_open(const char* name, int flags) { return open(name, flags, 0666); }
long do_read(int fd, void* buf, std::size_t cap) { return static_cast<long>(read(fd, buf, cap)); }
long do_write(int fd, const void* buf, std::size_t n) { return static_cast<long>(write(fd, buf, n)); }
bool do_seek_start(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
bool do_cut_to_empty(int fd) { return ftruncate(fd, 0) == 0; }
int do_close(int fd) { return close(fd); }
// Asks for the lowest free descriptor from 3 up, so one call is enough to clear the standard ones.
int do_dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

FileId identity_of_stat(const stat_t& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool identity_of(int, const stat_t& st, FileId& id) {
    id = identity_of_stat(st);
    return true;
}
#endif

// err is written only on failure; after a success it keeps whatever the caller had in it.
int open_with(const char* name, int flags, int& err) {
    int fd;
    do {
        fd = do_open(name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) err = errno;
    return fd;
}

}  // namespace

int open_for_reading(const char* name, int& err) { return open_with(name, flags_read, err); }
int open_for_writing(const char* name, int& err) { return open_with(name, flags_write, err); }

// May return fewer bytes than cap; 0 means the end of the file and leaves err alone.
long read_some(int fd, void* buf, std::size_t cap, int& err) {
    long n;
    do {
        n = do_read(fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) err = errno;
    return n;
}

// Loops over short writes: with n = 10 and a first write of 4, p moves on by 4 and 6 bytes remain.
// On failure, earlier rounds may already have reached the file. With n = 0 no call is made and the
// result is true.
bool write_all(int fd, const void* buf, std::size_t n, int& err) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        const long w = do_write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        // A write of zero bytes sets no errno and would repeat forever, so it is reported as a
        // full device.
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

bool cut_to_empty(int fd, int& err) {
    if (do_cut_to_empty(fd)) return true;
    err = errno;
    return false;
}

bool close_fd(int fd, int& err) {
    // Descriptors up to 2, negative ones included, count as closed without a call. An interrupted
    // close is not repeated: Linux has released the number by then, and it may already belong to
    // another file.
    if (fd <= 2 || do_close(fd) == 0) return true;
    err = errno;
    return false;
}

#if defined(_WIN32)
bool same_file(const FileId& a, const FileId& b) {
    // A volume of 0 matches any other: index 42 on volume 0 equals index 42 on volume 7. The
    // relation is thus not transitive, since volumes 7 and 9 still differ.
    return a.index == b.index && (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}
#else
bool same_file(const FileId& a, const FileId& b) { return a.volume == b.volume && a.index == b.index; }
#endif

bool describe(int fd, FileInfo& info, int& err) {
    stat_t st;
    if (do_fstat(fd, &st) != 0) {
        err = errno;
        return false;
    }
    info.regular = (st.st_mode & S_IFMT) == S_IFREG;
    info.directory = (st.st_mode & S_IFMT) == S_IFDIR;
    // Pipes and devices are never called empty, whatever size they report.
    info.empty = info.regular && st.st_size == 0;
    info.has_id = identity_of(fd, st, info.id);
    return true;
}

bool is_directory_path(const char* name) {
    stat_t st;
    // A name that cannot be queried, such as a missing one, gives false.
    return do_stat(name, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

#if defined(_WIN32)
bool identity_of_name(const char* name, FileId& id) {
    // No access asked for: only the file's information is read, whoever holds it open.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool ok = identity_of_handle(h, id);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok;
}
#else
bool identity_of_name(const char* name, FileId& id) {
    stat_t st;
    // stat follows symbolic links, so a link yields the identity of its target.
    if (stat(name, &st) != 0) return false;
    id = identity_of_stat(st);
    return true;
}
#endif

// Takes over fd: the caller must go on with the returned descriptor only, as a moved fd is closed,
// and on failure it is closed as well.
int move_above_standard(int fd, int& err) {
    if (fd > 2) return fd;
    const int moved = do_dup(fd);
    if (moved < 0) {
        err = errno;
        // Closed after errno is saved, since the close may overwrite it; close_fd would skip a
        // descriptor this low.
        do_close(fd);
        return -1;
    }
#if defined(_WIN32)
    // _dup takes the lowest free descriptor, which may still be a standard one.
    if (moved <= 2) {
        // fd stays open during the recursion so that its number cannot be handed out again. With 0
        // held and 1 and 2 free, the copies are 1, 2 and 3; then 2, 1 and 0 are closed on the way
        // back.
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
    // In text mode the runtime would translate line ends, changing the bytes that pass through.
    _setmode(fd, _O_BINARY);
#else
    (void)fd;
#endif
}

// Ends the process without running destructors of static objects or atexit handlers.
void exit_now(int status) { std::_Exit(status); }

}  // namespace mk::sys
