// Thin wrapper over the system's file calls: POSIX descriptors on Linux,
// the C runtime's descriptor calls on Windows. Behaviour rules live in the
// file layer; this unit only hides which system call does the work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mk::sys {

// Every call that takes err returns false (or -1) on failure and leaves the
// error number there; the queries without it say false when the system will
// not answer.
int open_for_reading(const char* name, int& err);
int open_for_writing(const char* name, int& err);  // created when absent, never emptied
long read_some(int fd, void* buf, std::size_t cap, int& err);
bool write_all(int fd, const void* buf, std::size_t n, int& err);
bool rewind_to_start(int fd, int& err);
bool cut_to_empty(int fd, int& err);
bool close_fd(int fd, int& err);  // standard descriptors are never closed

// A file's identity: the device (volume) and the file's number on it, so
// that two names of one file, links included, can be told.
struct FileId {
    std::uint64_t volume = 0;  // 0 on Windows when the system did not tell it
    std::uint64_t index = 0;
};
bool same_file(const FileId& a, const FileId& b);

// What an open file is, from one query of the system.
struct FileInfo {
    bool regular = false;
    bool directory = false;
    bool empty = false;   // a regular file of length 0
    bool has_id = false;  // the system told the identity
    FileId id;
};
bool describe(int fd, FileInfo& info, int& err);

bool is_directory_path(const char* name);
bool identity_of_name(const char* name, FileId& id);  // false when the name does not exist

// Moves a descriptor that took the place of a standard stream above 2.
int move_above_standard(int fd, int& err);

void set_binary_mode(int fd);

[[noreturn]] void exit_now(int status);

}  // namespace mk::sys
