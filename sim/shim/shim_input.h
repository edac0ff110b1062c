// The input half of the preload shim: opens of /dev/input/eventN become sockets of
// the device server; name and axis ioctls are answered from the profile.
#pragma once

namespace phonesim {

// path is absolute (already resolved against a directory descriptor). Returns the
// new descriptor, -1 with errno set, or -2 when the path is no emulated event device.
int shim_input_open(const char* path, int flags);
// Returns 1 when fd is an emulated event device and the request was handled (the
// ioctl's result is in *result, errno set on failure), 0 otherwise.
int shim_input_ioctl(int fd, unsigned long request, void* arg, int* result);
void shim_input_close(int fd);

}  // namespace phonesim
