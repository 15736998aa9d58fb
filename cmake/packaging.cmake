# Debian packages through CPack's DEB generator, version from project():
#   fuse-quota_VERSION_ARCH.deb     component quota: what cmake --install installs
#   kestrimond-dkms_VERSION_all.deb component kestrimond (native builds only)
# scripts/package configures, builds and packs them into build-packages/.

include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_CONTACT "quota maintainers <maintainers@users.noreply.c-seed-638eb60e.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Debian keeps manual pages and changelogs compressed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging_compress_docs.cmake)

if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL quota)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
    OUTPUT_VARIABLE quota_target_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg-architecture -t ${quota_target_triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE quota_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  set(CPACK_COMPONENTS_ALL quota kestrimond)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE quota_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(quota_deb_arch)
  set(CPACK_DEBIAN_QUOTA_PACKAGE_ARCHITECTURE ${quota_deb_arch})
elseif(NOT CPACK_DEBIAN_QUOTA_PACKAGE_ARCHITECTURE)
  message(WARNING "No Debian architecture for this build: set CPACK_DEBIAN_QUOTA_PACKAGE_ARCHITECTURE to package it")
endif()

# Debian's disk-quota tools are the package "quota" and ship /usr/bin/quota
# too, so ours has another name, and conflicts with them (no Replaces: their
# file must never be overwritten) when it installs the program there.
set(CPACK_DEBIAN_QUOTA_PACKAGE_NAME fuse-quota)
set(CPACK_DEBIAN_QUOTA_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_QUOTA_DESCRIPTION "FUSE filesystem that mirrors a directory under a byte quota
quota mounts a mirror of a source directory at a mount point, keeps a
running count of the bytes the source tree holds, and refuses writes and
new files with ENOBUFS once the count is past the quota. Two read-only
files in the root of the mount, used_size and total_size, show the count
and the quota.
.
The package holds the program /usr/bin/quota, the mount helper
/sbin/mount.quota for mount(8) and /etc/fstab (types quota and
fuse.quota), the manual page and example systemd units.")
if(CMAKE_INSTALL_FULL_BINDIR MATCHES "^/(usr/)?bin$")
  set(CPACK_DEBIAN_QUOTA_PACKAGE_CONFLICTS quota)
endif()
# fusermount comes with fuse; libfuse itself is linked in statically (ours,
# patched: cmake/libfuse.cmake). dpkg-shlibdeps finds the library
# dependencies of a native build; it cannot see the armhf libraries of a
# cross build, so those are stated: what dpkg-shlibdeps gives with Debian
# 12's armhf symbols files (the install tests check them against the
# binaries).
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_QUOTA_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_QUOTA_PACKAGE_DEPENDS fuse)
elseif(quota_deb_arch STREQUAL armhf)
  set(CPACK_DEBIAN_QUOTA_PACKAGE_DEPENDS
    "fuse, libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_QUOTA_PACKAGE_DEPENDS fuse)
  message(WARNING "No library dependencies known for ${quota_deb_arch}: add them to CPACK_DEBIAN_QUOTA_PACKAGE_DEPENDS")
endif()

set(CPACK_DEBIAN_KESTRIMOND_PACKAGE_NAME ${KESTRIMOND_DKMS_NAME}-dkms)
set(CPACK_DEBIAN_KESTRIMOND_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_KESTRIMOND_PACKAGE_SECTION kernel)
set(CPACK_DEBIAN_KESTRIMOND_PACKAGE_DEPENDS "dkms, kmod")
set(CPACK_COMPONENT_KESTRIMOND_DESCRIPTION "FIFO character device kernel module (DKMS source)
kestrimond registers one character device, major 243 and minor 0, that
holds a single 4096-byte FIFO: bytes written to it are read back in the
same order, readers and writers block while it is empty or full unless
opened non-blocking, and poll and select report when either may proceed.
Every transfer is noted in the kernel log.
.
The package holds the module's source for DKMS, which builds and installs
it for the installed kernels, /etc/modprobe.d/kestrimond.conf, through
which modprobe kestrimond creates /dev/kestrimond, and
/etc/default/kestrimond, the major number every DKMS build uses.")
set(kestrimond_control ${PROJECT_BINARY_DIR}/packaging/kestrimond-dkms)
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrimond-dkms/${script}.in
    ${kestrimond_control}/${script} @ONLY FILE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${kestrimond_control}/conffiles "/etc/modprobe.d/kestrimond.conf\n/etc/default/kestrimond\n")
set(CPACK_DEBIAN_KESTRIMOND_PACKAGE_CONTROL_EXTRA
  ${kestrimond_control}/postinst ${kestrimond_control}/prerm ${kestrimond_control}/conffiles)

# /usr/share/doc/PACKAGE: the copyright and a changelog naming the version.
string(TIMESTAMP DEB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component quota kestrimond)
  string(TOUPPER ${component} upper)
  set(DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
    ${PROJECT_BINARY_DIR}/packaging/${DEB_PACKAGE}/changelog @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${DEB_PACKAGE}/copyright
    ${PROJECT_BINARY_DIR}/packaging/${DEB_PACKAGE}/changelog
    DESTINATION /usr/share/doc/${DEB_PACKAGE} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
