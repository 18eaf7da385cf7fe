// Names compared without regard to case, as field, index, parameter and
// component names are: Windows-1252 letters fold to their upper-case forms.
#pragma once

#include <string>
#include <string_view>

namespace platform {

char UpperChar1252(char c);
std::string UpperCase1252(std::string_view text);
bool SameText(std::string_view a, std::string_view b);

}  // namespace platform
