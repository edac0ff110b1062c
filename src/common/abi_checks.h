// Record sizes and request numbers that the phone's 32-bit ARM platform fixes.
//
// A record the program shares with the kernel, a driver or a platform module has the
// layout of the phone's build, where pointers, longs and time stamps are 32 bits. Each
// such record and request number is checked where it is defined, with one line:
//
//   PHONE_RECORD_SIZE(FmSeekParam, 16);
//   PHONE_IOCTL_NUMBER(FM_IOCTL_SEEK, 0x40105204);
//
// Record sizes hold in every 32-bit build (the arm32 preset and the phone's own
// toolchain); a 64-bit host's records are wider wherever they hold a pointer or a long.
// Request numbers hold in every build: the size they encode is the phone's, and the
// emulated phone answers the phone's numbers.
#pragma once

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#define PHONE_ABI_32 1
#else
#define PHONE_ABI_32 0
#endif

#define PHONE_RECORD_SIZE(type, bytes)                      \
    static_assert(!PHONE_ABI_32 || sizeof(type) == (bytes), \
                  #type " must be " #bytes " bytes, as on the phone")

// Compared as the 32-bit words the kernel receives, so a request held in an int matches.
#define PHONE_IOCTL_NUMBER(request, number)                                        \
    static_assert(static_cast<unsigned>(request) == static_cast<unsigned>(number), \
                  #request " must be the phone's " #number)
