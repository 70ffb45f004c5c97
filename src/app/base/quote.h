// Text as a double-quoted literal the way Go's %q writes it, for error texts and usage listings
// that quote what they were given. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace app::base {

// C-style escapes for control characters, quotes and backslashes, \xNN for bytes that do not
// begin a well-formed UTF-8 sequence, \u00NN for the Latin-1 non-printables; every other code
// point as it is.
std::string GoQuote(std::string_view text);

}  // namespace app::base
