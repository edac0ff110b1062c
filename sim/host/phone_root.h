// The one way phone-sim reaches into a directory the phone can write: the phone root,
// and the few files of phone-sim's own state directory that the phone's tools and
// libraries write through binds. Whatever runs in the phone may put a link, a FIFO or
// a directory at any path there, so everything here walks beneath the directory given
// without following a link at any component (openat2's RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or O_NOFOLLOW component by component where the kernel lacks it),
// opens without blocking and takes only regular files, reads with a size bound and a
// deadline, and removes through directory descriptors. A path that is no regular file
// is an error naming it, never a wait.
#pragma once

#include <stddef.h>

#include <string>

namespace phonesim {

// What a read of a phone-written file takes at most, unless the caller says less: a
// log of the whole of a long soak fits, a phone that fills a file without end does not.
constexpr size_t kRootReadLimit = 16u << 20;

// A phone-root path as the profile or a script names it ("productinfo/engtest.db" or
// "/productinfo/engtest.db"): false for a path that could leave the root.
bool valid_root_path(const std::string& path);

// Opens a file inside dir (the phone root, or the state directory) without following
// any link and without blocking: anything but a regular file (or, with O_DIRECTORY, a
// directory) fails with *error naming it. With O_CREAT missing directories above it are
// made, and a link, FIFO or file the phone left in the place of one of them is replaced
// by the directory. Returns the descriptor (close-on-exec) or -1 with errno and *error.
int open_in_root(const std::string& dir, const std::string& path, int flags,
                 std::string* error);

// Reads a regular file whole, at most limit bytes (a larger one is an error naming it).
bool read_root_file(const std::string& dir, const std::string& path, std::string* text,
                    std::string* error, size_t limit = kRootReadLimit);
// The same for a file the phone's tools rewrite in place under an exclusive flock: read
// under a shared one, taken within half a second (a phone that holds its lock for good
// gets its file read as it is then).
bool read_locked_root_file(const std::string& dir, const std::string& path, std::string* text,
                           std::string* error, size_t limit = kRootReadLimit);
// The same, an empty text for a file that is missing or cannot be read.
std::string root_text(const std::string& dir, const std::string& path,
                           size_t limit = kRootReadLimit);

// Whether a regular file inside dir holds exactly these bytes.
bool root_file_holds(const std::string& dir, const std::string& path,
                     const std::string& contents);

// Writes a file inside dir, creating its parent directories; with only_if_missing an
// existing regular file is kept as it is. Whatever else the phone left at the path (a
// link, a FIFO) is removed and the file made in its place. A file that holds the bytes
// already is left alone.
bool write_root_file(const std::string& dir, const std::string& path,
                     const std::string& contents, bool only_if_missing, std::string* error);
// Replaces a file in one step (written beside it, then renamed over it), so a reader
// sees the old file or the new one, never half of either.
bool replace_root_file(const std::string& dir, const std::string& path,
                       const std::string& contents, std::string* error);
// Makes a directory and those above it; a link or file the phone left in the place of
// one is replaced.
bool make_root_dirs(const std::string& dir, const std::string& path, std::string* error);
// Makes a symbolic link at path (the link itself; phone-sim never follows one).
bool link_in_root(const std::string& dir, const std::string& target, const std::string& path,
                  std::string* error);
// The target of a link inside dir, or empty.
std::string root_link_target(const std::string& dir, const std::string& path);

// Removes one entry (a directory only when empty); missing counts as removed.
bool remove_root_file(const std::string& dir, const std::string& path);
// Removes an entry and, for a directory, everything below it, never following a link
// and never leaving the file system it started on.
void remove_root_tree(const std::string& dir, const std::string& path);
// Removes a whole directory tree that phone-sim made (a temporary root, a state
// directory), in the same way.
void remove_tree(const std::string& path);

// Copies a regular file of dir to a new file `to` of phone-sim's own (created, never
// replaced), limit bytes at most. False with errno ENOENT for a missing file.
bool copy_root_file(const std::string& dir, const std::string& path, const std::string& to,
                    size_t limit, std::string* error);

}  // namespace phonesim
