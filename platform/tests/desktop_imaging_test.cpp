// The imaging component: decoders by signature with their frames, MIME types
// and resolution, the pixel limit checked before decoding, the scaler, and
// the JPEG encoder writing its picture and resolution to a stream.
#include "desktop_mail_test_world.h"

#include <desktop/imaging.h>
#include <qb/faults.h>
#include <qb/imaging.h>
#include <win/memory.h>

#include <cstring>

namespace {

using qb::imaging::MakeTestPicture;
using qb::imaging::PictureKind;
using Bytes = std::vector<BYTE>;

// Holds one imaging factory per test, made through COM. Decode turns bytes into a decoder and
// Encode turns a bitmap source into JPEG bytes, so a test can feed the output of one into the
// other and compare what comes back.
class ImagingTest : public ComWorldTest {
protected:
    void SetUp() override {
        // The base world comes up before the factory is created and goes down after it is
        // released, so the factory does not outlive the world it was made in.
        ComWorldTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                   factory_.OutVoid()),
                  S_OK);
    }
    void TearDown() override {
        factory_.Reset();
        // The limit test leaves the limit at 1200 pixels. Carried over, that would refuse the 300
        // x 200 picture (60000 pixels) of the scaler test.
        qb::imaging::SetPixelLimit(0);
        ComWorldTest::TearDown();
    }

    // Wraps the bytes in a memory stream and lets the factory choose the decoder from the content,
    // with no vendor named. The stream steps are expected to work; the result of the last step is
    // returned unchecked, because several tests want a particular error from it. The const_cast is
    // there because InitializeFromMemory takes a non-const pointer.
    HRESULT Decode(const Bytes& bytes, Com<IWICBitmapDecoder>* decoder) {
        Com<IWICStream> stream;
        EXPECT_EQ(factory_->CreateStream(stream.Out()), S_OK);
        EXPECT_EQ(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())), S_OK);
        return factory_->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder->Out());
    }

    // A JPEG encoder on a new memory stream, with its frame of that size.
    void NewEncoder(UINT width, UINT height, Com<IStream>* stream, Com<IWICBitmapEncoder>* encoder,
                    Com<IWICBitmapFrameEncode>* frame) {
        // The steps depend on each other: the encoder needs its stream before it can make a frame,
        // and the frame is initialized before it takes a size. A failing ASSERT leaves just this
        // helper, not the test, so callers look at `frame` before using it. TRUE makes the stream
        // free its memory block on release.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream->Out()), S_OK);
        ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder->Out()), S_OK);
        ASSERT_EQ((*encoder)->Initialize(stream->get(), WICBitmapEncoderNoCache), S_OK);
        ASSERT_EQ((*encoder)->CreateNewFrame(frame->Out(), nullptr), S_OK);
        ASSERT_EQ((*frame)->Initialize(nullptr), S_OK);
        ASSERT_EQ((*frame)->SetSize(width, height), S_OK);
    }

    // Encodes a source as JPEG at a resolution; the file's bytes.
    Bytes Encode(IWICBitmapSource* source, UINT width, UINT height, double dpi) {
        Com<IStream> stream;
        Com<IWICBitmapEncoder> encoder;
        Com<IWICBitmapFrameEncode> frame;
        NewEncoder(width, height, &stream, &encoder, &frame);
        // An empty frame means NewEncoder stopped early. The empty result then fails the caller's
        // size check instead of a call going through a null pointer.
        if (!frame) return {};
        EXPECT_EQ(frame->SetResolution(dpi, dpi), S_OK);
        GUID format;
        source->GetPixelFormat(&format);
        // The format goes in by address because a WIC encoder may answer with the nearest format
        // it can write. The source may have an alpha channel, which a JPEG does not store.
        EXPECT_EQ(frame->SetPixelFormat(&format), S_OK);
        WICRect rect{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
        EXPECT_EQ(frame->WriteSource(source, &rect), S_OK);
        // The frame is committed before the encoder: an encoder without a committed frame refuses
        // with WINCODEC_ERR_FRAMEMISSING, as a test below shows.
        EXPECT_EQ(frame->Commit(), S_OK);
        EXPECT_EQ(encoder->Commit(), S_OK);
        // The block still belongs to the stream, so its bytes are copied out before `stream` goes
        // out of scope and frees it.
        HGLOBAL block = nullptr;
        EXPECT_EQ(GetHGlobalFromStream(stream.get(), &block), S_OK);
        const BYTE* p = static_cast<const BYTE*>(GlobalLock(block));
        Bytes out(p, p + GlobalSize(block));
        GlobalUnlock(block);
        return out;
    }

    Com<IWICImagingFactory> factory_;
};

// Runs one table over the four containers. The pictures are 37 x 21, and the odd width matters for
// bitmaps: a 24-bit row is 37 * 3 = 111 bytes, padded to 112.
TEST_F(ImagingTest, EachContainerDecodesWithItsFramesFormatAndMimeTypes) {
    struct Case {
        PictureKind kind;
        UINT frames;
        bool alpha;
        const char16_t* mime;
        const GUID* format;
    };
    // The alpha flag moves PNG and BMP from 24bppBGR to 32bppBGRA. The GIF reports 32bppBGRA
    // although its flag is false, and it is the one case with several frames.
    const Case cases[] = {
        {PictureKind::Jpeg, 1, false, u"image/jpeg,image/jpe,image/jpg", &GUID_WICPixelFormat24bppBGR},
        {PictureKind::Png, 1, false, u"image/png", &GUID_WICPixelFormat24bppBGR},
        {PictureKind::Png, 1, true, u"image/png", &GUID_WICPixelFormat32bppBGRA},
        {PictureKind::Gif, 3, false, u"image/gif", &GUID_WICPixelFormat32bppBGRA},
        {PictureKind::Bmp, 1, false, u"image/bmp", &GUID_WICPixelFormat24bppBGR},
        {PictureKind::Bmp, 1, true, u"image/bmp", &GUID_WICPixelFormat32bppBGRA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.mime).size() + c.frames * 10 + c.alpha);
        const Bytes bytes = MakeTestPicture(c.kind, 37, 21, c.frames, c.alpha);
        ASSERT_FALSE(bytes.empty());
        Com<IWICBitmapDecoder> decoder;
        ASSERT_EQ(Decode(bytes, &decoder), S_OK);
        UINT frames = 0;
        ASSERT_EQ(decoder->GetFrameCount(&frames), S_OK);
        EXPECT_EQ(frames, c.frames);
        Com<IWICBitmapDecoderInfo> info;
        ASSERT_EQ(decoder->GetDecoderInfo(info.Out()), S_OK);
        WCHAR mime[256];
        UINT actual = 0;
        ASSERT_EQ(info->GetMimeTypes(256, mime, &actual), S_OK);
        EXPECT_EQ(std::u16string(mime), c.mime);
        // Three characters cannot hold even "image/bmp", so the call has to report the short
        // buffer rather than cut the list.
        EXPECT_EQ(info->GetMimeTypes(3, mime, &actual), WINCODEC_ERR_INSUFFICIENTBUFFER);

        Com<IWICBitmapFrameDecode> frame;
        // The last frame is the one examined: index 2 for the GIF, 0 for the others. Asking for
        // index `c.frames`, the first one past the end, must then give WINCODEC_ERR_FRAMEMISSING.
        ASSERT_EQ(decoder->GetFrame(c.frames - 1, frame.Out()), S_OK);
        UINT w = 0, h = 0;
        GUID format;
        ASSERT_EQ(frame->GetSize(&w, &h), S_OK);
        EXPECT_EQ(w, 37u);
        EXPECT_EQ(h, 21u);
        ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
        EXPECT_EQ(format, *c.format);
        Com<IWICBitmapFrameDecode> none;
        EXPECT_EQ(decoder->GetFrame(c.frames, none.Out()), WINCODEC_ERR_FRAMEMISSING);
    }
}

// Covers three kinds of refusal: a signature no decoder claims, a known picture that ends too
// early, and a whole picture with too many pixels. All four pictures are 40 x 30, so one limit
// fits them all.
TEST_F(ImagingTest, DamagedOrUnknownBytesAndPicturesOverTheLimitAreRefused) {
    const Bytes png = MakeTestPicture(PictureKind::Png, 40, 30);
    const Bytes jpeg = MakeTestPicture(PictureKind::Jpeg, 40, 30);
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 40, 30);
    const Bytes bmp = MakeTestPicture(PictureKind::Bmp, 40, 30);
    Com<IWICBitmapDecoder> decoder;
    EXPECT_EQ(Decode(Bytes{'P', 'K', 3, 4}, &decoder), WINCODEC_ERR_COMPONENTNOTFOUND);

    // Cut in the middle of the pixels: the frame fails, no partial picture.
    for (const Bytes* whole : {&png, &jpeg, &gif, &bmp}) {
        Bytes cut(whole->begin(), whole->begin() + static_cast<long>(whole->size() * 2 / 3));
        Com<IWICBitmapDecoder> d;
        if (FAILED(Decode(cut, &d))) continue;  // a GIF's header walk already sees the cut
        Com<IWICBitmapFrameDecode> frame;
        // A decoder may be created from the part that is left, but asking for the frame must fail.
        // A picture with its lower rows missing would otherwise pass for a good one.
        EXPECT_TRUE(FAILED(d->GetFrame(0, frame.Out())));
    }

    // 40 x 30 is 1200 pixels: the limit refuses it before decoding.
    qb::imaging::SetPixelLimit(1199);
    for (const Bytes* whole : {&png, &jpeg, &gif, &bmp})
        EXPECT_EQ(Decode(*whole, &decoder), WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
    // The limit is inclusive: 1200 pixels pass a limit of 1200 and fail one of 1199. The refusal
    // comes from creating the decoder, before a frame is asked for.
    qb::imaging::SetPixelLimit(1200);
    EXPECT_EQ(Decode(png, &decoder), S_OK);
}

// A bitmap laid out by hand: the 14-byte file header, an information header
// of `header` bytes (12: the core header), then `table` (colour table or
// masks) and the rows.
Bytes Bitmap(DWORD header, LONG width, LONG height, WORD bits, DWORD compression, const Bytes& table,
             const Bytes& rows) {
    // The vector starts zeroed, so each field not set below stays 0, among them the file size at
    // offset 2 and the number of colours used at offset 46. Tests that need another value patch
    // the finished bytes.
    Bytes b(14 + header);
    auto u16 = [&](size_t at, UINT v) { b[at] = static_cast<BYTE>(v), b[at + 1] = static_cast<BYTE>(v >> 8); };
    auto u32 = [&](size_t at, DWORD v) {
        for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    // Offset 10 tells where the rows start: right after the headers and the table. A 40-byte
    // header with the 8-byte palette gives 14 + 40 + 8 = 62.
    u32(10, static_cast<DWORD>(14 + header + table.size()));
    u32(14, header);
    // The core header stores width and height in 16 bits each, so planes and bit count sit at 22
    // and 24 instead of 26 and 28. It has no compression field, and the argument is ignored.
    if (header == 12) {
        u16(18, static_cast<UINT>(width));
        u16(20, static_cast<UINT>(height));
        u16(22, 1);
        u16(24, bits);
    } else {
        u32(18, static_cast<DWORD>(width));
        // A negative height marks rows stored top first. The cast keeps its two's complement bits:
        // -2 is written as 0xFFFFFFFE.
        u32(22, static_cast<DWORD>(height));
        u16(26, 1);
        u16(28, bits);
        u32(30, compression);
    }
    b.insert(b.end(), table.begin(), table.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// The uncompressed bitmaps the platform's component reads, each to its
// pixels (24bppBGR rows, top row first); whatever the file announces beyond
// its bytes is refused rather than read.
TEST_F(ImagingTest, BitmapsDecodeToTheirPixelsAndWhatTheyAnnounceBeyondTheirBytesIsRefused) {
    // Decodes to tightly packed pixels without row padding. When the decoder or the frame fails it
    // returns nothing and leaves the outputs alone, so the caller's zero sizes show up as a
    // mismatch.
    auto pixels = [&](const Bytes& bytes, UINT* w, UINT* h, GUID* format) {
        Com<IWICBitmapDecoder> decoder;
        Bytes out;
        if (Decode(bytes, &decoder) != S_OK) return out;
        Com<IWICBitmapFrameDecode> frame;
        if (decoder->GetFrame(0, frame.Out()) != S_OK) return out;
        frame->GetSize(w, h);
        frame->GetPixelFormat(format);
        const UINT bpp = *format == GUID_WICPixelFormat32bppBGRA ? 4 : 3;
        // The width is widened before multiplying, so the product is computed in size_t and not in
        // 32 bits.
        out.resize(static_cast<size_t>(*w) * *h * bpp);
        EXPECT_EQ(frame->CopyPixels(nullptr, *w * bpp, static_cast<UINT>(out.size()), out.data()), S_OK);
        return out;
    };
    // A table of two colours (blue, white); an index past it is drawn black.
    // Rows are padded to 4 bytes.
    const Bytes palette = {0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    // The height of -2 makes it top-down. Row one has the indices 0, 1, 3 and a padding byte:
    // blue, white, then black because 3 is past the table. Row two has 1, 0, 0: white, blue, blue.
    Bytes eightBit = Bitmap(40, 3, -2, 8, 0, palette, {0, 1, 3, 0, 1, 0, 0, 0});
    // Left at 0 the field would mean the full 256 entries for 8 bits, 1024 bytes the file does not
    // have; the refused cases below include exactly that.
    eightBit[46] = 2;  // two colours used
    struct Case {
        const char* what;
        Bytes bytes;
        UINT width, height;
        const GUID* format;
        Bytes expected;
    };
    // In the core header case table entries take 3 bytes, red then green, and the byte 0x10 holds
    // index 1 then 0, so green comes first. The 5-5-5 pixel is 0x7C1F: red and blue full, green
    // none. The 5-6-5 pixel 0x07E0 is pure green. Without masks the fourth byte of a 32-bit pixel
    // is dropped, and the format is 24bppBGR.
    const Case cases[] = {
        {"8 bits, top-down, an index past the table black", eightBit, 3, 2, &GUID_WICPixelFormat24bppBGR,
         {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0}},
        {"1 bit, bottom-up", Bitmap(40, 9, 2, 1, 0, palette, {0x80, 0x80, 0, 0, 0x7F, 0x7F, 0, 0}), 9, 2,
         &GUID_WICPixelFormat24bppBGR,
         [] {
             // The bitmap is bottom-up, so the row stored second (0x7F 0x7F) is the top one. The
             // highest bit is the leftmost pixel; the ninth pixel comes from the highest bit of
             // the second byte.
             Bytes top, bottom;
             for (int x = 0; x < 9; ++x) {
                 const bool white = x >= 1 && x <= 7;  // row 0x7F: bits 1 to 7
                 // Blue is 0xFF in both palette colours, so channel 0 is set for each pixel and
                 // only green and red tell white from blue.
                 for (int c = 0; c < 3; ++c) top.push_back(white || c == 0 ? 0xFF : 0);
                 const bool white2 = x == 0 || x == 8;  // row 0x80 0x80
                 for (int c = 0; c < 3; ++c) bottom.push_back(white2 || c == 0 ? 0xFF : 0);
             }
             top.insert(top.end(), bottom.begin(), bottom.end());
             return top;
         }()},
        {"4 bits under the core header", Bitmap(12, 2, 1, 4, 0, {0, 0, 0xFF, 0, 0xFF, 0}, {0x10, 0, 0, 0}), 2, 1,
         &GUID_WICPixelFormat24bppBGR, {0, 0xFF, 0, 0, 0, 0xFF}},
        {"16 bits, 5-5-5", Bitmap(40, 1, 1, 16, 0, {}, {0x1F, 0x7C, 0, 0}), 1, 1, &GUID_WICPixelFormat24bppBGR,
         {0xFF, 0, 0xFF}},
        {"16 bits, 5-6-5 masks",
         Bitmap(40, 1, 1, 16, 3, {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}, {0xE0, 0x07, 0, 0}), 1, 1,
         &GUID_WICPixelFormat24bppBGR, {0, 0xFF, 0}},
        {"32 bits without masks", Bitmap(40, 1, 1, 32, 0, {}, {1, 2, 3, 4}), 1, 1, &GUID_WICPixelFormat24bppBGR,
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UINT w = 0, h = 0;
        GUID format{};
        const Bytes got = pixels(c.bytes, &w, &h, &format);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(format, *c.format);
        EXPECT_EQ(got, c.expected);
    }

    // The made pictures come back as they were drawn, bottom-up or top-down.
    for (bool alpha : {false, true}) {
        UINT w = 0, h = 0;
        GUID format{};
        const Bytes got = pixels(MakeTestPicture(PictureKind::Bmp, 5, 3, 1, alpha), &w, &h, &format);
        // The loops below index into `got`, so a wrong size has to stop the test here. The right
        // sizes are 45 bytes without alpha and 60 with it.
        ASSERT_EQ(got.size(), 5u * 3 * (alpha ? 4 : 3));
        const UINT bpp = alpha ? 4 : 3;
        for (UINT y = 0; y < 3; ++y)
            for (UINT x = 0; x < 5; ++x) {
                const BYTE* p = &got[(y * 5 + x) * bpp];
                // The pixel at x = 4, y = 2 has blue 4 * 7 + 2 * 13 = 54 and green 2 * 7 + 4 * 13
                // + 90 = 156. The formula is not symmetric in x and y, so flipped or swapped rows
                // are noticed.
                EXPECT_EQ(p[0], static_cast<BYTE>((x * 7 + y * 13) & 0xFF));
                EXPECT_EQ(p[1], static_cast<BYTE>((y * 7 + x * 13 + 90) & 0xFF));
                if (alpha) {
                    EXPECT_EQ(p[3], x % 2 ? 255 : 128);
                }
            }
    }

    struct Refused {
        const char* what;
        Bytes bytes;
        HRESULT hr;
    };
    const Bytes whole = MakeTestPicture(PictureKind::Bmp, 6, 4);
    // Each copy differs from a good bitmap in one field, so the refusal can be traced to that
    // field.
    Bytes hugeHeader = whole, pastTheEnd = whole, noPlanes = whole, tooManyColours = eightBit;
    hugeHeader[14] = 0xFF;           // a header larger than the file
    pastTheEnd[10] = 0xF0;           // rows that start past the end
    noPlanes[26] = 0;                // no plane
    tooManyColours[46] = 1;          // 257 colours for 8 bits
    tooManyColours[47] = 1;
    // A header that contradicts itself or the file is a bad header, and rows outside the file are
    // a bad image. Run-length data is valid but not read here, so it counts as a missing
    // component. In each case the decoder is not created at all, so no frame can be asked for.
    const Refused refused[] = {
        {"the signature alone", Bytes{'B', 'M', 0, 0}, WINCODEC_ERR_BADHEADER},
        {"a header larger than the file", hugeHeader, WINCODEC_ERR_BADHEADER},
        {"rows cut short", Bytes(whole.begin(), whole.end() - 1), WINCODEC_ERR_BADIMAGE},
        {"rows that start past the end", pastTheEnd, WINCODEC_ERR_BADIMAGE},
        {"no plane", noPlanes, WINCODEC_ERR_BADHEADER},
        {"more colours than the bits hold", tooManyColours, WINCODEC_ERR_BADHEADER},
        {"no room for its colour table", Bitmap(40, 1, 1, 8, 0, {}, {0, 0, 0, 0}), WINCODEC_ERR_BADHEADER},
        {"masks the file does not hold", Bitmap(40, 1, 1, 16, 3, {}, {}), WINCODEC_ERR_BADHEADER},
        {"7 bits", Bitmap(40, 1, 1, 7, 0, {}, {0, 0, 0, 0}), WINCODEC_ERR_BADHEADER},
        {"run-length", Bitmap(40, 1, 1, 8, 1, palette, {0, 0, 0, 0}), WINCODEC_ERR_COMPONENTNOTFOUND},
        {"no width", Bitmap(40, 0, 1, 24, 0, {}, {0, 0, 0, 0}), WINCODEC_ERR_BADHEADER},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        Com<IWICBitmapDecoder> decoder;
        EXPECT_EQ(Decode(r.bytes, &decoder), r.hr);
    }
}

// Takes a picture with alpha through the whole chain: PNG decoder, scaler at half size, JPEG
// encoder, and the decoder again on the result.
TEST_F(ImagingTest, ScalerAndEncoderWriteAJpegOfTheNewSizeAndResolution) {
    const Bytes png = MakeTestPicture(PictureKind::Png, 300, 200, 1, true);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(Decode(png, &decoder), S_OK);
    Com<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, frame.Out()), S_OK);
    Com<IWICBitmapScaler> scaler;
    ASSERT_EQ(factory_->CreateBitmapScaler(scaler.Out()), S_OK);
    // A zero width is refused and leaves the scaler usable: the same object is initialized
    // properly on the next line.
    EXPECT_EQ(scaler->Initialize(frame.get(), 0, 100, WICBitmapInterpolationModeLinear), E_INVALIDARG);
    ASSERT_EQ(scaler->Initialize(frame.get(), 150, 100, WICBitmapInterpolationModeLinear), S_OK);

    const Bytes jpeg = Encode(scaler.get(), 150, 100, 192.0);
    ASSERT_GT(jpeg.size(), 100u);
    Com<IWICBitmapDecoder> back;
    ASSERT_EQ(Decode(jpeg, &back), S_OK);
    Com<IWICBitmapFrameDecode> out;
    ASSERT_EQ(back->GetFrame(0, out.Out()), S_OK);
    UINT w = 0, h = 0;
    double dx = 0, dy = 0;
    out->GetSize(&w, &h);
    out->GetResolution(&dx, &dy);
    EXPECT_EQ(w, 150u);
    EXPECT_EQ(h, 100u);
    // Exact comparison of doubles works because 192 is a whole number, which a JPEG density field
    // holds without rounding.
    EXPECT_EQ(dx, 192.0);
    EXPECT_EQ(dy, 192.0);
}

// The source is 20 x 20 and the frame 30 x 30, so the rectangle fits the frame but reaches outside
// the source. The refused write leaves the frame without pixels, so committing it fails, and the
// encoder then has no finished frame to commit.
TEST_F(ImagingTest, AFrameTakesOnlyARectangleOfItsOwnSizeInsideItsSource) {
    const Bytes jpeg = MakeTestPicture(PictureKind::Jpeg, 20, 20);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(Decode(jpeg, &decoder), S_OK);
    Com<IWICBitmapFrameDecode> source;
    ASSERT_EQ(decoder->GetFrame(0, source.Out()), S_OK);
    Com<IStream> stream;
    Com<IWICBitmapEncoder> encoder;
    Com<IWICBitmapFrameEncode> frame;
    NewEncoder(30, 30, &stream, &encoder, &frame);
    // NewEncoder's own assertions do not end this test, so the frame is checked before it is used.
    ASSERT_TRUE(frame);
    WICRect larger{0, 0, 30, 30};
    EXPECT_EQ(frame->WriteSource(source.get(), &larger), E_INVALIDARG);
    EXPECT_EQ(frame->Commit(), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_FRAMEMISSING);
}

TEST_F(ImagingTest, FilesDecodeByPathAndTheFactoryCanBeMadeToFail) {
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 8, 8, 2);
    // The string is built from iterators, not from a C string, so zero bytes inside the GIF are
    // kept.
    WriteText("C:\\picture.gif", std::string(gif.begin(), gif.end()));
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory_->CreateDecoderFromFilename(u"C:\\picture.gif", nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.Out()),
              S_OK);
    UINT frames = 0;
    decoder->GetFrameCount(&frames);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(factory_->CreateDecoderFromFilename(u"C:\\missing.gif", nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.Out()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // The fault is set after the file checks and ends with this scope. It affects making a new
    // factory; the fixture's own was created earlier.
    qb::ScopedFault fault("WICImagingFactory", REGDB_E_CLASSNOTREG);
    Com<IWICImagingFactory> none;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory, none.OutVoid()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
