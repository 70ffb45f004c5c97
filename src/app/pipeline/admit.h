// Whether one compression run may start: the source's content is a format the pipeline writes
// (JPEG, PNG or GIF, whatever the file's name says; for AVIF a GIF of one frame) and the
// request's pixel size is one a resize may produce. Both entry points (a managed record's Compress,
// CompressSync) ask it before they make or run anything. Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/image/codec/format.h"
#include "app/pipeline/choices.h"

namespace app::pipeline {

// The content format of the file at `path` when a run of `choices` may start on it. Otherwise,
// in this order: the detection's error (a file that cannot be opened), "FORMAT_NOT_SUPPORTED"
// for content other than JPEG, PNG and GIF, the refusal of the pixel size (Choices::resize), and
// for a conversion of a GIF to AVIF: the GIF's read or parse error, or
// "FORMAT_NOT_SUPPORTED" when it has more than one frame.
std::expected<image::codec::ImageFormat, Error> Admit(const std::string& path,
                                                      const Choices& choices);

}  // namespace app::pipeline
