/*
 * Storage for the process-wide settings; both folders start empty, debug mode off.
 */
#include "app/base/settings.h"

namespace app::base {

std::string BinDir;
std::string CacheDir;
bool Debug = false;

}  // namespace app::base
