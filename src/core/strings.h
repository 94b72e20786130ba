// Small string helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trimSpace(std::string_view s);
// The same as a view into s.
std::string_view trimSpaceView(std::string_view s);
// Removes leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s);
// Splits at every occurrence of sep (an empty text gives one empty piece).
// The pieces point into s.
std::vector<std::string_view> split(std::string_view s, char sep);
std::string toLower(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace halvora
