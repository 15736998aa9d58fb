# The module's source as DKMS takes it: the sources with a dkms.conf that
# carries the project version, for /usr/src/kestrimond-VERSION, the
# modprobe.d file and /etc/default/kestrimond. Component kestrimond, which
# the kestrimond-dkms package holds; a plain cmake --install leaves it out
# (--component kestrimond installs it).
set(KESTRIMOND_DKMS_NAME kestrimond)
set(KESTRIMOND_DKMS_SOURCE_DIR /usr/src/${KESTRIMOND_DKMS_NAME}-${PROJECT_VERSION})
set(KESTRIMOND_DKMS_CONF ${PROJECT_BINARY_DIR}/chardev/dkms.conf)
configure_file(${PROJECT_SOURCE_DIR}/chardev/dkms.conf.in ${KESTRIMOND_DKMS_CONF} @ONLY)

file(GLOB kestrimond_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/chardev/*.c ${PROJECT_SOURCE_DIR}/chardev/*.h)
# DKMS and modprobe want these where Debian keeps them, whatever the prefix.
install(FILES ${kestrimond_sources} ${PROJECT_SOURCE_DIR}/chardev/Makefile
  ${PROJECT_SOURCE_DIR}/chardev/Kbuild ${KESTRIMOND_DKMS_CONF}
  DESTINATION ${KESTRIMOND_DKMS_SOURCE_DIR} COMPONENT kestrimond EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/chardev/kestrimond.conf
  DESTINATION /etc/modprobe.d COMPONENT kestrimond EXCLUDE_FROM_ALL)
# The build-time major that dkms.conf hands every DKMS build.
configure_file(${PROJECT_SOURCE_DIR}/chardev/kestrimond.default.in
  ${PROJECT_BINARY_DIR}/chardev/kestrimond.default @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chardev/kestrimond.default
  DESTINATION /etc/default RENAME kestrimond COMPONENT kestrimond EXCLUDE_FROM_ALL)
