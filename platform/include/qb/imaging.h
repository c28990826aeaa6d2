// The imaging component's control surface (tests, fuzz targets): the pixel
// limit its decoders check before decoding, and pictures made for tests.
#pragma once

#include <win/types.h>

#include <vector>

namespace qb::imaging {

// The most pixels (width x height) a decoder accepts; 50,000,000 unless
// set. 0 restores the default.
QB_API void SetPixelLimit(ULONGLONG pixels);
QB_API ULONGLONG PixelLimit();

enum class PictureKind { Jpeg, Png, Gif, Bmp };

// A picture file of the given size for tests: a colour gradient (each pixel
// differs from its neighbours), `frames` images for a GIF (each its own
// colours), a PNG with an alpha channel when `alpha`, an uncompressed BMP
// (24 bits bottom-up; with `alpha` 32 bits by colour masks, top-down). Empty
// on failure.
QB_API std::vector<BYTE> MakeTestPicture(PictureKind kind, UINT width, UINT height, UINT frames = 1,
                                         bool alpha = false);

}  // namespace qb::imaging
