/*
 * Defines process-wide settings: two strings that start empty and a flag that starts off.
 */
#include "app/settings.h"

namespace app {

std::string BinDir;
std::string CacheDir;
bool Debug = false;

}  // namespace app
