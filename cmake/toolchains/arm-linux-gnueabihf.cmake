# Cross build for 32-bit ARM Linux with Debian's arm-linux-gnueabihf toolchain. Libraries come
# from the target's multiarch folders (/usr/lib/arm-linux-gnueabihf, packages NAME:ARCH);
# header-only libraries from the machine's own /usr/include, which the Debian cross
# compilers search too.
#
# Programs built here run on this machine under qemu-user, called explicitly (no
# binfmt registration needed), against the target's run-time libraries as Debian
# packages (libstdc++6:armhf and the C library it brings). Not with
# "-L /usr/arm-linux-gnueabihf": the loader there comes from the cross toolchain's
# own C library, while the machine's ld.so.cache leads it to the packaged one;
# the two builds differ inside and a program that starts a thread hangs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# GCC notes on every std:: iterator passed by value that its ABI for this target
# changed in GCC 7.1; all of the program is built by one compiler, so it never
# concerns us, and the notes would drown real warnings.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
