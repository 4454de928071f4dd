# Installation and the Debian package. `cmake --install` puts the client, the service, the desktop
# entry, the icon and the AppStream metainfo under the prefix; `cpack -G DEB` packs the same rules
# with /usr as the prefix.
set(CORVANE_APP_ID org.corvane.Pdf)

install(TARGETS corvane-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/${CORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/icons/${CORVANE_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/${CORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_PACKAGE_CONTACT "Corvane PDF developers <packages@corvane.example>" CACHE STRING
    "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME corvane-pdf)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for a web PDF document service")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvane PDF keeps your PDFs on a document service and edits them there: sign in once, see \
your documents with thumbnails and a large preview, and work on them from a ribbon of tools. \
The package also holds corvane-service, a local reference document service.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the service draws text into its sample documents and reads
# scanned pages with Tesseract's English model, and the client loads libsecret at run time to reach
# a Secret Service keyring (without one it keeps the token for the session only).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsecret-1-0, gnome-keyring, fonts-noto-cjk")
include(CPack)

# The installed tree and the package, checked from this build. Both install the build, so they
# take turns.
add_test(NAME install_tree
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/check-install
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
add_test(NAME deb_package
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/check-deb
                 ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(install_tree deb_package PROPERTIES
    RESOURCE_LOCK corvane_install ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
