# Toolchain of the UEFI driver image: Clang emitting PE/COFF objects for x86-64 with the
# Microsoft x64 calling convention (EFIAPI is then the native one), no red zone, 16-bit wchar_t
# and no stack probes, linked by lld-link into a PE32+ image of the EFI runtime driver subsystem.
# There is no C or C++ run-time library: the board layer supplies memcpy, memset, memmove and
# memcmp, and the header-only parts of the host's libstdc++ (<cstdint>, <type_traits>, <bit>)
# are the only standard headers on the include path.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NVRAM_UEFI_TARGET x86_64-unknown-windows-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${NVRAM_UEFI_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${NVRAM_UEFI_TARGET})
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(NVRAM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# The compiler checks build a static library: there is nothing to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(NVRAM_UEFI_FLAGS "-ffreestanding -nostdlibinc -fno-stack-protector -mno-red-zone -fshort-wchar -mno-stack-arg-probe -fno-asynchronous-unwind-tables")
set(CMAKE_C_FLAGS_INIT "${NVRAM_UEFI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NVRAM_UEFI_FLAGS} -fno-exceptions -fno-rtti")

set(CMAKE_C_LINK_EXECUTABLE "${NVRAM_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "${NVRAM_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The host's libstdc++ headers, for their header-only parts; qemu/include stands in for the two
# C headers they and the core ask for.
file(GLOB NVRAM_LIBSTDCXX_DIRS LIST_DIRECTORIES true /usr/include/c++/*)
list(SORT NVRAM_LIBSTDCXX_DIRS COMPARE NATURAL ORDER DESCENDING)
foreach(dir IN LISTS NVRAM_LIBSTDCXX_DIRS)
  get_filename_component(version ${dir} NAME)
  file(GLOB config_dir LIST_DIRECTORIES true /usr/include/*/c++/${version})
  if(EXISTS ${dir}/type_traits AND config_dir)
    list(GET config_dir 0 config_dir)
    set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/../qemu/include ${dir} ${config_dir})
    break()
  endif()
endforeach()
if(NOT CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES)
  message(FATAL_ERROR "the UEFI image needs the libstdc++ headers (Debian package libstdc++-12-dev)")
endif()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/../qemu/include)
