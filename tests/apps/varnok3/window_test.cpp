// The real varnok3 on a private Xvfb display: the suite both test programs share.
#include "apps/varnok3/varnok3_test_support.h"
#include "apps/program_window_tests.h"

namespace varnok_apps_test {

INSTANTIATE_TYPED_TEST_SUITE_P(Varnok3, ProgramWindowTest, varnok3_test::Varnok3Program);

}  // namespace varnok_apps_test
