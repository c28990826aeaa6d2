/*
 * Recognizes, decodes, converts, scales and encodes pictures held in memory, using libjpeg, libpng
 * and giflib and an own reader for Windows bitmaps. Sniff picks the container from the first
 * bytes; ReadHeader and DecodeFrame then take that container and hand the data to its decoder,
 * which fills a Bitmap of 8-bit gray, BGR or BGRA rows running from the top down. Convert, Scale
 * and EncodeJpeg work on such Bitmaps alone. The decoders and Scale share one atomic pixel limit,
 * tested through WithinLimit before pixel memory is reserved. Library errors in JPEG and PNG come
 * back by longjmp and become WINCODEC codes or E_FAIL.
 */
#include "desktop/imaging_codecs.h"

#include <qb/imaging.h>

#include <cstdio>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
const GUID GUID_ContainerFormatJpeg = {0x19E4A5AA, 0x5662, 0x4FC5, {0xA0, 0xC0, 0x17, 0x58, 0x02, 0x8E, 0x10, 0x57}};
const GUID GUID_ContainerFormatPng = {0x1B7CFAF4, 0x713F, 0x473C, {0xBB, 0xCD, 0x61, 0x37, 0x42, 0x5F, 0xAE, 0xAF}};
const GUID GUID_ContainerFormatGif = {0x1F8A5601, 0x7D4D, 0x4CBD, {0x9C, 0x82, 0x1B, 0xC8, 0xD4, 0xEE, 0xB9, 0xA5}};
const GUID GUID_ContainerFormatBmp = {0x0AF1D87E, 0xFCFE, 0x4188, {0xBD, 0xEB, 0xA7, 0x90, 0x64, 0x71, 0xCB, 0xE3}};
const GUID GUID_WICPixelFormat8bppGray = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x08}};
const GUID GUID_WICPixelFormat24bppBGR = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0C}};
const GUID GUID_WICPixelFormat32bppBGRA = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0F}};
}

namespace qb::imaging {

namespace {

// Counted in pixels, not bytes: a BGRA picture at this limit takes 200 million bytes.
// SetPixelLimit(0) returns to this value.
constexpr ULONGLONG kDefaultPixelLimit = 50000000;
std::atomic<ULONGLONG> gPixelLimit{kDefaultPixelLimit};
// GIF frames counted at most: the rest of a longer animation is not looked at.
constexpr UINT kMaxGifFrames = 4096;
constexpr double kMetersPerInch = 0.0254;
constexpr int kJpegQuality = 90;

// ---- JPEG -----------------------------------------------------------------------------------
// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the setjmp of the call that started the work.
// Everything libjpeg touches lives on the heap, so nothing the jump skips
// needs a destructor and no local changes between the setjmp and the jump.
struct JpegErrors {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and the handlers cast it to
    // the whole JpegErrors.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated = false;
};

void JpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }

// Warnings are not printed; a picture that ends early is a failure rather
// than a picture filled with gray.
void JpegEmit(j_common_ptr c, int level) {
    // Negative levels are warnings, positive ones trace messages. When the data runs out libjpeg
    // only warns and carries on, so the flag is how DecodeJpeg learns of it.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->truncated = true;
}

void JpegHook(jpeg_error_mgr* mgr) {
    // Fills in all the handlers, so it has to run before the two replacements below or it would
    // overwrite them.
    jpeg_std_error(mgr);
    mgr->error_exit = JpegErrorExit;
    mgr->emit_message = JpegEmit;
}

// Turns a JFIF density into dots per inch. Unit 1 already is that; unit 2 is dots per centimetre,
// so 118 gives 299.72. Any other unit states only the pixels' aspect ratio, and that, like a
// density of 0, falls back to 96.
double Density(int unit, UINT16 value) {
    if (value == 0) return 96.0;
    if (unit == 1) return value;
    if (unit == 2) return value * 2.54;
    return 96.0;
}

struct JpegDecode {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    std::vector<BYTE> row;
};

HRESULT DecodeJpeg(const std::vector<BYTE>& data, bool headerOnly, Bitmap* out) {
    // make_unique value-initializes the struct, so cinfo starts zeroed and jpeg_destroy_decompress
    // can be called on it even if creating the decompressor is what failed.
    auto s = std::make_unique<JpegDecode>();
    s->cinfo.err = &s->errors.mgr;
    // The handlers and the jump target are set before the first libjpeg call, since
    // jpeg_create_decompress can already raise an error.
    JpegHook(&s->errors.mgr);
    if (setjmp(s->errors.jump)) {
        jpeg_destroy_decompress(&s->cinfo);
        return WINCODEC_ERR_BADIMAGE;
    }
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&s->cinfo, TRUE);
    jpeg_decompress_struct& c = s->cinfo;
    // The header is all that has been read so far; testing here keeps a few bytes that announce a
    // huge picture from reserving its memory.
    if (!WithinLimit(c.image_width, c.image_height)) {
        jpeg_destroy_decompress(&c);
        return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    }
    out->width = c.image_width;
    out->height = c.image_height;
    out->dpiX = c.saw_JFIF_marker ? Density(c.density_unit, c.X_density) : 96.0;
    out->dpiY = c.saw_JFIF_marker ? Density(c.density_unit, c.Y_density) : 96.0;
    if (headerOnly) {
        jpeg_destroy_decompress(&c);
        return S_OK;
    }
    // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are taken as four-channel
    // CMYK and reduced to BGR by hand below.
    const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (c.num_components == 1) {
        c.out_color_space = JCS_GRAYSCALE;
        out->format = Format::Gray8;
    } else {
        c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
        out->format = Format::Bgr24;
    }
    jpeg_start_decompress(&c);
    // The buffers are sized from out, while libjpeg writes by its own output dimensions; a
    // mismatch would let a scanline run past its row.
    if (c.output_width != out->width || c.output_height != out->height ||
        c.output_components != (cmyk ? 4 : static_cast<int>(BytesPerPixel(out->format)))) {
        jpeg_destroy_decompress(&c);
        return WINCODEC_ERR_BADIMAGE;
    }
    out->pixels.resize(static_cast<size_t>(out->Stride()) * out->height);
    s->row.resize(static_cast<size_t>(c.output_width) * c.output_components);
    while (c.output_scanline < c.output_height) {
        // Computed before the read, because jpeg_read_scanlines advances output_scanline.
        BYTE* target = out->pixels.data() + static_cast<size_t>(c.output_scanline) * out->Stride();
        // Gray and BGR scanlines land directly in the picture. CMYK needs four bytes where the
        // picture has three, so it goes through the spare row.
        JSAMPROW row = cmyk ? s->row.data() : target;
        if (jpeg_read_scanlines(&c, &row, 1) != 1) break;
        if (cmyk) {
            // Inverted CMYK, as pictures with the Adobe marker store it.
            for (UINT x = 0; x < c.output_width; ++x) {
                const BYTE* p = &s->row[4 * x];
                // Inverted means 255 is no ink, so each colour is simply scaled by black. Stored
                // values 200, 100, 50 with black 128 give red 100, green 50 and blue 25.
                const int k = p[3];
                target[3 * x] = static_cast<BYTE>(p[2] * k / 255);
                target[3 * x + 1] = static_cast<BYTE>(p[1] * k / 255);
                target[3 * x + 2] = static_cast<BYTE>(p[0] * k / 255);
            }
        }
    }
    const bool whole = c.output_scanline == c.output_height && !s->errors.truncated;
    // Finishing before all scanlines are read is an error in libjpeg, so a partial picture goes
    // straight to destroy. Finishing may read on to the end marker and meet the end of the data,
    // which is why truncated is tested again afterwards.
    if (whole) jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    if (!whole || s->errors.truncated) {
        out->pixels.clear();
        return WINCODEC_ERR_BADIMAGE;
    }
    return S_OK;
}

struct JpegEncode {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    // Allocated by libjpeg's memory destination with malloc, hence free rather than delete in the
    // destructor.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    ~JpegEncode() { std::free(mem); }
};

UINT16 DensityValue(double dpi) {
    // Written as a negation so that NaN, which fails every comparison, also ends up as 1. The
    // results stay within 1 to 65535, the nonzero values a 16-bit JFIF density can hold; 71.6 is
    // stored as 72.
    if (!(dpi >= 1.0)) return 1;
    if (dpi > 65535.0) return 65535;
    return static_cast<UINT16>(std::lround(dpi));
}

// ---- PNG ------------------------------------------------------------------------------------

struct MemReader {
    const BYTE* data;
    size_t size;
    size_t pos;
};

void PngRead(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    // Compared with the bytes left instead of adding length to pos, which could overflow. pos
    // never exceeds size, so the subtraction cannot wrap. png_error does not return.
    if (length > r->size - r->pos) png_error(png, "the picture ends early");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// libpng requires that its error function does not return; this one jumps to the setjmp in
// DecodePng without printing the message.
[[noreturn]] void PngError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

// Kept on the heap by DecodePng so that a jump leaves the reader and the row pointers intact for
// normal destruction.
struct PngDecode {
    MemReader reader{};
    std::vector<png_bytep> rows;
};

HRESULT DecodePng(const std::vector<BYTE>& data, bool headerOnly, Bitmap* out) {
    auto s = std::make_unique<PngDecode>();
    s->reader = MemReader{data.data(), data.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png) return E_OUTOFMEMORY;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return E_OUTOFMEMORY;
    }
    // Set only after both structures exist, so the error path can destroy both. Neither pointer
    // changes between here and a jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        out->pixels.clear();
        return WINCODEC_ERR_BADIMAGE;
    }
    png_set_read_fn(png, &s->reader, PngRead);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!WithinLimit(width, height)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    }
    out->width = width;
    out->height = height;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // Only a density in pixels per metre converts: 2835 becomes about 72 dpi. Without one, the
    // values already in out remain.
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER && resX && resY) {
        out->dpiX = resX * kMetersPerInch;
        out->dpiY = resY * kMetersPerInch;
    }
    if (headerOnly) {
        png_destroy_read_struct(&png, &info, nullptr);
        return S_OK;
    }
    const int colorType = png_get_color_type(png, info);
    // A tRNS chunk gives transparency to palette, gray or RGB pictures that have no alpha channel
    // of their own; either source makes the result BGRA.
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool alpha = transparency || (colorType & PNG_COLOR_MASK_ALPHA);
    const bool gray = colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    // These requests reduce every PNG kind to one of three layouts with 8 bits per channel. A
    // palette picture with a tRNS chunk, for example, is expanded to RGB, gains an alpha channel
    // and is reordered to BGRA.
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (gray && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (transparency) png_set_tRNS_to_alpha(png);
    // There is no format for gray with alpha, so its gray value is spread over three colour
    // channels. Plain gray stays one byte and has no channel order to swap.
    if (gray && alpha) png_set_gray_to_rgb(png);
    if (!gray || alpha) png_set_bgr(png);
    // Makes png_read_image go through all the passes of an interlaced picture. It has to be
    // requested before png_read_update_info.
    png_set_interlace_handling(png);
    // Brings info up to date with the transformations, so that the row size tested below is that
    // of the output and not of the file.
    png_read_update_info(png, info);
    out->format = alpha ? Format::Bgra32 : gray ? Format::Gray8 : Format::Bgr24;
    // The row pointers are spaced by Stride(), so a longer libpng row would write into the next
    // one or past the end. png_error lands in the setjmp above.
    if (png_get_rowbytes(png, info) != out->Stride()) png_error(png, "unexpected row layout");
    out->pixels.resize(static_cast<size_t>(out->Stride()) * height);
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = out->pixels.data() + static_cast<size_t>(y) * out->Stride();
    png_read_image(png, s->rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return S_OK;
}

// ---- GIF ------------------------------------------------------------------------------------

int GifRead(GifFileType* gif, GifByteType* buffer, int length) {
    auto* r = static_cast<MemReader*>(gif->UserData);
    if (length <= 0) return 0;
    // Near the end giflib gets fewer bytes than it asked for, or none, and turns that into a
    // failed call by itself.
    const size_t n = std::min(static_cast<size_t>(length), r->size - r->pos);
    std::memcpy(buffer, r->data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Closes the giflib handle whichever of WalkGif's many returns is taken. It cannot be copied, as
// two holders would close the same handle twice.
class GifHolder {
public:
    explicit GifHolder(GifFileType* gif) : gif_(gif) {}
    ~GifHolder() {
        int error = 0;
        if (gif_) DGifCloseFile(gif_, &error);
    }
    GifHolder(const GifHolder&) = delete;
    GifHolder& operator=(const GifHolder&) = delete;
    GifFileType* operator->() const { return gif_; }
    GifFileType* Get() const { return gif_; }

private:
    GifFileType* gif_;
};

// Reads the current image's lines into a BGRA picture.
HRESULT ReadGifImage(GifFileType* gif, int transparent, Bitmap* out) {
    const GifImageDesc& d = gif->Image;
    // An image's own colour map takes precedence over the one for the whole file; with neither
    // there is nothing to look colours up in.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return WINCODEC_ERR_BADIMAGE;
    out->width = static_cast<UINT>(d.Width);
    out->height = static_cast<UINT>(d.Height);
    out->format = Format::Bgra32;
    out->pixels.assign(static_cast<size_t>(out->Stride()) * out->height, 0);
    std::vector<GifPixelType> line(out->width);
    // Interlaced images come in four passes of rows.
    std::vector<UINT> order;
    order.reserve(out->height);
    if (d.Interlace) {
        // For a height of 10 the stored lines belong to rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. Each
        // row appears once, so every line read has its place.
        const UINT starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (UINT y = starts[pass]; y < out->height; y += steps[pass]) order.push_back(y);
    } else {
        for (UINT y = 0; y < out->height; ++y) order.push_back(y);
    }
    for (UINT y : order) {
        if (DGifGetLine(gif, line.data(), static_cast<int>(line.size())) != GIF_OK) {
            out->pixels.clear();
            return WINCODEC_ERR_BADIMAGE;
        }
        BYTE* row = out->pixels.data() + static_cast<size_t>(y) * out->Stride();
        for (UINT x = 0; x < out->width; ++x) {
            const int index = line[x];
            BYTE* p = row + 4 * x;
            // NO_TRANSPARENT_COLOR is negative and the line holds unsigned bytes, so without a
            // transparent colour this never matches.
            if (index == transparent) continue;  // stays 0, 0, 0, 0
            // An index past the colour map is drawn black rather than read
            // past the map.
            if (index < map->ColorCount) {
                p[0] = map->Colors[index].Blue;
                p[1] = map->Colors[index].Green;
                p[2] = map->Colors[index].Red;
            }
            p[3] = 255;
        }
    }
    return S_OK;
}

// Walks the GIF: counts its images (into *frames) or decodes image `want`.
HRESULT WalkGif(const std::vector<BYTE>& data, UINT want, UINT* frames, Bitmap* out) {
    // Declared before the holder and so destroyed after it; giflib keeps a pointer to the reader
    // until the file is closed.
    MemReader reader{data.data(), data.size(), 0};
    int error = 0;
    GifHolder gif(DGifOpen(&reader, GifRead, &error));
    if (!gif.Get()) return WINCODEC_ERR_BADHEADER;
    // Negative screen sizes become 0, which WithinLimit refuses just as it refuses a size of 0.
    if (!WithinLimit(static_cast<ULONGLONG>(std::max(gif->SWidth, 0)), static_cast<ULONGLONG>(std::max(gif->SHeight, 0))))
        return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    UINT count = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.Get(), &type) != GIF_OK) return count ? S_OK : WINCODEC_ERR_BADIMAGE;
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.Get(), &code, &block) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
            // The first byte of a block is its length and the content follows it; a graphics
            // control needs four bytes of content.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be consumed, or the next record type would be read
            // from the middle of the extension.
            while (block)
                if (DGifGetExtensionNext(gif.Get(), &block) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return WINCODEC_ERR_BADIMAGE;
        if (DGifGetImageDesc(gif.Get()) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
        const GifImageDesc& d = gif->Image;
        if (d.Width <= 0 || d.Height <= 0) return WINCODEC_ERR_BADIMAGE;
        if (!WithinLimit(static_cast<ULONGLONG>(d.Width), static_cast<ULONGLONG>(d.Height)))
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        // count is the number of images already passed, so want is zero-based. The image
        // descriptor was just read, which is where ReadGifImage expects the file to stand.
        if (out && count == want) return ReadGifImage(gif.Get(), transparent, out);
        // Another image: its compressed data is skipped, not decoded.
        int codeSize = 0;
        GifByteType* code = nullptr;
        if (DGifGetCode(gif.Get(), &codeSize, &code) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
        while (code)
            if (DGifGetCodeNext(gif.Get(), &code) != GIF_OK) return WINCODEC_ERR_BADIMAGE;
        // A graphics control applies only to the image that follows it, so its transparent colour
        // must not carry over to the next one.
        transparent = NO_TRANSPARENT_COLOR;
        // Stopping here means at most 4096 frames are reported, and frames 0 to 4095 are the ones
        // that can be decoded.
        if (++count == kMaxGifFrames) break;
    }
    // The walk ended without meeting the image asked for.
    if (out) return WINCODEC_ERR_FRAMEMISSING;
    if (count == 0) return WINCODEC_ERR_BADIMAGE;
    *frames = count;
    return S_OK;
}


// ---- BMP ------------------------------------------------------------------------------------
// Uncompressed Windows bitmaps, read here (no library of ours reads them):
// the core header (12 bytes) and the information headers of 40 bytes and
// more; 1, 4 and 8 bits through a colour table, 16, 24 and 32 bits direct
// (BI_RGB), and 16 or 32 bits by colour masks (BI_BITFIELDS,
// BI_ALPHABITFIELDS). Run-length and embedded JPEG or PNG are not served.
// Every offset, size and count the file announces is checked against its
// bytes before anything is read; the file is outside data.

constexpr DWORD kBmpRgb = 0;
constexpr DWORD kBmpBitfields = 3;
constexpr DWORD kBmpAlphaBitfields = 6;
constexpr size_t kBmpFileHeader = 14;
constexpr DWORD kBmpCoreHeader = 12;
constexpr DWORD kBmpInfoHeader = 40;

// Little-endian, whatever the machine. The top byte is widened to an unsigned type first, as
// shifting it as an int could reach the sign bit.
DWORD BmpU32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
WORD BmpU16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

// One colour channel given by a mask: where it starts and how many bits it
// has (a mask with a gap counts from its lowest to its highest bit).
struct BmpChannel {
    DWORD mask = 0;
    UINT shift = 0;
    DWORD max = 0;  // the largest value the channel holds
    explicit BmpChannel(DWORD m = 0) : mask(m) {
        // A zero mask has no lowest set bit, so the loop below would never end. shift and max stay
        // 0, and Of then returns 0.
        if (!m) return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        // The mask 0x7C00 arrives here with shift 10 and max 31.
        max = m;
    }
    BYTE Of(DWORD pixel) const {
        if (!max) return 0;
        // Scales the channel to 0..255 with rounding: 16 out of 31 gives (4080 + 15) / 31 = 132.
        // The product needs 64 bits because a mask may span all 32.
        return static_cast<BYTE>((static_cast<ULONGLONG>((pixel & mask) >> shift) * 255 + max / 2) / max);
    }
};

struct BmpLayout {
    UINT width = 0, height = 0;
    bool topDown = false;
    UINT bits = 0;
    BmpChannel red, green, blue, alpha;
    size_t palette = 0;  // where the colour table starts
    UINT colours = 0;    // its entries
    UINT entrySize = 4;  // bytes per entry (3 after a core header)
    size_t pixels = 0;   // where the rows start
    size_t stride = 0;   // bytes per row, padded to 4
    double dpiX = 96.0, dpiY = 96.0;
};

HRESULT ReadBmpLayout(const std::vector<BYTE>& data, BmpLayout* l) {
    const size_t size = data.size();
    const BYTE* d = data.data();
    // The four extra bytes hold the header's own size, which is read next.
    if (size < kBmpFileHeader + 4) return WINCODEC_ERR_BADHEADER;
    const DWORD headerSize = BmpU32(d + kBmpFileHeader);
    // Either exactly 12 bytes or at least 40, and inside the file, so the fixed fields read below
    // are present. The subtraction cannot wrap after the test above.
    if ((headerSize != kBmpCoreHeader && headerSize < kBmpInfoHeader) || headerSize > size - kBmpFileHeader)
        return WINCODEC_ERR_BADHEADER;
    const BYTE* h = d + kBmpFileHeader;
    LONGLONG width = 0, height = 0;
    WORD planes = 0;
    DWORD compression = kBmpRgb, used = 0;
    if (headerSize == kBmpCoreHeader) {
        // The core header has unsigned 16-bit dimensions, so its rows always run bottom-up, and no
        // compression or density fields, so the defaults stand.
        width = BmpU16(h + 4);
        height = BmpU16(h + 6);
        planes = BmpU16(h + 8);
        l->bits = BmpU16(h + 10);
        l->entrySize = 3;
    } else {
        width = static_cast<LONG>(BmpU32(h + 4));
        height = static_cast<LONG>(BmpU32(h + 8));
        planes = BmpU16(h + 12);
        l->bits = BmpU16(h + 14);
        compression = BmpU32(h + 16);
        const LONG ppmX = static_cast<LONG>(BmpU32(h + 24)), ppmY = static_cast<LONG>(BmpU32(h + 28));
        if (ppmX > 0 && ppmY > 0) {
            l->dpiX = ppmX * kMetersPerInch;
            l->dpiY = ppmY * kMetersPerInch;
        }
        used = BmpU32(h + 32);
    }
    if (planes != 1 || width <= 0 || height == 0) return WINCODEC_ERR_BADHEADER;
    l->topDown = height < 0;
    // The height is held in 64 bits, so even the lowest 32-bit value can be negated.
    if (height < 0) height = -height;
    l->width = static_cast<UINT>(width);
    l->height = static_cast<UINT>(height);
    if (!WithinLimit(l->width, l->height)) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;

    size_t tableAt = kBmpFileHeader + headerSize;
    const bool masked = compression == kBmpBitfields || compression == kBmpAlphaBitfields;
    if (masked) {
        if (l->bits != 16 && l->bits != 32) return WINCODEC_ERR_BADHEADER;
        // The masks end the information header from 52 bytes on; after the
        // 40-byte header they follow it.
        const size_t count = compression == kBmpAlphaBitfields ? 4 : 3;
        // With three masks, a header of 52 bytes or more holds them at offset 54. After a 40-byte
        // header they also start at 54, but outside it, so the colour table position moves on by
        // 12 to 66.
        const size_t at = headerSize >= kBmpInfoHeader + 4 * count ? kBmpFileHeader + kBmpInfoHeader : tableAt;
        if (at + 4 * count > size) return WINCODEC_ERR_BADHEADER;
        l->red = BmpChannel(BmpU32(d + at));
        l->green = BmpChannel(BmpU32(d + at + 4));
        l->blue = BmpChannel(BmpU32(d + at + 8));
        if (count == 4) l->alpha = BmpChannel(BmpU32(d + at + 12));
        if (at == tableAt) tableAt += 4 * count;
    } else if (compression != kBmpRgb) {
        return WINCODEC_ERR_COMPONENTNOTFOUND;
    } else if (l->bits == 16) {
        // Without masks, 16-bit pixels are five bits per channel with the top bit unused. For 32
        // bits without compression the masks stay zero, which tells DecodeBmp to copy the bytes
        // directly.
        l->red = BmpChannel(0x7C00);
        l->green = BmpChannel(0x03E0);
        l->blue = BmpChannel(0x001F);
    } else if (l->bits != 1 && l->bits != 4 && l->bits != 8 && l->bits != 24 && l->bits != 32) {
        return WINCODEC_ERR_BADHEADER;
    }
    // A header of 56 bytes and more may give an alpha mask beside BI_BITFIELDS.
    if (compression == kBmpBitfields && headerSize >= kBmpInfoHeader + 16)
        l->alpha = BmpChannel(BmpU32(d + kBmpFileHeader + kBmpInfoHeader + 12));

    l->pixels = BmpU32(d + 10);
    // Rounds each row up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, so 15 bytes are
    // stored as 16.
    l->stride = ((static_cast<size_t>(l->width) * l->bits + 31) / 32) * 4;
    // The rows must start behind the headers and masks and fit in the file with their padding.
    // Dividing the bytes that remain avoids a product that could overflow; stride is at least 4
    // here.
    if (l->pixels < tableAt || l->pixels > size || (size - l->pixels) / l->stride < l->height)
        return WINCODEC_ERR_BADIMAGE;
    if (l->bits <= 8) {
        // The colour table lies between the headers and the rows; a table
        // the rows cut short keeps the entries before them.
        const UINT most = 1u << l->bits;
        // A count of 0 stands for the full table of 2, 16 or 256 entries; more than that cannot be
        // indexed.
        if (used > most) return WINCODEC_ERR_BADHEADER;
        l->palette = tableAt;
        // With 8 bits, a count of 0 and 400 bytes before the rows, four-byte entries leave 100
        // colours.
        l->colours = static_cast<UINT>(std::min<size_t>(used ? used : most, (l->pixels - tableAt) / l->entrySize));
        if (l->colours == 0) return WINCODEC_ERR_BADHEADER;
    }
    return S_OK;
}

HRESULT DecodeBmp(const std::vector<BYTE>& data, bool headerOnly, Bitmap* out) {
    BmpLayout l;
    if (HRESULT hr = ReadBmpLayout(data, &l); FAILED(hr)) return hr;
    out->width = l.width;
    out->height = l.height;
    out->dpiX = l.dpiX;
    out->dpiY = l.dpiY;
    // Alpha is kept only where the file gives a mask for it; the fourth byte of plain 32-bit
    // pixels is ignored.
    out->format = l.alpha.mask ? Format::Bgra32 : Format::Bgr24;
    if (headerOnly) return S_OK;
    const UINT bpp = BytesPerPixel(out->format);
    out->pixels.resize(static_cast<size_t>(out->Stride()) * out->height);
    const BYTE* d = data.data();
    for (UINT y = 0; y < l.height; ++y) {
        // Files normally store the bottom row first, so output row 0 comes from the last stored
        // row unless the height was negative.
        const BYTE* row = d + l.pixels + static_cast<size_t>(l.topDown ? y : l.height - 1 - y) * l.stride;
        BYTE* target = out->pixels.data() + static_cast<size_t>(y) * out->Stride();
        for (UINT x = 0; x < l.width; ++x) {
            BYTE* q = target + static_cast<size_t>(x) * bpp;
            if (l.bits <= 8) {
                const UINT perByte = 8 / l.bits;
                const BYTE b = row[x / perByte];
                // The leftmost pixel sits in the highest bits. At 4 bits, pixel 2 shifts byte 1 by
                // 4 and pixel 3 shifts it by 0.
                const UINT index = (b >> (8 - l.bits * (x % perByte + 1))) & ((1u << l.bits) - 1);
                // An index past the table is drawn black rather than read
                // past it.
                if (index < l.colours) std::memcpy(q, d + l.palette + static_cast<size_t>(index) * l.entrySize, 3);
                else q[0] = q[1] = q[2] = 0;
            } else if (l.bits == 24 || (l.bits == 32 && !l.red.mask)) {
                // The file already stores blue, green, red in this order, so three bytes are
                // copied and any fourth is left out.
                std::memcpy(q, row + static_cast<size_t>(x) * (l.bits / 8), 3);
            } else {
                const BYTE* p = row + static_cast<size_t>(x) * (l.bits / 8);
                const DWORD v = l.bits == 16 ? BmpU16(p) : BmpU32(p);
                q[0] = l.blue.Of(v);
                q[1] = l.green.Of(v);
                q[2] = l.red.Of(v);
                if (bpp == 4) q[3] = l.alpha.Of(v);
            }
        }
    }
    return S_OK;
}

}  // namespace

// ---- Public --------------------------------------------------------------------------------

void SetPixelLimit(ULONGLONG pixels) { gPixelLimit = pixels ? pixels : kDefaultPixelLimit; }
ULONGLONG PixelLimit() { return gPixelLimit.load(); }

bool WithinLimit(ULONGLONG width, ULONGLONG height) {
    // Bounding both sides to 32 bits first keeps the product below within 64 bits. An empty
    // picture is refused, so callers that passed this test may divide by its sides.
    if (width == 0 || height == 0 || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) return false;
    // At the default limit 8000 by 6000 passes with 48 million pixels, while 10000 by 5001 does
    // not.
    return width * height <= gPixelLimit.load();
}

const GUID& FormatGuid(Format f) {
    switch (f) {
    case Format::Gray8: return GUID_WICPixelFormat8bppGray;
    case Format::Bgr24: return GUID_WICPixelFormat24bppBGR;
    default: return GUID_WICPixelFormat32bppBGRA;
    }
}

bool FormatOf(const GUID& guid, Format* out) {
    for (Format f : {Format::Gray8, Format::Bgr24, Format::Bgra32})
        if (guid == FormatGuid(f)) {
            *out = f;
            return true;
        }
    // *out is left as it was when the format is not one of the three.
    return false;
}

// Looks at the signature only, testing the size before touching the bytes. A match does not
// promise a readable picture: two letters are enough for Bmp, and the decoder has to check the
// rest.
Container Sniff(const BYTE* data, size_t size) {
    static const BYTE kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Container::Jpeg;
    if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) return Container::Png;
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return Container::Gif;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return Container::Bmp;
    return Container::Unknown;
}

HRESULT ReadHeader(Container container, const std::vector<BYTE>& data, UINT* frames) {
    // Receives the dimensions only to be discarded; the caller learns whether the header is
    // acceptable and how many frames there are. Only the GIF walk changes the count from 1.
    Bitmap header;
    *frames = 1;
    switch (container) {
    case Container::Jpeg: return DecodeJpeg(data, true, &header);
    case Container::Png: return DecodePng(data, true, &header);
    case Container::Gif: return WalkGif(data, 0, frames, nullptr);
    case Container::Bmp: return DecodeBmp(data, true, &header);
    default: return WINCODEC_ERR_COMPONENTNOTFOUND;
    }
}

HRESULT DecodeFrame(Container container, const std::vector<BYTE>& data, UINT index, Bitmap* out) {
    *out = Bitmap{};
    // Only GIF has more than one frame here. *out has been reset by now, so a refused call leaves
    // an empty Bitmap.
    if (container != Container::Gif && index != 0) return WINCODEC_ERR_FRAMEMISSING;
    switch (container) {
    case Container::Jpeg: return DecodeJpeg(data, false, out);
    case Container::Png: return DecodePng(data, false, out);
    case Container::Gif: return WalkGif(data, index, nullptr, out);
    case Container::Bmp: return DecodeBmp(data, false, out);
    default: return WINCODEC_ERR_COMPONENTNOTFOUND;
    }
}

// Changes the pixel format and keeps size and density. Going to gray or BGR drops the alpha
// channel without blending it against a background.
Bitmap Convert(const Bitmap& in, Format to) {
    if (in.format == to) return in;
    Bitmap out{in.width, in.height, to, in.dpiX, in.dpiY, {}};
    const size_t count = static_cast<size_t>(in.width) * in.height;
    out.pixels.resize(count * BytesPerPixel(to));
    const UINT from = BytesPerPixel(in.format), dst = BytesPerPixel(to);
    for (size_t i = 0; i < count; ++i) {
        const BYTE* p = &in.pixels[i * from];
        BYTE* q = &out.pixels[i * dst];
        // A gray source uses its one value for all three channels; otherwise green and red are
        // replaced from the next two bytes.
        BYTE b = p[0], g = p[0], r = p[0];
        if (in.format != Format::Gray8) g = p[1], r = p[2];
        if (to == Format::Gray8) {
            // The weights add up to 256, so white stays 255 after the shift. Pure red gives 77 *
            // 255 / 256, cut down to 76.
            q[0] = static_cast<BYTE>((29 * b + 150 * g + 77 * r) >> 8);
            continue;
        }
        q[0] = b;
        q[1] = g;
        q[2] = r;
        if (to == Format::Bgra32) q[3] = in.format == Format::Bgra32 ? p[3] : 255;
    }
    return out;
}

// in and out must be different objects: *out is replaced before the pixels of in are read.
HRESULT Scale(const Bitmap& in, UINT width, UINT height, bool linear, Bitmap* out) {
    if (width == 0 || height == 0 || in.width == 0 || in.height == 0) return E_INVALIDARG;
    if (!WithinLimit(width, height)) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    *out = Bitmap{width, height, in.format, in.dpiX, in.dpiY, {}};
    const UINT bpp = BytesPerPixel(in.format);
    out->pixels.resize(static_cast<size_t>(out->Stride()) * height);
    const double fx = static_cast<double>(in.width) / width, fy = static_cast<double>(in.height) / height;
    auto at = [&](UINT x, UINT y) { return &in.pixels[static_cast<size_t>(y) * in.Stride() + static_cast<size_t>(x) * bpp]; };
    for (UINT y = 0; y < height; ++y) {
        // Maps pixel centres, not corners: shrinking 4 rows to 2 samples at 0.5 and 2.5. When
        // enlarging, the outermost positions fall outside the picture, as with -0.25 for 2 rows to
        // 4, and are clamped to its edge.
        const double sy = std::clamp((y + 0.5) * fy - 0.5, 0.0, static_cast<double>(in.height - 1));
        for (UINT x = 0; x < width; ++x) {
            const double sx = std::clamp((x + 0.5) * fx - 0.5, 0.0, static_cast<double>(in.width - 1));
            BYTE* q = &out->pixels[static_cast<size_t>(y) * out->Stride() + static_cast<size_t>(x) * bpp];
            if (!linear) {
                // Takes the nearest pixel, with halves rounded up, so 4 columns shrunk to 2 keep
                // columns 1 and 3.
                std::memcpy(q, at(static_cast<UINT>(std::lround(sx)), static_cast<UINT>(std::lround(sy))), bpp);
                continue;
            }
            const UINT x0 = static_cast<UINT>(sx), y0 = static_cast<UINT>(sy);
            // At the last column or row there is no next one; the same pixel is used twice instead
            // of reading past the edge.
            const UINT x1 = std::min(x0 + 1, in.width - 1), y1 = std::min(y0 + 1, in.height - 1);
            const double ax = sx - x0, ay = sy - y0;
            for (UINT c = 0; c < bpp; ++c) {
                // Blends along x in two rows, then between them along y. A row of 10, 30, 50, 70
                // shrunk to two pixels gives 20 and 60. Alpha, if present, is treated like a
                // colour.
                const double top = at(x0, y0)[c] * (1 - ax) + at(x1, y0)[c] * ax;
                const double bottom = at(x0, y1)[c] * (1 - ax) + at(x1, y1)[c] * ax;
                q[c] = static_cast<BYTE>(std::lround(top * (1 - ay) + bottom * ay));
            }
        }
    }
    return S_OK;
}

HRESULT EncodeJpeg(const Bitmap& in, std::vector<BYTE>* out) {
    // JPEG has no alpha channel, so BGRA has to go through Convert first. The buffer size must
    // match exactly, because the rows below are handed over as bare pointers.
    if (in.format == Format::Bgra32 || in.width == 0 || in.height == 0 ||
        in.pixels.size() != static_cast<size_t>(in.Stride()) * in.height || in.width > JPEG_MAX_DIMENSION ||
        in.height > JPEG_MAX_DIMENSION)
        return E_INVALIDARG;
    auto s = std::make_unique<JpegEncode>();
    s->cinfo.err = &s->errors.mgr;
    JpegHook(&s->errors.mgr);
    if (setjmp(s->errors.jump)) {
        jpeg_destroy_compress(&s->cinfo);
        return E_FAIL;
    }
    jpeg_compress_struct& c = s->cinfo;
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &s->mem, &s->size);
    c.image_width = in.width;
    c.image_height = in.height;
    c.input_components = static_cast<int>(BytesPerPixel(in.format));
    c.in_color_space = in.format == Format::Gray8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // Chooses its settings from in_color_space, so that must be set before; it also resets the
    // density fields, so those are set after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, kJpegQuality, TRUE);
    c.write_JFIF_header = TRUE;
    c.density_unit = 1;  // dots per inch
    c.X_density = DensityValue(in.dpiX);
    c.Y_density = DensityValue(in.dpiY);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg's row type is not const, but the compressor only reads from it. next_scanline
        // moves on with every line written.
        JSAMPROW row = const_cast<BYTE*>(in.pixels.data()) + static_cast<size_t>(c.next_scanline) * in.Stride();
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The buffer and its final size are valid only once jpeg_finish_compress has flushed the data.
    // out is not touched before this point, so a failed encoding leaves it unchanged.
    out->assign(s->mem, s->mem + s->size);
    jpeg_destroy_compress(&c);
    return S_OK;
}

}  // namespace qb::imaging
