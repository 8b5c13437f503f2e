# What `cmake --install` puts where, under the platform's standard directories:
# the libraries in <libdir>, every public header in <includedir>/orvex/ (the flat
# include/*.h and whatever include/orvex/ holds, side by side), the character sets in
# <datadir>/orvex/charsets/, pkg-config files and a CMake package for both libraries.
include(CMakePackageConfigHelpers)

file(GLOB orvex_nested_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/orvex/*.h
     ${PROJECT_SOURCE_DIR}/include/orvex/*.hpp)
install(FILES ${ORVEX_PUBLIC_HEADERS} ${orvex_nested_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvex)

# The character sets go where the libraries look for them: under the prefix unless
# the share directory was set to a place of its own.
if(ORVEX_SHARE_DIR)
  set(orvex_charsets_destination ${ORVEX_SHARE_DIR}/charsets)
else()
  set(orvex_charsets_destination ${CMAKE_INSTALL_DATADIR}/orvex/charsets)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/charsets/ DESTINATION ${orvex_charsets_destination})

# pkg-config: orvexclient and orvexclient_r. The thread-safe one carries the define
# its headers need and the thread flags.
set(orvex_pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
set(orvex_pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
foreach(lib orvexclient orvexclient_r)
  if(lib STREQUAL "orvexclient_r")
    set(orvex_pc_description "Orvex client library, thread-safe build")
    set(orvex_pc_cflags " -DORVEX_THREAD_SAFE -pthread")
    set(orvex_pc_libs " -pthread")
  else()
    set(orvex_pc_description "Orvex client library, single-threaded build")
    set(orvex_pc_cflags "")
    set(orvex_pc_libs "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/orvexclient.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# find_package(orvexclient): imported targets orvex::orvexclient and orvex::orvexclient_r.
set(orvex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orvexclient)
install(EXPORT orvexclientTargets NAMESPACE orvex:: DESTINATION ${orvex_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvexclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/orvexclientConfig.cmake INSTALL_DESTINATION ${orvex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/orvexclientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/orvexclientConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/orvexclientConfigVersion.cmake
        DESTINATION ${orvex_cmake_dir})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
