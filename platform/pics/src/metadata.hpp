// Which blocks of a JPEG, PNG, GIF or WebP file carry metadata, found by walking the file's own
// structure (segments, chunks, extension blocks) rather than by asking a decoder: the last
// check that a stored copy leaves the service with pixels only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pics {

// The blocks of `bytes`, a file of type `mime` (image/jpeg, image/png, image/gif or image/webp),
// that are not needed to show its pixels, in file order: JPEG segments other than a plain JFIF
// APP0 and an Adobe APP14 ("APP1", "APP13", "COM"), PNG chunks other than the image's own
// ("tEXt", "eXIf", "iCCP"), GIF extensions other than frame control and looping ("comment",
// "application XMP DataXMP"), RIFF chunks other than WebP's image chunks ("EXIF", "XMP ",
// "ICCP"). Bytes after the file's end are "trailing data"; a structure the walk cannot follow
// ends it with "unreadable", as does an unknown type. Empty for a clean file. Reads at most
// `bytes`; never fails otherwise.
std::vector<std::string> metadata_blocks(std::string_view mime, std::string_view bytes);

}  // namespace pics
