// The test program's form with a folder given in place of the program's own.
#pragma once

#include <string>
#include <utility>

#include "apps/varnok4/unit1.h"

namespace varnok4_test {

class TTestForm : public varnok4::TForm1 {
public:
    TTestForm(platform::TComponent* AOwner, std::string folder) : TForm1(AOwner), Folder(std::move(folder)) {}
    std::string ProgramFolder() override { return Folder; }

private:
    std::string Folder;
};

}  // namespace varnok4_test
