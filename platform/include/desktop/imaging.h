// The desktop's imaging component, declared from what the contacts provider
// calls: the factory (CLSID_WICImagingFactory, served in-process), decoders
// made from a stream or a file with their frames and MIME types, a bitmap
// scaler, memory streams, and a JPEG encoder whose frame carries a
// resolution.
//
// Behaviour of this stand-in that callers rely on:
// - Decoders: JPEG (libjpeg-turbo), PNG (libpng), GIF (giflib) and BMP (a
//   reader of its own: uncompressed bitmaps of 1 to 32 bits, colour tables,
//   BI_RGB and colour masks, top-down or bottom-up), chosen by the bytes'
//   signature; anything else, run-length BMP included, answers
//   WINCODEC_ERR_COMPONENTNOTFOUND.
//   The picture's width and height are read, and width x height checked
//   against a pixel limit (qb/imaging.h), before any pixel is decoded; a
//   picture over it answers WINCODEC_ERR_IMAGESIZEOUTOFRANGE. Damaged data
//   answers WINCODEC_ERR_BADIMAGE (or BADHEADER), never a partial picture.
// - A decoder holds a copy of its bytes (a stream is read to its end when
//   the decoder is made). JPEG and PNG pictures have one frame; a GIF has one
//   frame per image (GetFrameCount counts them without decoding them), each
//   decoded on its own, its transparent colour as alpha 0.
// - Pixel formats: 8bppGray, 24bppBGR and 32bppBGRA. JPEG frames are gray
//   or BGR, PNG frames gray, BGR or (with any transparency) BGRA, GIF frames
//   BGRA, BMP frames BGR or (with an alpha mask) BGRA. GetResolution gives the picture's own density (96 dpi when it
//   carries none).
// - The scaler keeps its source's pixel format; it refuses a size of 0. Only
//   the nearest-neighbour and linear modes are served.
// - The JPEG encoder takes 8bppGray and 24bppBGR; SetPixelFormat turns any
//   other format into 24bppBGR (WriteSource then converts, dropping alpha).
//   A frame takes one WriteSource whose rectangle lies inside the source and
//   has the frame's size. The frame's Commit encodes (quality 90, the
//   resolution as a JFIF density in dots per inch); the encoder's Commit
//   writes the picture to its stream.
// - Failure injection (qb/faults.h, an HRESULT): "WICImagingFactory" (the
//   class cannot be created), "IWICImagingFactory::CreateDecoderFromStream",
//   "IWICImagingFactory::CreateDecoderFromFilename",
//   "IWICImagingFactory::CreateEncoder", "IWICImagingFactory::CreateBitmapScaler",
//   "IWICBitmapScaler::Initialize", "IWICBitmapFrameEncode::Commit",
//   "IWICBitmapEncoder::Commit".
#pragma once

#include <win/stream.h>

#define WINCODEC_ERR_WRONGSTATE QB_HR(0x88982F04)
#define WINCODEC_ERR_VALUEOUTOFRANGE QB_HR(0x88982F05)
#define WINCODEC_ERR_NOTINITIALIZED QB_HR(0x88982F0C)
#define WINCODEC_ERR_COMPONENTNOTFOUND QB_HR(0x88982F50)
#define WINCODEC_ERR_BADIMAGE QB_HR(0x88982F60)
#define WINCODEC_ERR_BADHEADER QB_HR(0x88982F61)
#define WINCODEC_ERR_FRAMEMISSING QB_HR(0x88982F62)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT QB_HR(0x88982F80)
#define WINCODEC_ERR_IMAGESIZEOUTOFRANGE QB_HR(0x88982F8E)

using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const GUID&;

struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

enum WICDecodeOptions { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapEncoderCacheOption {
    WICBitmapEncoderCacheInMemory = 0,
    WICBitmapEncoderCacheTempFile = 1,
    WICBitmapEncoderNoCache = 2
};
enum WICBitmapInterpolationMode {
    WICBitmapInterpolationModeNearestNeighbor = 0,
    WICBitmapInterpolationModeLinear = 1,
    WICBitmapInterpolationModeCubic = 2,
    WICBitmapInterpolationModeFant = 3
};

// Encoder options; none are served (callers pass NULL).
struct IPropertyBag2;

struct IWICBitmapSource : IUnknown {
    STDMETHOD(GetSize)(UINT* puiWidth, UINT* puiHeight) PURE;
    STDMETHOD(GetPixelFormat)(WICPixelFormatGUID* pPixelFormat) PURE;
    STDMETHOD(GetResolution)(double* pDpiX, double* pDpiY) PURE;
    // Rows of the rectangle (NULL: the whole picture), cbStride bytes apart.
    STDMETHOD(CopyPixels)(const WICRect* prc, UINT cbStride, UINT cbBufferSize, BYTE* pbBuffer) PURE;

protected:
    ~IWICBitmapSource() = default;
};

struct IWICBitmapFrameDecode : IWICBitmapSource {
protected:
    ~IWICBitmapFrameDecode() = default;
};

struct IWICBitmapScaler : IWICBitmapSource {
    STDMETHOD(Initialize)(IWICBitmapSource* pISource, UINT uiWidth, UINT uiHeight,
                          WICBitmapInterpolationMode mode) PURE;

protected:
    ~IWICBitmapScaler() = default;
};

struct IWICBitmapDecoderInfo : IUnknown {
    // The MIME types, comma-separated, into cchMimeTypes characters with the
    // NUL; *pcchActual gets the characters needed (NUL included). A buffer
    // too small answers WINCODEC_ERR_INSUFFICIENTBUFFER.
    STDMETHOD(GetMimeTypes)(UINT cchMimeTypes, WCHAR* wzMimeTypes, UINT* pcchActual) PURE;

protected:
    ~IWICBitmapDecoderInfo() = default;
};
#define WINCODEC_ERR_INSUFFICIENTBUFFER HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)

struct IWICBitmapDecoder : IUnknown {
    STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) PURE;
    STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo** ppIDecoderInfo) PURE;
    STDMETHOD(GetFrameCount)(UINT* pCount) PURE;
    STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) PURE;

protected:
    ~IWICBitmapDecoder() = default;
};

struct IWICBitmapFrameEncode : IUnknown {
    STDMETHOD(Initialize)(IPropertyBag2* pIEncoderOptions) PURE;
    STDMETHOD(SetSize)(UINT uiWidth, UINT uiHeight) PURE;
    STDMETHOD(SetResolution)(double dpiX, double dpiY) PURE;
    // In: the format wanted; out: the closest format the encoder writes.
    STDMETHOD(SetPixelFormat)(WICPixelFormatGUID* pPixelFormat) PURE;
    STDMETHOD(WriteSource)(IWICBitmapSource* pIBitmapSource, WICRect* prc) PURE;
    STDMETHOD(Commit)() PURE;

protected:
    ~IWICBitmapFrameEncode() = default;
};

struct IWICBitmapEncoder : IUnknown {
    STDMETHOD(Initialize)(IStream* pIStream, WICBitmapEncoderCacheOption cacheOption) PURE;
    STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) PURE;
    STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode** ppIFrameEncode, IPropertyBag2** ppIEncoderOptions) PURE;
    STDMETHOD(Commit)() PURE;

protected:
    ~IWICBitmapEncoder() = default;
};

struct IWICStream : IStream {
    // The stream reads (and writes within) the given bytes.
    STDMETHOD(InitializeFromMemory)(BYTE* pbBuffer, DWORD cbBufferSize) PURE;

protected:
    ~IWICStream() = default;
};

struct IWICImagingFactory : IUnknown {
    STDMETHOD(CreateDecoderFromFilename)(LPCWSTR wzFilename, const GUID* pguidVendor, DWORD dwDesiredAccess,
                                         WICDecodeOptions metadataOptions, IWICBitmapDecoder** ppIDecoder) PURE;
    STDMETHOD(CreateDecoderFromStream)(IStream* pIStream, const GUID* pguidVendor, WICDecodeOptions metadataOptions,
                                       IWICBitmapDecoder** ppIDecoder) PURE;
    STDMETHOD(CreateEncoder)(REFGUID guidContainerFormat, const GUID* pguidVendor,
                             IWICBitmapEncoder** ppIEncoder) PURE;
    STDMETHOD(CreateBitmapScaler)(IWICBitmapScaler** ppIBitmapScaler) PURE;
    STDMETHOD(CreateStream)(IWICStream** ppIWICStream) PURE;

protected:
    ~IWICImagingFactory() = default;
};

extern "C" {
QB_API extern const CLSID CLSID_WICImagingFactory;
QB_API extern const IID IID_IWICImagingFactory;
QB_API extern const IID IID_IWICBitmapSource;
QB_API extern const IID IID_IWICBitmapFrameDecode;
QB_API extern const IID IID_IWICBitmapScaler;
QB_API extern const IID IID_IWICBitmapDecoder;
QB_API extern const IID IID_IWICBitmapDecoderInfo;
QB_API extern const IID IID_IWICBitmapEncoder;
QB_API extern const IID IID_IWICBitmapFrameEncode;
QB_API extern const IID IID_IWICStream;

QB_API extern const GUID GUID_ContainerFormatJpeg;
QB_API extern const GUID GUID_ContainerFormatPng;
QB_API extern const GUID GUID_ContainerFormatGif;
QB_API extern const GUID GUID_ContainerFormatBmp;

QB_API extern const GUID GUID_WICPixelFormat8bppGray;
QB_API extern const GUID GUID_WICPixelFormat24bppBGR;
QB_API extern const GUID GUID_WICPixelFormat32bppBGRA;
}
