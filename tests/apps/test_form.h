// varnok4's form with a folder given in place of the program's own.
#pragma once

#include "apps/program_support.h"
#include "apps/varnok4/unit1.h"

namespace varnok4_test {

using TTestForm = varnok_apps_test::TFolderForm<varnok4::TForm1>;

}  // namespace varnok4_test
