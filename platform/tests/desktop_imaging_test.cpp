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

class ImagingTest : public ComWorldTest {
protected:
    void SetUp() override {
        ComWorldTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                   factory_.OutVoid()),
                  S_OK);
    }
    void TearDown() override {
        factory_.Reset();
        qb::imaging::SetPixelLimit(0);
        ComWorldTest::TearDown();
    }

    HRESULT Decode(const Bytes& bytes, Com<IWICBitmapDecoder>* decoder) {
        Com<IWICStream> stream;
        EXPECT_EQ(factory_->CreateStream(stream.Out()), S_OK);
        EXPECT_EQ(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())), S_OK);
        return factory_->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder->Out());
    }

    // A JPEG encoder on a new memory stream, with its frame of that size.
    void NewEncoder(UINT width, UINT height, Com<IStream>* stream, Com<IWICBitmapEncoder>* encoder,
                    Com<IWICBitmapFrameEncode>* frame) {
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
        if (!frame) return {};
        EXPECT_EQ(frame->SetResolution(dpi, dpi), S_OK);
        GUID format;
        source->GetPixelFormat(&format);
        EXPECT_EQ(frame->SetPixelFormat(&format), S_OK);
        WICRect rect{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
        EXPECT_EQ(frame->WriteSource(source, &rect), S_OK);
        EXPECT_EQ(frame->Commit(), S_OK);
        EXPECT_EQ(encoder->Commit(), S_OK);
        HGLOBAL block = nullptr;
        EXPECT_EQ(GetHGlobalFromStream(stream.get(), &block), S_OK);
        const BYTE* p = static_cast<const BYTE*>(GlobalLock(block));
        Bytes out(p, p + GlobalSize(block));
        GlobalUnlock(block);
        return out;
    }

    Com<IWICImagingFactory> factory_;
};

TEST_F(ImagingTest, EachContainerDecodesWithItsFramesFormatAndMimeTypes) {
    struct Case {
        PictureKind kind;
        UINT frames;
        bool alpha;
        const char16_t* mime;
        const GUID* format;
    };
    const Case cases[] = {
        {PictureKind::Jpeg, 1, false, u"image/jpeg,image/jpe,image/jpg", &GUID_WICPixelFormat24bppBGR},
        {PictureKind::Png, 1, false, u"image/png", &GUID_WICPixelFormat24bppBGR},
        {PictureKind::Png, 1, true, u"image/png", &GUID_WICPixelFormat32bppBGRA},
        {PictureKind::Gif, 3, false, u"image/gif", &GUID_WICPixelFormat32bppBGRA},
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
        EXPECT_EQ(info->GetMimeTypes(3, mime, &actual), WINCODEC_ERR_INSUFFICIENTBUFFER);

        Com<IWICBitmapFrameDecode> frame;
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

TEST_F(ImagingTest, DamagedOrUnknownBytesAndPicturesOverTheLimitAreRefused) {
    const Bytes png = MakeTestPicture(PictureKind::Png, 40, 30);
    const Bytes jpeg = MakeTestPicture(PictureKind::Jpeg, 40, 30);
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 40, 30);
    Com<IWICBitmapDecoder> decoder;
    EXPECT_EQ(Decode(Bytes{'B', 'M', 0, 0}, &decoder), WINCODEC_ERR_COMPONENTNOTFOUND);

    // Cut in the middle of the pixels: the frame fails, no partial picture.
    for (const Bytes* whole : {&png, &jpeg, &gif}) {
        Bytes cut(whole->begin(), whole->begin() + static_cast<long>(whole->size() * 2 / 3));
        Com<IWICBitmapDecoder> d;
        if (FAILED(Decode(cut, &d))) continue;  // a GIF's header walk already sees the cut
        Com<IWICBitmapFrameDecode> frame;
        EXPECT_TRUE(FAILED(d->GetFrame(0, frame.Out())));
    }

    // 40 x 30 is 1200 pixels: the limit refuses it before decoding.
    qb::imaging::SetPixelLimit(1199);
    for (const Bytes* whole : {&png, &jpeg, &gif}) EXPECT_EQ(Decode(*whole, &decoder), WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
    qb::imaging::SetPixelLimit(1200);
    EXPECT_EQ(Decode(png, &decoder), S_OK);
}

TEST_F(ImagingTest, ScalerAndEncoderWriteAJpegOfTheNewSizeAndResolution) {
    const Bytes png = MakeTestPicture(PictureKind::Png, 300, 200, 1, true);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(Decode(png, &decoder), S_OK);
    Com<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, frame.Out()), S_OK);
    Com<IWICBitmapScaler> scaler;
    ASSERT_EQ(factory_->CreateBitmapScaler(scaler.Out()), S_OK);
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
    EXPECT_EQ(dx, 192.0);
    EXPECT_EQ(dy, 192.0);
}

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
    ASSERT_TRUE(frame);
    WICRect larger{0, 0, 30, 30};
    EXPECT_EQ(frame->WriteSource(source.get(), &larger), E_INVALIDARG);
    EXPECT_EQ(frame->Commit(), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(encoder->Commit(), WINCODEC_ERR_FRAMEMISSING);
}

TEST_F(ImagingTest, FilesDecodeByPathAndTheFactoryCanBeMadeToFail) {
    const Bytes gif = MakeTestPicture(PictureKind::Gif, 8, 8, 2);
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

    qb::ScopedFault fault("WICImagingFactory", REGDB_E_CLASSNOTREG);
    Com<IWICImagingFactory> none;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory, none.OutVoid()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
