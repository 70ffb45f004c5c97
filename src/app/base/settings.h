// Process-wide settings, written once by the entry point before the front door starts and only read
// afterwards; no lock guards them.
#pragma once

#include <string>

namespace app::base {

extern std::string BinDir;    // folder of the external encoder executables
extern std::string CacheDir;  // folder for backups and thumbnails
extern bool Debug;            // debug mode: verbose logging and router diagnostics

}  // namespace app::base
