// Unicode character classes for RE2 patterns written for a Perl-style engine, where \d is any
// Unicode decimal digit and \w any Unicode word character; RE2's own \d and \w are ASCII only.
#pragma once

#include <string>
#include <string_view>

namespace kvt::regex {

// The pattern with \d as \p{Nd} and \w as a letter, number or "_" (inside a class too).
// Patterns with nested or escaped brackets are not supported: one flag tracks being in a class.
std::string unicode_classes(std::string_view pattern);

}  // namespace kvt::regex
