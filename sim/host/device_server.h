// The device server: one listening socket per phone (devices.sock of phone-sim's state
// directory, the phone's /dev/.phonesim) through which the preload shim hands the
// program's opens, ioctls and system calls of routed paths to their devices, and the
// route table the shim reads (routes, beside it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "devices/device.h"

namespace phonesim {

class DeviceServer {
public:
    DeviceServer() = default;
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;
    ~DeviceServer() { stop(); }

    // Writes the route table for the devices and starts serving them.
    bool start(const std::string& state, const std::vector<Device*>& devices, std::string* error);
    // Closes every connection (the program sees its devices hang up) and waits for the
    // server's threads.
    void stop();

    // One message to the program on an open Stream route: false when the open is gone
    // or its reader has fallen so far behind that the message does not fit.
    bool send(uint32_t open_id, const void* data, size_t size);
    // Whether the program has not read yet all that was sent on an open Stream route.
    bool unread(uint32_t open_id);
    // Ends an open Stream route from the device's side: the program reads end of file.
    void hang_up(uint32_t open_id);
    // Ends only what the device sends: the program reads end of file after what was
    // sent, and its writes still reach the device (a sysfs attribute read and written
    // through one descriptor).
    void end_output(uint32_t open_id);
    // Whether bytes a process wrote to one of the device's streams have not reached the
    // device yet: they wait in its socket (also after the writer has gone) or are on
    // their way to the device.
    bool writes_pending(const Device* device);
    // Waits until none is, half a second at most (a writer may go on writing).
    void wait_for_writes(const Device* device);

private:
    struct Impl;
    // Devices may send from their own threads while the phone starts or stops.
    std::atomic<Impl*> impl_{nullptr};
};

}  // namespace phonesim
