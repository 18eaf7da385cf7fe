// The real varnok4 on a private Xvfb display: the suite both test programs share.
#include "apps/varnok4_support.h"
#include "apps/program_window_tests.h"

namespace varnok_apps_test {

INSTANTIATE_TYPED_TEST_SUITE_P(Varnok4, ProgramWindowTest, varnok4_test::Varnok4Program);

}  // namespace varnok_apps_test
