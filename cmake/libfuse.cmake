# libfuse 2.9.9 from Debian's source package with the patches in
# third_party/libfuse, built statically by scripts/libfuse and linked into
# every program. FUSE_INCLUDE_DIRS, FUSE_CFLAGS_OTHER and FUSE_LDFLAGS name
# it as pkg_check_modules would.
# QUOTA_LIBFUSE_DIR names a tree that scripts/libfuse printed; by default
# the cross build takes ARM_SYSROOT, the native build runs scripts/libfuse
# (a cached tree comes back at once).
# QUOTA_SYSTEM_LIBFUSE links the system's shared libfuse instead, unpatched,
# to compare with.
option(QUOTA_SYSTEM_LIBFUSE "Link the system's unpatched shared libfuse" OFF)

if(QUOTA_SYSTEM_LIBFUSE)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "QUOTA_SYSTEM_LIBFUSE is for native builds")
  endif()
  pkg_check_modules(FUSE REQUIRED fuse)
  return()
endif()

set(quota_libfuse_inputs ${PROJECT_SOURCE_DIR}/scripts/libfuse)
file(GLOB quota_libfuse_patches ${PROJECT_SOURCE_DIR}/third_party/libfuse/*.patch)
list(APPEND quota_libfuse_inputs ${quota_libfuse_patches})
# A changed patch configures again, and so builds the library again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quota_libfuse_inputs})

set(quota_libfuse_dir ${QUOTA_LIBFUSE_DIR})
if(NOT quota_libfuse_dir AND CMAKE_CROSSCOMPILING)
  set(quota_libfuse_dir ${ARM_SYSROOT})
endif()
if(NOT quota_libfuse_dir)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/libfuse
    OUTPUT_VARIABLE quota_libfuse_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE quota_libfuse_rc)
  if(NOT quota_libfuse_rc EQUAL 0)
    message(FATAL_ERROR "scripts/libfuse failed (${quota_libfuse_rc}): run it as root once")
  endif()
endif()

file(GLOB quota_libfuse_a ${quota_libfuse_dir}/usr/lib/*/libfuse.a)
if(NOT quota_libfuse_a OR NOT EXISTS ${quota_libfuse_dir}/usr/include/fuse/fuse.h)
  message(FATAL_ERROR "No patched libfuse in '${quota_libfuse_dir}': run scripts/libfuse")
endif()
message(STATUS "libfuse: ${quota_libfuse_a}")
# What its fuse.pc says, with the static library's own dependency.
set(FUSE_INCLUDE_DIRS ${quota_libfuse_dir}/usr/include/fuse)
set(FUSE_CFLAGS_OTHER -D_FILE_OFFSET_BITS=64)
# It has fuse_get_request_unique() (request-unique.patch); the system's has not.
list(APPEND FUSE_CFLAGS_OTHER -DQUOTA_FUSE_REQUEST_UNIQUE)
# A release outside the path locks cannot leave a hidden file behind
# (unlink-while-open.patch), so requests on open files may come without a path.
list(APPEND FUSE_CFLAGS_OTHER -DQUOTA_FUSE_NOPATH_SAFE)
set(FUSE_LDFLAGS ${quota_libfuse_a} ${CMAKE_DL_LIBS} -pthread)
