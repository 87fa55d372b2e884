# Builds for 32-bit x86 on a 64-bit x86 Linux host with the multilib
# compilers (-m32): the host's own compilers make 32-bit objects, libraries
# and programs, which the host runs directly, so this is not a cross build
# (CMAKE_SYSTEM_NAME stays unset and try_run and test discovery run natively).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/m32.cmake ...
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Find libraries in the 32-bit directories only.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS ON)
