# Install layout, the Debian package (CPack DEB) and the Windows installer
# (NSIS). The front-end is looked up as app/static beside the executable,
# so the program's folder holds the executable, the page and the icon:
#   Windows: <prefix>/ronavi.exe, app/static/, ronavi-icon-256.png
#   Linux:   <prefix>/lib/ronavi/{ronavi,ronavi-portal-sim,app/static/,...}
#            with links in <prefix>/bin, a desktop entry and icons.
# Component "app" is what a user installs; "sim" adds the portal simulator.

if(RONAVI_WIN32)
  set(RONAVI_APPDIR ".")
else()
  set(RONAVI_APPDIR "lib/ronavi")
endif()

install(TARGETS ronavi RUNTIME DESTINATION ${RONAVI_APPDIR} COMPONENT app)
if(TARGET ronavi-portal-sim)
  install(TARGETS ronavi-portal-sim RUNTIME DESTINATION ${RONAVI_APPDIR} COMPONENT sim)
endif()
install(FILES packaging/ronavi-icon-256.png DESTINATION ${RONAVI_APPDIR} COMPONENT app)

# The page's source folder (whatever the page currently holds).
set(RONAVI_STATIC_SRC "")
foreach(d src/app/static app/static)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${d}/index.html)
    set(RONAVI_STATIC_SRC ${CMAKE_SOURCE_DIR}/${d})
    break()
  endif()
endforeach()
if(RONAVI_STATIC_SRC)
  install(DIRECTORY ${RONAVI_STATIC_SRC}/ DESTINATION ${RONAVI_APPDIR}/app/static COMPONENT app)
  file(GLOB_RECURSE RONAVI_STATIC_FILES CONFIGURE_DEPENDS ${RONAVI_STATIC_SRC}/*)
else()
  message(WARNING "no front-end (index.html) in src/app/static or app/static: packages will lack the page")
  set(RONAVI_STATIC_FILES "")
endif()

if(RONAVI_WIN32)
  target_sources(ronavi PRIVATE packaging/windows/ronavi.rc)

  # ronavi-setup-<version>.exe from a stripped install of component "app".
  find_program(RONAVI_MAKENSIS makensis)
  if(RONAVI_MAKENSIS)
    set(RONAVI_SETUP ${CMAKE_BINARY_DIR}/ronavi-setup-${PROJECT_VERSION}.exe)
    set(RONAVI_SETUP_STAGE ${CMAKE_BINARY_DIR}/_setup_stage)
    add_custom_command(OUTPUT ${RONAVI_SETUP}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${RONAVI_SETUP_STAGE}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${RONAVI_SETUP_STAGE} --component app --strip
      COMMAND ${RONAVI_MAKENSIS} -V2 -INPUTCHARSET UTF8 -WX
        -DVERSION=${PROJECT_VERSION} -DSTAGE=${RONAVI_SETUP_STAGE} -DOUTFILE=${RONAVI_SETUP}
        -DICON=${CMAKE_SOURCE_DIR}/packaging/ronavi.ico
        ${CMAKE_SOURCE_DIR}/packaging/windows/ronavi.nsi
      DEPENDS ronavi packaging/windows/ronavi.nsi packaging/ronavi.ico packaging/ronavi-icon-256.png ${RONAVI_STATIC_FILES}
      COMMENT "Building the installer ronavi-setup-${PROJECT_VERSION}.exe"
      VERBATIM)
    add_custom_target(installer DEPENDS ${RONAVI_SETUP})
  endif()
  if(RONAVI_TESTS)
    # Helpers of tests/wine/test_installer.sh.
    add_executable(ronavi_hold_mutex tests/wine/tools/hold_mutex.cpp)
    add_executable(ronavi_wincred tests/wine/tools/wincred.cpp)
    target_link_libraries(ronavi_wincred PRIVATE ronavi_core)
  endif()
  return()
endif()

# Linux: links on PATH, the desktop entry, icons.
set(RONAVI_LINKS ${CMAKE_BINARY_DIR}/_links)
file(MAKE_DIRECTORY ${RONAVI_LINKS})
file(CREATE_LINK ../${RONAVI_APPDIR}/ronavi ${RONAVI_LINKS}/ronavi SYMBOLIC)
install(FILES ${RONAVI_LINKS}/ronavi DESTINATION bin COMPONENT app)
if(TARGET ronavi-portal-sim)
  file(CREATE_LINK ../${RONAVI_APPDIR}/ronavi-portal-sim ${RONAVI_LINKS}/ronavi-portal-sim SYMBOLIC)
  install(FILES ${RONAVI_LINKS}/ronavi-portal-sim DESTINATION bin COMPONENT sim)
endif()
set(RONAVI_EXEC ${CMAKE_INSTALL_PREFIX}/bin/ronavi)
configure_file(packaging/linux/ronavi.desktop.in ${CMAKE_BINARY_DIR}/ronavi.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ronavi.desktop DESTINATION share/applications COMPONENT app)
install(FILES packaging/ronavi.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT app)
install(FILES packaging/ronavi-icon-256.png DESTINATION share/icons/hicolor/256x256/apps RENAME ronavi.png COMPONENT app)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ronavi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ronavi")
set(CPACK_PACKAGE_CONTACT "Ronavi developers <dev@ronavi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the computer logged in to a Dr.COM campus network (若纳)")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ronavi logs this computer in to a campus network behind a Dr.COM web portal:
every morning, after boot, after wake and on an optional patrol, without a
window. A small window holds the account, the settings and a day log in
Chinese. The password is kept in the desktop's Secret Service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries are linked (libcurl, libsystemd, Nettle; GTK/WebKit in the
# window module), so shlibdeps finds every dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Secret Service keeps the password; nmcli serves
# WiFi when present.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, network-manager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Stops the users' network watchers on removal (see the script).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/linux/prerm)
set(CPACK_STRIP_FILES ON)
include(CPack)
