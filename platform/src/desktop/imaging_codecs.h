// The imaging component's pixels and codecs: pictures in memory, the JPEG,
// PNG and GIF decoders (libjpeg-turbo, libpng, giflib) and a reader of
// uncompressed BMP of its own, the JPEG encoder, the
// scaler and the pixel-format conversions behind the COM objects of
// imaging_objects.cpp.
#pragma once

#include <desktop/imaging.h>

#include <vector>

namespace qb::imaging {

enum class Format { Gray8, Bgr24, Bgra32 };
enum class Container { Unknown, Jpeg, Png, Gif, Bmp };

inline UINT BytesPerPixel(Format f) { return f == Format::Gray8 ? 1 : f == Format::Bgr24 ? 3 : 4; }
const GUID& FormatGuid(Format f);
// False for a pixel format the stand-in does not serve.
bool FormatOf(const GUID& guid, Format* out);

// A picture in memory: rows top down, each width x BytesPerPixel bytes.
struct Bitmap {
    UINT width = 0;
    UINT height = 0;
    Format format = Format::Bgr24;
    double dpiX = 96.0;
    double dpiY = 96.0;
    std::vector<BYTE> pixels;
    UINT Stride() const { return width * BytesPerPixel(format); }
};

// The container a picture's first bytes announce.
Container Sniff(const BYTE* data, size_t size);

// Reads what a decoder needs before any pixel: the frame count, after
// checking every dimension against the pixel limit. Failures:
// WINCODEC_ERR_BADHEADER, WINCODEC_ERR_BADIMAGE,
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE, WINCODEC_ERR_COMPONENTNOTFOUND.
HRESULT ReadHeader(Container container, const std::vector<BYTE>& data, UINT* frames);

// Decodes one frame (the limit is checked again before decoding).
HRESULT DecodeFrame(Container container, const std::vector<BYTE>& data, UINT index, Bitmap* out);

// The picture in another format (alpha dropped, gray widened, colour
// weighted down to gray).
Bitmap Convert(const Bitmap& in, Format to);

// Scales to width x height (each at least 1): linear interpolation, or the
// nearest pixel when `linear` is false.
HRESULT Scale(const Bitmap& in, UINT width, UINT height, bool linear, Bitmap* out);

// Encodes a gray or BGR picture as JPEG with its resolution in dots per inch.
HRESULT EncodeJpeg(const Bitmap& in, std::vector<BYTE>* out);

// Whether width x height pixels pass the limit.
bool WithinLimit(ULONGLONG width, ULONGLONG height);

}  // namespace qb::imaging
