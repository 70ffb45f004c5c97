// Lexical path helpers with the usual slash-separated semantics (no file-system access): Clean,
// Join, Dir, Base and Ext. Pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace app::base::path {

// The shortest equivalent path: repeated slashes collapsed, "." elements removed, ".." resolved
// lexically; "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view path);

// The last element, trailing slashes ignored ("." for "", "/" for a root).
std::string Base(std::string_view path);

// The suffix from the last dot of the last element, dot included; "" when there is none.
std::string Ext(std::string_view path);

}  // namespace app::base::path
