// Byte sizes as people write and read them. Units are binary: k = 1024 bytes, M = 1024 k,
// G = 1024 M. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::client {

// "200k", "1.5M", "0.1M", ".5M", "3G", "4096" (plain bytes); a unit may be written k/K/kB/KB/KiB
// (and so on for M and G). A fraction of a unit is rounded down to whole bytes. The result is a
// positive number of bytes below 2^63; anything else (empty, zero, negative, a fraction of a
// byte, an unknown unit, spaces) gives nothing.
std::optional<std::uint64_t> ParseSize(std::string_view text);

// "812 B", "12.3 KiB", "1.50 MiB", "2.00 GiB": three significant digits from 1 KiB on.
std::string FormatSize(std::int64_t bytes);

// "WxH" with two positive whole numbers ("800x600"); nothing otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseDimensions(std::string_view text);

}  // namespace app::client
