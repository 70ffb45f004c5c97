// The content type of a file sent as an answer: by its name's extension, or sniffed from its first
// bytes when the extension says nothing. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace app::web::http {

// The type of every text the server writes itself (errors, refusals) and of text files.
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// How many first bytes of a file DetectContentType looks at.
inline constexpr std::size_t kSniffBytes = 512;

// The content type for a file name's extension ("" when the extension is not known); the
// extension is matched without regard to case.
std::string TypeByExtension(std::string_view name);

// The content type sniffed from the first bytes of a file (at most kSniffBytes are looked at):
// known signatures, else "text/plain; charset=utf-8" for text, else "application/octet-stream".
std::string DetectContentType(std::span<const char> head);

}  // namespace app::web::http
