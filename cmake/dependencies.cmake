# {fmt}, zlib and the test framework, from Debian's packages for both targets.
if(WIN32)
  # {fmt} is used header-only for Windows, from a folder that holds nothing but fmt/.
  set(orx_fmt_root ${CMAKE_BINARY_DIR}/fmt-header-only)
  file(COPY /usr/include/fmt DESTINATION ${orx_fmt_root})
  add_library(orx_fmt INTERFACE)
  target_include_directories(orx_fmt SYSTEM INTERFACE ${orx_fmt_root})
  target_compile_definitions(orx_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(fmt::fmt ALIAS orx_fmt)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
else()
  find_package(fmt REQUIRED)
endif()
if(WIN32)
  # Linked statically like the rest: Windows machines have no zlib1.dll.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

if(ORX_TESTS)
  if(WIN32)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# libgcrypt (with libgpg-error) for the Ed25519 signatures of manifests and their BLAKE2b digests.
# Windows links its DLLs: libgcrypt is LGPL, and a DLL beside the programs is a library the user can
# replace with a build of their own without our objects. They are copied beside the built programs,
# so that the tests find them, and installed with them.
if(WIN32)
  find_library(ORX_GCRYPT_IMPORT NAMES libgcrypt.dll.a REQUIRED)
  find_library(ORX_GPG_ERROR_IMPORT NAMES libgpg-error.dll.a REQUIRED)
  get_filename_component(orx_mingw_root ${ORX_GCRYPT_IMPORT} DIRECTORY)
  set(ORX_CRYPTO_DLLS ${orx_mingw_root}/../bin/libgcrypt-20.dll ${orx_mingw_root}/../bin/libgpg-error-0.dll)
  file(COPY ${ORX_CRYPTO_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  add_library(orx_gcrypt INTERFACE)
  target_link_libraries(orx_gcrypt INTERFACE ${ORX_GCRYPT_IMPORT} ${ORX_GPG_ERROR_IMPORT})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORX_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(orx_gcrypt INTERFACE)
  target_link_libraries(orx_gcrypt INTERFACE PkgConfig::ORX_GCRYPT)
endif()
