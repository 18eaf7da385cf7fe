# find_package(varnok): the installed libraries as imported targets
# varnok::<library> (varnok::varnok4_components and those below it, and
# generation 3's varnok::varnok3_*). The libraries are static, so what they
# link is found here for the consumer.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(ZLIB)
find_dependency(ICU COMPONENTS uc i18n)
include(${CMAKE_CURRENT_LIST_DIR}/varnokTargets.cmake)
