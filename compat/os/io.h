// File descriptors and whole reads and writes: the stand-in's only way to
// the POSIX file calls.
//
// Every function retries a call that a signal interrupted (EINTR), and
// reports a failure as false or -1 with errno set, never by ending the
// process. Those that can fail with an I/O error are counted by the fault
// injection of fault.h, as the call kind named in their comment.
#ifndef INIREG_COMPAT_OS_IO_H
#define INIREG_COMPAT_OS_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace compat {
namespace os {

// Owns a descriptor: closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Give the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Close the descriptor held, if any, and hold fd instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) of path with flags (O_CLOEXEC is always added) and mode. Returns
// the descriptor, or -1 with errno set. [open]
int open_file(const std::string &path, int flags, mode_t mode = 0);

// openat(2) of name in the folder open at dir, as open_file. [open]
int open_file_at(int dir, const std::string &name, int flags, mode_t mode = 0);

// A file as stat(2) names it: its device and inode.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
};

// Set FD_CLOEXEC on the descriptor fd, so that no program this process
// runs (exec) gets it. Returns false with errno set.
bool set_close_on_exec(int fd);

// Set FD_CLOEXEC on every descriptor of this process that lacks it and is
// open on one of the count files at files: for the descriptors that a
// library opens without O_CLOEXEC and does not hand out (LMDB's), found
// by listing /proc/self/fd. A descriptor that another thread closes
// meanwhile is passed over. Returns 0, or an errno value: ENOENT where
// /proc is not mounted, another of listing the descriptors (EMFILE with
// none left for the listing) or of setting the flag. Uses no heap memory,
// and is not counted by the fault injection. Costs an open, a getdents64
// (one per 150 or so descriptors) and a close of /proc/self/fd, an fcntl
// for each descriptor of the process, an fstat for each without
// FD_CLOEXEC, and an fcntl for each one marked.
int close_on_exec_on_files(const FileKey *files, size_t count);

// Read up to size bytes at offset of fd into buffer. Returns the bytes read
// (0 at the end of the file), or -1 with errno set. [read]
ssize_t read_at(int fd, void *buffer, size_t size, off_t offset);

// Set bytes to the whole content of the file open at fd, expected to hold
// about size_hint bytes (it may have grown since). Returns false with
// errno set on a read error. [read]
bool read_all(int fd, off_t size_hint, std::string &bytes);

// Set same to whether the file open at fd holds exactly bytes, read from
// its start (a file longer or shorter does not). Returns false with errno
// set on a read error. [read]
bool file_holds(int fd, std::string_view bytes, bool &same);

// Write the size bytes at data to fd at offset, all of them. Returns false
// with errno set when not all could be written (a write that makes no
// progress counts as ENOSPC). [pwrite]
bool write_all_at(int fd, const void *data, size_t size, off_t offset);

// Write the size bytes at data at the end of fd as it is at the moment of
// the write (RWF_APPEND), all of them: however another program has cut or
// grown the file meanwhile, nothing lands past its end. Returns false with
// errno set when not all could be written (as write_all_at); EOPNOTSUPP,
// with nothing written, where the system cannot append so. [pwrite]
bool append_all(int fd, const void *data, size_t size);

// Write fd's data and metadata to the disk and wait for it. [fsync]
bool sync_fd(int fd);

// Write the entries of the folder path to the disk and wait. Returns 0 or
// an errno value. [open, fsync]
int sync_folder(const std::string &path);

// rename(2). [rename]
bool rename_path(const std::string &from, const std::string &to);

// Give the file open at fd, which may have no name yet (O_TMPFILE), the name
// path; an existing path is never replaced (EEXIST). Returns false with errno
// set. [link]
bool link_fd(int fd, const std::string &path);

// Map size bytes of fd from offset, shared, with protection prot. Returns
// the address, or NULL with errno set. [mmap]
void *map_shared(size_t size, int prot, int fd, off_t offset);

// Unmap what map_shared mapped (NULL: nothing).
void unmap(void *address, size_t size);

// ftruncate(2). [ftruncate]
bool truncate_fd(int fd, off_t size);

// Give the bytes [offset, offset + length) of fd disk space, so that writes
// there cannot fail for want of it; with keep_size the file's size stays as
// it is. Returns 0, or an errno value (ENOSPC, EDQUOT, EFBIG, or
// EOPNOTSUPP where the file system cannot). [fallocate]
int reserve_space(int fd, off_t offset, off_t length, bool keep_size);

// flock(2) with operation (LOCK_SH, LOCK_EX, LOCK_UN, maybe | LOCK_NB).
// [flock]
bool flock_fd(int fd, int operation);

// Holds a flock on a descriptor from lock() until it goes.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Wait for the lock (LOCK_SH or LOCK_EX). Returns false with errno set.
    bool lock(int operation);

private:
    int fd_;
    bool held_ = false;
};

// stat(2), lstat(2) and fstat(2). Return false with errno set. A time
// plan (fault.h) plays the times they give, and statx_fd's.
bool stat_path(const std::string &path, struct stat &st);
bool lstat_path(const std::string &path, struct stat &st);
bool stat_fd(int fd, struct stat &st);

// statx(2) of the file open at fd, asking for mask (STATX_*). Returns false
// with errno set, also when the system leaves out a part that mask asks for.
bool statx_fd(int fd, unsigned int mask, struct statx &sx);

// statx(2) of the file at path (links followed), as statx_fd.
bool statx_path(const std::string &path, unsigned int mask, struct statx &sx);

// access(2): true when this process may access path with mode (R_OK,
// W_OK, ...); false with errno set otherwise.
bool can_access(const std::string &path, int mode);

// True when path is a folder.
bool is_folder(const std::string &path);

// True when path is a folder in which this process, by its effective user
// and groups, may make a file (it may write and search it, and it lies on
// a file system that may be written). False with errno set otherwise.
bool may_make_file_in(const std::string &path);

// mkdir(2) of path with mode. Returns 0, or an errno value (EEXIST when
// something is there already).
int make_folder(const std::string &path, mode_t mode);

// Make path and every missing folder above it, new ones with mode. Returns
// 0 or an errno value.
int make_folders(const std::string &path, mode_t mode);

// unlink(2) and rmdir(2), for what the stand-in made itself; a failure is
// reported but harms nothing.
bool remove_file(const std::string &path);
bool remove_folder(const std::string &path);

// The folder that holds path: "." for a bare name, "/" for a name in /.
std::string parent_folder(const std::string &path);

// The process's current folder, as getcwd(3) gives it: its real path.
// Returns false with errno set when it cannot be had (ENOENT when the
// folder was removed, EACCES when a folder above it may not be read).
bool current_folder(std::string &out);

// The path of the file at path with every symbolic link and "." or ".."
// resolved (realpath(3)); for a path whose last name does not exist, its
// folder's so resolved and the name. Returns false with errno set when the
// folder cannot be resolved.
bool real_path(const std::string &path, std::string &out);

}  // namespace os
}  // namespace compat

#endif
