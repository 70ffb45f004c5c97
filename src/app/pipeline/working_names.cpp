/*
 * Derives one run's two temporary paths by replacing both base names with the same fresh random
 * UUID.
 */
#include "app/pipeline/working_names.h"

#include <uuid/uuid.h>

#include "app/base/path.h"

namespace app::pipeline {

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

WorkingNames MakeWorkingNames(const std::string& inputPath, const std::string& outputPath) {
  namespace path = base::path;
  WorkingNames names;
  names.uuid = NewUuid();
  names.filename = names.uuid + path::Ext(inputPath);
  names.input = path::Join({path::Dir(inputPath), names.filename});
  // The extension is the input's: /a/x.png with /b/y.webp gives a name ending in .png.out in /b.
  names.output = path::Join({path::Dir(outputPath), names.filename}) + ".out";
  return names;
}

}  // namespace app::pipeline
