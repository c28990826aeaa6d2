// Pictures made for tests (qb/imaging.h): written with libjpeg-turbo, libpng
// and giflib, so that the decoders meet files those libraries wrote; bitmaps
// are laid out here byte by byte.
#include "desktop/imaging_codecs.h"

#include <qb/imaging.h>

#include <cstdio>

#include <gif_lib.h>
#include <png.h>

#include <csetjmp>
#include <memory>

namespace qb::imaging {

namespace {

// Builds pictures in memory as PNG, GIF, BMP or JPEG bytes, with pixel values that follow a fixed
// formula of position, so equal arguments give equal pixels. MakeTestPicture picks the maker by
// kind; each maker fills its pixels through Channel and collects the file in a byte vector. PNG
// and GIF output reaches that vector through write callbacks, a bitmap is written at fixed
// offsets, and JPEG goes through EncodeJpeg. A zero dimension or a failed encode gives an empty
// vector, not a partial file.
BYTE Channel(UINT x, UINT y, UINT salt) { return static_cast<BYTE>((x * 7 + y * 13 + salt) & 0xFF); }

void PngWrite(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<BYTE>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// The vector needs no flushing, but the callback must exist: given a null one, libpng falls back
// to a flush that takes the io pointer for a FILE.
void PngFlush(png_structp) {}
// libpng requires that an error callback does not return, so this jumps to the setjmp in MakePng,
// which frees the structs.
[[noreturn]] void PngFail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }

// Lives on the heap because the output grows after setjmp, and a local changed there would be
// indeterminate after the jump. The rows point into pixels, so pixels must keep its size once they
// are set.
struct PngState {
    std::vector<BYTE> out;
    std::vector<BYTE> pixels;
    std::vector<png_bytep> rows;
};

std::vector<BYTE> MakePng(UINT width, UINT height, bool alpha) {
    auto s = std::make_unique<PngState>();
    const UINT channels = alpha ? 4 : 3;
    s->pixels.resize(static_cast<size_t>(width) * height * channels);
    for (UINT y = 0; y < height; ++y)
        for (UINT x = 0; x < width; ++x) {
            BYTE* p = &s->pixels[(static_cast<size_t>(y) * width + x) * channels];
            // At x 1, y 2 the three bytes are 33, 117 and 217. PNG takes them as red, green, blue;
            // MakeBmp stores the same sequence as blue, green, red.
            p[0] = Channel(x, y, 0);
            p[1] = Channel(y, x, 90);
            p[2] = Channel(x + y, y, 170);
            if (alpha) p[3] = static_cast<BYTE>(x % 2 ? 255 : 128);
        }
    for (UINT y = 0; y < height; ++y) s->rows.push_back(&s->pixels[static_cast<size_t>(y) * width * channels]);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, nullptr);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    // Must be armed before the write calls below, since any of them may end in PngFail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &s->out, PngWrite, PngFlush);
    png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, s->rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::move(s->out);
}

int GifWrite(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<BYTE>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    // giflib compares this with the length it asked for; a smaller number counts as a failed
    // write.
    return length;
}

std::vector<BYTE> MakeGif(UINT width, UINT height, UINT frames) {
    std::vector<BYTE> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, GifWrite, &error);
    if (!gif) return {};
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    bool ok = map != nullptr;
    if (ok) {
        // The casts wrap at 256: entry 100 is red 100, green 155, blue 44 (300 - 256).
        for (int i = 0; i < 256; ++i)
            map->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                          static_cast<GifByteType>(i * 3)};
        // Selects GIF89, and has to come before the screen descriptor, which writes the version.
        EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map) == GIF_OK;
    }
    std::vector<GifPixelType> line(width);
    for (UINT f = 0; ok && f < frames; ++f) {
        ok = EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr) == GIF_OK;
        for (UINT y = 0; ok && y < height; ++y) {
            // Each frame shifts the palette indexes by 31; as 31 is odd, the shifts repeat only
            // after 256 frames.
            for (UINT x = 0; x < width; ++x) line[x] = Channel(x, y, f * 31);
            ok = EGifPutLine(gif, line.data(), static_cast<int>(width)) == GIF_OK;
        }
    }
    if (map) GifFreeMapObject(map);
    // Runs after a failure too, because it frees the handle. It also writes the trailer through
    // GifWrite, so out is complete only after it.
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    return ok ? out : std::vector<BYTE>();
}

void PutU16(std::vector<BYTE>& out, size_t at, UINT v) {
    out[at] = static_cast<BYTE>(v);
    out[at + 1] = static_cast<BYTE>(v >> 8);
}
// Low byte first, as bitmaps need on any host: 3780 (0x0EC4) becomes C4 0E 00 00.
void PutU32(std::vector<BYTE>& out, size_t at, DWORD v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// An uncompressed bitmap: 24 bits, bottom-up, behind the 40-byte header; or
// with alpha, 32 bits by colour masks (alpha included), top-down, behind the
// 56-byte header.
std::vector<BYTE> MakeBmp(UINT width, UINT height, bool alpha) {
    const DWORD header = alpha ? 56 : 40;
    const UINT bytes = alpha ? 4 : 3;
    // Rows are padded to a multiple of 4 bytes: at 24 bits, width 3 takes 9 bytes and gets 12.
    const size_t stride = (static_cast<size_t>(width) * bytes + 3) / 4 * 4;
    const size_t offset = 14 + header;
    std::vector<BYTE> out(offset + stride * height);
    out[0] = 'B';
    out[1] = 'M';
    PutU32(out, 2, static_cast<DWORD>(out.size()));
    PutU32(out, 10, static_cast<DWORD>(offset));
    PutU32(out, 14, header);
    PutU32(out, 18, width);
    // A negative height marks top-down rows: 2 is stored as 0xFFFFFFFE. It must agree with the row
    // order chosen in the pixel loop.
    PutU32(out, 22, alpha ? static_cast<DWORD>(-static_cast<LONG>(height)) : height);
    PutU16(out, 26, 1);
    PutU16(out, 28, bytes * 8);
    PutU32(out, 30, alpha ? 3 : 0);  // BI_BITFIELDS, BI_RGB
    PutU32(out, 38, 3780);           // 96 dots per inch, in pixels per metre
    PutU32(out, 42, 3780);
    if (alpha) {
        // The masks fit the byte order written below: byte 0 is blue, byte 3 alpha.
        PutU32(out, 54, 0x00FF0000);
        PutU32(out, 58, 0x0000FF00);
        PutU32(out, 62, 0x000000FF);
        PutU32(out, 66, 0xFF000000);
    }
    for (UINT y = 0; y < height; ++y) {
        // Bottom-up rows store the picture's last row first.
        BYTE* row = &out[offset + stride * (alpha ? y : height - 1 - y)];
        for (UINT x = 0; x < width; ++x) {
            BYTE* p = row + static_cast<size_t>(x) * bytes;
            p[0] = Channel(x, y, 0);
            p[1] = Channel(y, x, 90);
            p[2] = Channel(x + y, y, 170);
            if (alpha) p[3] = static_cast<BYTE>(x % 2 ? 255 : 128);
        }
    }
    return out;
}

}  // namespace

// Any kind not tested for here becomes a JPEG. Frames matter only to GIF, where 0 counts as 1;
// alpha matters only to PNG and BMP.
std::vector<BYTE> MakeTestPicture(PictureKind kind, UINT width, UINT height, UINT frames, bool alpha) {
    if (width == 0 || height == 0) return {};
    if (kind == PictureKind::Png) return MakePng(width, height, alpha);
    if (kind == PictureKind::Gif) return MakeGif(width, height, frames ? frames : 1);
    if (kind == PictureKind::Bmp) return MakeBmp(width, height, alpha);
    Bitmap b{width, height, Format::Bgr24, 96.0, 96.0, {}};
    b.pixels.resize(static_cast<size_t>(b.Stride()) * height);
    for (UINT y = 0; y < height; ++y)
        for (UINT x = 0; x < width; ++x) {
            BYTE* p = &b.pixels[static_cast<size_t>(y) * b.Stride() + 3 * x];
            p[0] = Channel(x, y, 0);
            p[1] = Channel(y, x, 90);
            p[2] = Channel(x + y, y, 170);
        }
    std::vector<BYTE> out;
    return SUCCEEDED(EncodeJpeg(b, &out)) ? out : std::vector<BYTE>();
}

}  // namespace qb::imaging
