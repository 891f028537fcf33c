// The three scripts every page of the application gets before its own: the command bridge,
// the app-event dispatcher and the link interceptor, compiled in from desktop/scripts.
#pragma once

#include <string_view>

namespace trelvane::scripts {

std::string_view bridge_js();
std::string_view events_js();
std::string_view links_js();

}  // namespace trelvane::scripts
