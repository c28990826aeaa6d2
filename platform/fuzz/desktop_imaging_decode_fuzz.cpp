// Pictures from outside (a contact's picture file or bytes on the desktop)
// reach the imaging component's JPEG, PNG, GIF and BMP decoders (the seeds
// hold one of each, bitmaps with a colour table and with colour masks among
// them): any bytes must be refused cleanly or decode into a whole picture of
// the size they announce.
#include <desktop/imaging.h>
#include <qb/imaging.h>
#include <win/com.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

IWICImagingFactory* Factory() {
    static IWICImagingFactory* factory = [] {
        CoInitializeEx(nullptr, 0);
        // Keeps each run's memory small; the limit itself is what is checked.
        qb::imaging::SetPixelLimit(1 << 20);
        IWICImagingFactory* f = nullptr;
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory, reinterpret_cast<void**>(&f));
        return f;
    }();
    return factory;
}

void DecodeFrame(IWICBitmapDecoder* decoder, UINT index) {
    IWICBitmapFrameDecode* frame = nullptr;
    if (FAILED(decoder->GetFrame(index, &frame))) return;
    UINT w = 0, h = 0;
    frame->GetSize(&w, &h);
    if (static_cast<uint64_t>(w) * h > qb::imaging::PixelLimit()) abort();
    std::vector<BYTE> pixels(static_cast<size_t>(w) * h * 4);
    if (FAILED(frame->CopyPixels(nullptr, w * 4, static_cast<UINT>(pixels.size()), pixels.data()))) {
        // Narrower formats copy with their own stride.
        GUID format;
        frame->GetPixelFormat(&format);
        const UINT bpp = format == GUID_WICPixelFormat8bppGray ? 1 : format == GUID_WICPixelFormat24bppBGR ? 3 : 4;
        if (FAILED(frame->CopyPixels(nullptr, w * bpp, static_cast<UINT>(pixels.size()), pixels.data()))) abort();
    }
    frame->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IWICImagingFactory* factory = Factory();
    if (!factory) abort();
    IWICStream* stream = nullptr;
    if (FAILED(factory->CreateStream(&stream))) abort();
    stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
    IWICBitmapDecoder* decoder = nullptr;
    if (SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
        UINT frames = 0;
        if (FAILED(decoder->GetFrameCount(&frames)) || frames == 0) abort();
        DecodeFrame(decoder, 0);
        if (frames > 1) DecodeFrame(decoder, frames - 1);
        decoder->Release();
    }
    stream->Release();
    return 0;
}
