/*
 * Turns a picture, given as bytes or as a file path, into a JPEG inside a contact packet. Both
 * ways in create their own imaging factory and decoder and meet in EncodePicture, which takes a
 * frame, scales it if needed, encodes it into a memory stream and appends the stream's bytes. The
 * packet is touched only by that last append, so an earlier failure leaves it alone.
 * PictureMimeType uses the same decoding step but only asks the decoder for its format. Nothing is
 * kept between calls.
 */
#include "PictureConverter.h"

#include "ContactPacket.h"

#include <AnsiString.h>
#include <ProviderHolders.h>
#include <desktop/rapi.h>
#include <win/memory.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

HRESULT CreateFactory(CComHolder<IWICImagingFactory>* pFactory) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                            pFactory->ReceiveVoid());
}

// A decoder of picture bytes, through the component's own memory stream.
HRESULT DecoderFromMemory(IWICImagingFactory* pFactory, const BYTE* pb, DWORD cb, CComHolder<IWICBitmapDecoder>* pDecoder) {
    CComHolder<IWICStream> stream;
    HRESULT hr = pFactory->CreateStream(stream.Receive());
    // The stream reads the caller's bytes in place, without a copy, so they must stay valid for as
    // long as the decoder is used. Both callers finish with the decoder before they return.
    if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(pb), cb);
    if (SUCCEEDED(hr))
        hr = pFactory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                               pDecoder->Receive());
    return hr;
}

// MulDiv takes signed numbers; a size above INT_MAX would otherwise reach it as a negative one.
int ClampToInt(UINT v) { return v > static_cast<UINT>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

void PictureTargetSize(UINT uWidth, UINT uHeight, UINT* puWidth, UINT* puHeight) {
    *puWidth = uWidth;
    *puHeight = uHeight;
    // Small pictures are never enlarged. Past this line at least one side is over 150.
    if (uWidth <= PICTURE_MAX_SIDE && uHeight <= PICTURE_MAX_SIDE) return;
    const int w = ClampToInt(uWidth), h = ClampToInt(uHeight), side = static_cast<int>(PICTURE_MAX_SIDE);
    // The width that goes with a height of 150, when it fits; else the
    // height that goes with a width of 150.
    const int nw = MulDiv(w, side, h);
    // MulDiv rounds to the nearest number and gives -1 on overflow or a zero divisor, hence the
    // test for a negative width. For 300 x 600, nw is 75 and the result is 75 x 150. For 600 x
    // 300, nw is 300, which does not fit, so the width becomes 150 and the height 300 * 150 / 600
    // = 75. For 1000 x 2 the height rounds to 0 and is raised to 1 below.
    if (nw >= 0 && nw <= side) {
        *puWidth = static_cast<UINT>(nw);
        *puHeight = PICTURE_MAX_SIDE;
    } else {
        *puWidth = PICTURE_MAX_SIDE;
        *puHeight = static_cast<UINT>(std::max(MulDiv(h, side, w), 0));
    }
    // A very thin picture keeps one pixel rather than vanishing.
    *puWidth = std::max(*puWidth, 1u);
    *puHeight = std::max(*puHeight, 1u);
}

HRESULT EncodePictureFromMemory(const BYTE* pbPicture, DWORD cbPicture, CPacketBuffer* pPacket) {
    CComHolder<IWICImagingFactory> factory;
    HRESULT hr = CreateFactory(&factory);
    if (FAILED(hr)) return hr;
    CComHolder<IWICBitmapDecoder> decoder;
    hr = DecoderFromMemory(factory.Get(), pbPicture, cbPicture, &decoder);
    return FAILED(hr) ? hr : EncodePicture(factory.Get(), decoder.Get(), pPacket);
}

HRESULT EncodePictureFromFile(LPCWSTR lpszPath, CPacketBuffer* pPacket) {
    CComHolder<IWICImagingFactory> factory;
    HRESULT hr = CreateFactory(&factory);
    if (FAILED(hr)) return hr;
    CComHolder<IWICBitmapDecoder> decoder;
    hr = factory->CreateDecoderFromFilename(lpszPath, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                            decoder.Receive());
    return FAILED(hr) ? hr : EncodePicture(factory.Get(), decoder.Get(), pPacket);
}

HRESULT EncodePicture(IWICImagingFactory* pFactory, IWICBitmapDecoder* pDecoder, CPacketBuffer* pPacket) {
    UINT cFrames = 0;
    HRESULT hr = pDecoder->GetFrameCount(&cFrames);
    if (FAILED(hr)) return hr;
    if (cFrames == 0) return WINCODEC_ERR_FRAMEMISSING;
    // An animation contributes its first frame.
    CComHolder<IWICBitmapFrameDecode> frame;
    if (FAILED(hr = pDecoder->GetFrame(0, frame.Receive()))) return hr;

    CComHolder<IStream> stream;
    CComHolder<IWICBitmapEncoder> encoder;
    CComHolder<IWICBitmapFrameEncode> target;
    // With no block given, the stream allocates a growing one, and TRUE makes it free that block
    // on its last release. The handle fetched from it later must therefore not be freed here.
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()))) return hr;
    if (FAILED(hr = pFactory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Receive()))) return hr;
    if (FAILED(hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) return hr;
    if (FAILED(hr = encoder->CreateNewFrame(target.Receive(), nullptr))) return hr;
    // The frame must be initialized before its size, resolution and format can be set; no options
    // means the encoder's defaults.
    if (FAILED(hr = target->Initialize(nullptr))) return hr;

    UINT w = 0, h = 0;
    if (FAILED(hr = frame->GetSize(&w, &h))) return hr;
    UINT nw = 0, nh = 0;
    PictureTargetSize(w, h, &nw, &nh);
    IWICBitmapSource* pSource = frame.Get();
    CComHolder<IWICBitmapScaler> scaler;
    if (nw != w || nh != h) {
        // A picture that cannot be scaled is not sent at all: writing the
        // unscaled frame into the smaller size would send a corner of it.
        if (FAILED(hr = pFactory->CreateBitmapScaler(scaler.Receive()))) return hr;
        if (FAILED(hr = scaler->Initialize(frame.Get(), nw, nh, WICBitmapInterpolationModeLinear))) return hr;
        // The scaler produces its pixels only when WriteSource pulls them, so the frame and
        // decoder must live until then.
        pSource = scaler.Get();
    }

    // These settings are the frame's own; its Commit decides.
    target->SetSize(nw, nh);
    target->SetResolution(CeGetDesktopDeviceCaps(LOGPIXELSX), CeGetDesktopDeviceCaps(LOGPIXELSY));
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    pSource->GetPixelFormat(&format);
    // The format is passed in and out: the encoder may replace it with the nearest one it
    // supports.
    target->SetPixelFormat(&format);
    WICRect rect = {0, 0, static_cast<INT>(nw), static_cast<INT>(nh)};
    target->WriteSource(pSource, &rect);
    if (FAILED(hr = target->Commit())) return hr;

    // The order is fixed: the frame is committed first, then the encoder that contains it, and
    // only then is the stream complete enough to measure.
    if (FAILED(hr = encoder->Commit())) return hr;
    if (FAILED(hr = stream->Commit(STGC_DEFAULT))) return hr;
    STATSTG st = {};
    if (FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) return hr;
    HGLOBAL hBlock = nullptr;
    if (FAILED(hr = GetHGlobalFromStream(stream.Get(), &hBlock))) return hr;
    if (st.cbSize.QuadPart == 0) return hr;
    // The block can be larger than the JPEG, because it grows ahead of the writing. The length
    // therefore comes from the stream, and the block's size only bounds it.
    if (st.cbSize.QuadPart > GlobalSize(hBlock)) return E_UNEXPECTED;
    // The blob points into the locked block, so the unlock has to wait until AppendProperty has
    // returned.
    PACKETBLOB blob = {static_cast<DWORD>(st.cbSize.QuadPart), static_cast<const BYTE*>(GlobalLock(hBlock))};
    // A picture past the packet's limit is left out: the codec refuses it.
    hr = AppendProperty(pPacket, PIMPR_PICTURE, &blob);
    GlobalUnlock(hBlock);
    return hr;
}

HRESULT PictureMimeType(const BYTE* pbPicture, DWORD cbPicture, std::string* pMime) {
    CComHolder<IWICImagingFactory> factory;
    HRESULT hr = CreateFactory(&factory);
    if (FAILED(hr)) return hr;
    CComHolder<IWICBitmapDecoder> decoder;
    if (FAILED(hr = DecoderFromMemory(factory.Get(), pbPicture, cbPicture, &decoder))) return hr;
    CComHolder<IWICBitmapDecoderInfo> info;
    if (FAILED(hr = decoder->GetDecoderInfo(info.Receive()))) return hr;
    WCHAR szTypes[256] = {};
    UINT cchActual = 0;
    // A list that does not fit the buffer gives no type.
    if (FAILED(hr = info->GetMimeTypes(256, szTypes, &cchActual))) return hr;
    std::u16string types(szTypes);
    // The list is separated by commas: "image/jpeg,image/jpg" gives "image/jpeg". Without a comma,
    // find returns npos and the whole text is kept.
    types = types.substr(0, types.find(u','));
    std::unique_ptr<char[]> mime(ToAnsiString(types.c_str(), nullptr, -1));
    if (!mime) return E_FAIL;
    *pMime = mime.get();
    return S_OK;
}
