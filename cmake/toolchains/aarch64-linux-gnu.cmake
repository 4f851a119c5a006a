# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain. Libraries come
# from the target's multiarch folders (/usr/lib/aarch64-linux-gnu, packages NAME:ARCH);
# header-only libraries from the machine's own /usr/include, which the Debian cross
# compilers search too.
#
# Programs built here run on this machine under qemu-user, called explicitly (no
# binfmt registration needed), against the target's run-time libraries as Debian
# packages (libstdc++6:arm64 and the C library it brings). Not with
# "-L /usr/aarch64-linux-gnu": the loader there comes from the cross toolchain's
# own C library, while the machine's ld.so.cache leads it to the packaged one;
# the two builds differ inside and a program that starts a thread hangs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
