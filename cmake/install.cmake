# Installing: `cmake --install <tree> --prefix <prefix>` puts the libraries,
# their headers, the database server program, a CMake package and a pkg-config
# file into the prefix, so that another project builds against varnok without
# this source tree:
#
#   <prefix>/include/varnok/{platform,gen4,gen3}/...   headers, by the paths the
#                                                      sources include them by
#   <prefix>/lib/libvarnok*.a                          the static libraries
#   <prefix>/lib/cmake/varnok/                         find_package(varnok): varnok::<library>
#   <prefix>/lib/pkgconfig/varnok.pc                   every library, for other build systems
#   <prefix>/bin/varnokserver
#
# The widget layer (platform/widgets, varnok_widgets) stays out: no installed
# library links it, and it would bring FLTK and X11 to every consumer.
include(GNUInstallDirs)

set(varnok_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/varnok)
set(varnok_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/varnok)

# The installed libraries, each before every library it links (the order of the
# pkg-config file's -l options). install(EXPORT) fails on a library that one of
# these links and the list forgets.
set(varnok_installed_libraries
    varnok4_components varnok4_server varnok4_sql varnok4_cursor varnok4_engine
    varnok3_components varnok3_sql varnok3_cursor varnok3_engine varnok3_support
    varnok4_support varnok_platform)

# A build with sanitizers compiles the libraries with them, so a program that
# links them needs the sanitizer run-time: the installed targets carry the link
# options this build gives its own programs.
get_directory_property(varnok_consumer_link_options LINK_OPTIONS)

foreach(library IN LISTS varnok_installed_libraries)
  # The headers need C++20; a consumer's compile gets it from the target.
  target_compile_features(${library} INTERFACE cxx_std_20)
  if(varnok_consumer_link_options)
    target_link_options(${library} INTERFACE "$<INSTALL_INTERFACE:${varnok_consumer_link_options}>")
  endif()
endforeach()

install(TARGETS ${varnok_installed_libraries} EXPORT varnokTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${varnok_include_dir})
install(TARGETS varnokserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every header, found rather than listed, so that files moving between folders
# need no change here.
install(DIRECTORY platform gen4 gen3 DESTINATION ${varnok_include_dir}
        FILES_MATCHING PATTERN "*.h"
        REGEX "/platform/widgets$" EXCLUDE)

install(EXPORT varnokTargets NAMESPACE varnok:: DESTINATION ${varnok_package_dir})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/varnokConfig.cmake DESTINATION ${varnok_package_dir})

# pkg-config: one file for every library. The prefix is found from the file's
# own place, so `cmake --install --prefix` may choose any folder.
file(RELATIVE_PATH varnok_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" varnok_pc_prefix ${varnok_pc_prefix})
set(varnok_pc_libs)
foreach(library IN LISTS varnok_installed_libraries)
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(APPEND varnok_pc_libs " -l${library}")
  endif()
endforeach()
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND varnok_pc_libs " ${CMAKE_THREAD_LIBS_INIT}")
endif()
foreach(option IN LISTS varnok_consumer_link_options)
  string(APPEND varnok_pc_libs " ${option}")
endforeach()
set(varnok_pc_version "${PROJECT_VERSION}")
if(NOT varnok_pc_version)
  set(varnok_pc_version 0)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/varnok.pc.in ${CMAKE_BINARY_DIR}/varnok.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/varnok.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The test: install this tree into a temporary prefix, then build and run a small
# program against it, once through find_package and once through pkg-config.
if(VARNOK_TESTS)
  enable_testing()
  add_test(NAME install.package_builds_a_program
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                   ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER})
  set_tests_properties(install.package_builds_a_program PROPERTIES LABELS install TIMEOUT 300)
endif()
