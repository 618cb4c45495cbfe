# Cross-build for 64-bit little-endian MIPS (n64). The target's libraries come from the sysroot that
# scripts/deps unpacks; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)

get_filename_component(QV_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(QV_SYSROOT ${QV_TOP}/.deps/mips64el-sysroot)
set(QV_TRIPLET mips64el-linux-gnuabi64)
set(QV_CROSS_LIBDIRS ${QV_SYSROOT}/usr/lib/${QV_TRIPLET} ${QV_SYSROOT}/lib/${QV_TRIPLET})

set(CMAKE_FIND_ROOT_PATH ${QV_SYSROOT} /usr/${QV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_TRIPLET})

set(OPENSSL_ROOT_DIR ${QV_SYSROOT}/usr)
set(OPENSSL_INCLUDE_DIR ${QV_SYSROOT}/usr/include)
set(OPENSSL_CRYPTO_LIBRARY ${QV_SYSROOT}/usr/lib/${QV_TRIPLET}/libcrypto.so)

string(REPLACE ";" " -L" qv_libflags "-L${QV_CROSS_LIBDIRS}")
string(REPLACE ";" " -Wl,-rpath-link," qv_rpathlink "-Wl,-rpath-link,${QV_CROSS_LIBDIRS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${qv_libflags} ${qv_rpathlink}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${qv_libflags} ${qv_rpathlink}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QV_SYSROOT}/usr/include/${QV_TRIPLET}")
set(CMAKE_C_FLAGS_INIT "-isystem ${QV_SYSROOT}/usr/include/${QV_TRIPLET}")

string(REPLACE ";" ":" qv_ldpath "${QV_CROSS_LIBDIRS}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el-static)
set(QV_TEST_ENV "QEMU_LD_PREFIX=/usr/${QV_TRIPLET}" "LD_LIBRARY_PATH=${qv_ldpath}")
