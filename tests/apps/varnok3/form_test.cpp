// varnok3's form without a display: the suite both test programs share.
#include "apps/varnok3/varnok3_test_support.h"
#include "apps/program_form_tests.h"

namespace varnok_apps_test {

INSTANTIATE_TYPED_TEST_SUITE_P(Varnok3, ProgramFormTest, varnok3_test::Varnok3Program);

}  // namespace varnok_apps_test
