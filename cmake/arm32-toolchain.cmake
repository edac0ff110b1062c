# 32-bit ARM, Debian's arm-linux-gnueabihf cross compiler. The C and C++ runtime come
# from the compiler's own /usr/arm-linux-gnueabihf; SQLite and GoogleTest from Debian's
# armhf packages, unpacked by scripts/armhf-libs.sh into build/armhf-sysroot (static
# archives only). Programs run on the host under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(FT_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FT_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FT_ARM_TRIPLE}-g++)
set(CMAKE_ASM_COMPILER ${FT_ARM_TRIPLE}-gcc)

# The phone's C library gives every program directory entries with 64-bit inode numbers
# and offsets; glibc does so on 32-bit ARM only with 64-bit file offsets. Without them
# readdir fails with EOVERFLOW under qemu-arm, whose host kernel hands out 64-bit
# directory cookies.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

set(FT_ARM_RUNTIME /usr/${FT_ARM_TRIPLE})
set(FT_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-sysroot"
    CACHE PATH "Debian's armhf -dev packages, unpacked")
get_filename_component(FT_ARMHF_SYSROOT "${FT_ARMHF_SYSROOT}" ABSOLUTE)

# Libraries, headers and packages only from the ARM trees; programs (pkg-config, the
# emulator) from the host.
set(CMAKE_FIND_ROOT_PATH ${FT_ARMHF_SYSROOT} ${FT_ARM_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the armhf packages' files, with their paths inside the unpacked tree.
set(ENV{PKG_CONFIG_LIBDIR} ${FT_ARMHF_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${FT_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# The loader and shared runtime of an ARM program are looked up under the runtime's
# prefix; character converters come from the unpacked armhf C library.
find_program(FT_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FT_QEMU_ARM} -L ${FT_ARM_RUNTIME}
    -E GCONV_PATH=${FT_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/gconv)
