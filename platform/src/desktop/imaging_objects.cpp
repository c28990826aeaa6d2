// The imaging component's COM objects: the factory (served in-process as
// CLSID_WICImagingFactory), decoders with their frames and MIME types, the
// scaler, the JPEG encoder with its frame, and the component's stream.
#include "desktop/imaging_codecs.h"

#include <qb/com.h>
#include <qb/comobject.h>
#include <qb/faults.h>
#include <win/files.h>

#include <cstring>
#include <memory>

extern "C" {
const CLSID CLSID_WICImagingFactory = {0xCACAF262, 0x9370, 0x4615, {0xA1, 0x3B, 0x9F, 0x55, 0x39, 0xDA, 0x4C, 0x0A}};
const IID IID_IWICImagingFactory = {0xEC5EC8A9, 0xC395, 0x4314, {0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70}};
// The eight ids from here on differ only in their last byte, 0x01 to 0x08. A new interface needs a
// last byte of its own, or the interface tables below could no longer tell two interfaces apart.
const IID IID_IWICBitmapSource = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x01}};
const IID IID_IWICBitmapFrameDecode = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x02}};
const IID IID_IWICBitmapScaler = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x03}};
const IID IID_IWICBitmapDecoder = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x04}};
const IID IID_IWICBitmapDecoderInfo = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x05}};
const IID IID_IWICBitmapEncoder = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x06}};
const IID IID_IWICBitmapFrameEncode = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x07}};
const IID IID_IWICStream = {0x7a7c4b21, 0x1f02, 0x4c57, {0x90, 0x11, 0x3e, 0x21, 0x6a, 0x40, 0x01, 0x08}};
}

namespace qb::imaging {

namespace {

// Encoded pictures larger than this are not read (a contact picture is far
// smaller; the decoders' pixel limit comes on top).
constexpr ULONGLONG kMaxEncodedBytes = 64ULL << 20;

using SharedBitmap = std::shared_ptr<const Bitmap>;

// ---- Pictures as bitmap sources ------------------------------------------------------------

HRESULT CopyRect(const Bitmap& b, const WICRect* prc, UINT stride, UINT cbBuffer, BYTE* buffer) {
    // A null rectangle means the whole picture.
    const WICRect whole{0, 0, static_cast<INT>(b.width), static_cast<INT>(b.height)};
    const WICRect r = prc ? *prc : whole;
    // The sign checks come first because the casts below would turn a negative INT into a huge
    // unsigned value. The sums are made in 64 bits so that a large X plus Width cannot wrap round
    // and pass. An empty rectangle is refused too.
    if (!buffer || r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 ||
        static_cast<ULONGLONG>(r.X) + static_cast<ULONGLONG>(r.Width) > b.width ||
        static_cast<ULONGLONG>(r.Y) + static_cast<ULONGLONG>(r.Height) > b.height)
        return E_INVALIDARG;
    const UINT bpp = BytesPerPixel(b.format);
    const ULONGLONG rowBytes = static_cast<ULONGLONG>(r.Width) * bpp;
    // The last row needs only its pixels, not a full stride. For a 3 x 2 rectangle in 24-bit BGR
    // with a stride of 12, rowBytes is 9 and the buffer must hold 12 * 1 + 9 = 21 bytes.
    if (stride < rowBytes || static_cast<ULONGLONG>(stride) * (r.Height - 1) + rowBytes > cbBuffer)
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    // Source and target rows have different strides, so each row is copied on its own. In a BGR
    // picture 10 pixels wide, a rectangle at X 2, Y 1 starts at byte 1 * 30 + 2 * 3 = 36. Padding
    // bytes between the caller's rows are left untouched.
    for (INT y = 0; y < r.Height; ++y)
        std::memcpy(buffer + static_cast<size_t>(y) * stride,
                    b.pixels.data() + static_cast<size_t>(r.Y + y) * b.Stride() + static_cast<size_t>(r.X) * bpp,
                    static_cast<size_t>(rowBytes));
    return S_OK;
}

// The pixels of any bitmap source, in one of the formats served.
HRESULT ReadSource(IWICBitmapSource* source, Bitmap* out) {
    // Works through the interface alone, so a source can be a Frame, a Scaler or an object of the
    // caller's own. The result is a private copy, and the source is not needed after the call.
    if (!source) return E_INVALIDARG;
    *out = Bitmap{};
    GUID format;
    if (HRESULT hr = source->GetSize(&out->width, &out->height); FAILED(hr)) return hr;
    if (HRESULT hr = source->GetPixelFormat(&format); FAILED(hr)) return hr;
    if (!FormatOf(format, &out->format)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // The limit has to be checked before the buffer is sized, since the dimensions come from an
    // object that may not be one of ours.
    if (!WithinLimit(out->width, out->height)) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    // The result is ignored on purpose of flow: a source without a resolution does not fail the
    // read, and the 96 dpi defaults set above stand unless the source writes others.
    source->GetResolution(&out->dpiX, &out->dpiY);
    out->pixels.resize(static_cast<size_t>(out->Stride()) * out->height);
    return source->CopyPixels(nullptr, out->Stride(), static_cast<UINT>(out->pixels.size()), out->pixels.data());
}

// A bitmap source over one picture held in memory; I is the object's
// interface.
template <class I>
class PictureSource : public ComObject<I> {
public:
    // Like the other getters here, it checks arguments before state: null pointers give
    // E_INVALIDARG even on an object that has no picture yet.
    STDMETHODIMP GetSize(UINT* w, UINT* h) override {
        if (!w || !h) return E_INVALIDARG;
        if (!picture_) return WINCODEC_ERR_NOTINITIALIZED;
        *w = picture_->width;
        *h = picture_->height;
        return S_OK;
    }
    STDMETHODIMP GetPixelFormat(WICPixelFormatGUID* format) override {
        if (!format) return E_INVALIDARG;
        if (!picture_) return WINCODEC_ERR_NOTINITIALIZED;
        *format = FormatGuid(picture_->format);
        return S_OK;
    }
    STDMETHODIMP GetResolution(double* x, double* y) override {
        if (!x || !y) return E_INVALIDARG;
        if (!picture_) return WINCODEC_ERR_NOTINITIALIZED;
        *x = picture_->dpiX;
        *y = picture_->dpiY;
        return S_OK;
    }
    STDMETHODIMP CopyPixels(const WICRect* prc, UINT stride, UINT cb, BYTE* buffer) override {
        if (!picture_) return WINCODEC_ERR_NOTINITIALIZED;
        return CopyRect(*picture_, prc, stride, cb, buffer);
    }

protected:
    // Empty until the derived class sets it, and every method above answers
    // WINCODEC_ERR_NOTINITIALIZED until then. The bitmap is const once shared, so calls only read
    // it.
    SharedBitmap picture_;
};

// One decoded frame. It owns its pixels through the shared pointer and keeps no link to the
// Decoder, so it stays usable after the decoder is released.
class Frame final : public PictureSource<IWICBitmapFrameDecode> {
public:
    // The picture is assigned in the body because picture_ belongs to the base class and cannot
    // appear in this initializer list.
    explicit Frame(SharedBitmap picture) { picture_ = std::move(picture); }
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapFrameDecode, this}, {IID_IWICBitmapSource, this}}; }
};

// A bitmap source whose picture is made by Initialize. All scaling happens there, once, and later
// CopyPixels calls only copy finished pixels.
class Scaler final : public PictureSource<IWICBitmapScaler> {
public:
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapScaler, this}, {IID_IWICBitmapSource, this}}; }
    STDMETHODIMP Initialize(IWICBitmapSource* source, UINT width, UINT height, WICBitmapInterpolationMode mode) override {
        // A filled picture_ doubles as the "initialized" flag. It is set only after scaling
        // succeeds, so a failed Initialize leaves the object empty and may be tried again.
        if (picture_) return WINCODEC_ERR_WRONGSTATE;
        if (!source || width == 0 || height == 0) return E_INVALIDARG;
        // Other interpolation modes are refused rather than replaced by one of these two.
        if (mode != WICBitmapInterpolationModeNearestNeighbor && mode != WICBitmapInterpolationModeLinear)
            return E_INVALIDARG;
        QB_RETURN_IF_INJECTED("IWICBitmapScaler::Initialize");
        Bitmap in;
        if (HRESULT hr = ReadSource(source, &in); FAILED(hr)) return hr;
        auto out = std::make_shared<Bitmap>();
        if (HRESULT hr = Scale(in, width, height, mode == WICBitmapInterpolationModeLinear, out.get()); FAILED(hr))
            return hr;
        picture_ = std::move(out);
        return S_OK;
    }
};

// ---- Decoders --------------------------------------------------------------------------------

class DecoderInfo final : public ComObject<IWICBitmapDecoderInfo> {
public:
    // Only the pointer is kept, so the text must outlive the object. Decoder passes string
    // literals, which do.
    explicit DecoderInfo(const char16_t* mimeTypes) : mimeTypes_(mimeTypes) {}
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapDecoderInfo, this}}; }
    // Made for the usual two calls: first with cch 0 to learn the length, then with a buffer.
    // Lengths count characters including the terminating zero, so "image/png" reports 10, and a
    // buffer of 9 is refused.
    STDMETHODIMP GetMimeTypes(UINT cch, WCHAR* text, UINT* actual) override {
        if (!actual || (cch && !text)) return E_INVALIDARG;
        const std::u16string_view types(mimeTypes_);
        *actual = static_cast<UINT>(types.size() + 1);
        if (cch == 0) return S_OK;
        if (cch < types.size() + 1) return WINCODEC_ERR_INSUFFICIENTBUFFER;
        // The copy is counted in bytes and leaves out the terminator, because a string view does
        // not promise one; the next line adds it.
        std::memcpy(text, types.data(), types.size() * sizeof(WCHAR));
        text[types.size()] = 0;
        return S_OK;
    }

private:
    const char16_t* mimeTypes_;
};

// Holds the whole encoded picture in memory and decodes a frame only when GetFrame asks for it.
// MakeDecoder builds it after the header has been read, so the frame count is fixed from the
// start.
class Decoder final : public ComObject<IWICBitmapDecoder> {
public:
    Decoder(Container container, std::vector<BYTE> bytes, UINT frames)
        : container_(container), bytes_(std::move(bytes)), frames_(frames) {}
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapDecoder, this}}; }
    // GIF is the last branch and takes whatever the others do not name. A new container therefore
    // needs its own branch here and in GetDecoderInfo, or it would be reported as GIF.
    STDMETHODIMP GetContainerFormat(GUID* format) override {
        if (!format) return E_INVALIDARG;
        *format = container_ == Container::Jpeg  ? GUID_ContainerFormatJpeg
                  : container_ == Container::Png ? GUID_ContainerFormatPng
                  : container_ == Container::Bmp ? GUID_ContainerFormatBmp
                                                 : GUID_ContainerFormatGif;
        return S_OK;
    }
    STDMETHODIMP GetDecoderInfo(IWICBitmapDecoderInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = new DecoderInfo(container_ == Container::Jpeg  ? u"image/jpeg,image/jpe,image/jpg"
                               : container_ == Container::Png ? u"image/png"
                               : container_ == Container::Bmp ? u"image/bmp"
                                                              : u"image/gif");
        return S_OK;
    }
    STDMETHODIMP GetFrameCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = frames_;
        return S_OK;
    }
    // Each call decodes again and returns a new Frame; nothing is cached. A caller that needs the
    // same frame repeatedly should keep the object.
    STDMETHODIMP GetFrame(UINT index, IWICBitmapFrameDecode** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // Indexes run from 0, so a picture with one frame accepts only index 0.
        if (index >= frames_) return WINCODEC_ERR_FRAMEMISSING;
        auto picture = std::make_shared<Bitmap>();
        if (HRESULT hr = DecodeFrame(container_, bytes_, index, picture.get()); FAILED(hr)) return hr;
        *out = new Frame(std::move(picture));
        return S_OK;
    }

private:
    // These three never change after construction; GetFrame relies on the container and the frame
    // count still matching the bytes.
    const Container container_;
    const std::vector<BYTE> bytes_;
    const UINT frames_;
};

// The container is judged by the bytes alone, so a file name's extension plays no part. The bytes
// are moved only after Sniff and ReadHeader have used them, and *out is written only on success;
// both callers set it to null beforehand.
HRESULT MakeDecoder(std::vector<BYTE> bytes, IWICBitmapDecoder** out) {
    const Container container = Sniff(bytes.data(), bytes.size());
    UINT frames = 0;
    if (HRESULT hr = ReadHeader(container, bytes, &frames); FAILED(hr)) return hr;
    *out = new Decoder(container, std::move(bytes), frames);
    return S_OK;
}

// Everything from the stream's current position to its end.
HRESULT ReadAll(IStream* stream, std::vector<BYTE>* out) {
    // Reads in chunks without asking the stream for its size, so a stream that cannot tell its
    // length works too.
    BYTE chunk[65536];
    for (;;) {
        ULONG read = 0;
        const HRESULT hr = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(hr)) return hr;
        // Tested before the chunk is appended, so the buffer never grows past the limit. Exactly
        // 64 MiB still passes.
        if (out->size() + read > kMaxEncodedBytes) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        out->insert(out->end(), chunk, chunk + read);
        // Only a read of zero bytes ends the loop. A short read does not, because a stream may
        // deliver less than was asked for before its end.
        if (read == 0) return S_OK;
    }
}

// ---- The JPEG encoder ------------------------------------------------------------------------

// What the encoder and its frame share: the stream, and the picture the
// frame's Commit made.
struct EncoderState {
    // Holds a reference taken by Encoder::Initialize. The destructor gives it back when the last
    // of the encoder and its frame goes, so either may be released first.
    IStream* stream = nullptr;
    // The flags are set in this order: frameMade by CreateNewFrame, frameCommitted by the frame's
    // Commit, committed by the encoder's Commit. Each one blocks a second run of its step.
    bool frameMade = false;
    bool frameCommitted = false;
    bool committed = false;
    // Filled by the frame and written out by the encoder; until then the caller's stream is not
    // touched.
    std::vector<BYTE> encoded;
    ~EncoderState() {
        if (stream) stream->Release();
    }
};

// Collects the settings and pixels of the single frame. The order is Initialize, then SetSize and
// optionally the other setters, then WriteSource once, then Commit. The setters are closed after
// WriteSource because the stored pixels already follow the size and format.
class FrameEncode final : public ComObject<IWICBitmapFrameEncode> {
public:
    explicit FrameEncode(std::shared_ptr<EncoderState> state) : state_(std::move(state)) {}
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapFrameEncode, this}}; }
    STDMETHODIMP Initialize(IPropertyBag2*) override {
        initialized_ = true;
        return S_OK;
    }
    STDMETHODIMP SetSize(UINT w, UINT h) override {
        if (!initialized_ || written_) return WINCODEC_ERR_WRONGSTATE;
        if (w == 0 || h == 0) return E_INVALIDARG;
        picture_.width = w;
        picture_.height = h;
        return S_OK;
    }
    STDMETHODIMP SetResolution(double x, double y) override {
        if (!initialized_ || written_) return WINCODEC_ERR_WRONGSTATE;
        // Written as a negation so that NaN, which fails every comparison, is refused along with
        // zero and negative values.
        if (!(x > 0) || !(y > 0)) return E_INVALIDARG;
        picture_.dpiX = x;
        picture_.dpiY = y;
        return S_OK;
    }
    // The format is both request and answer: the caller's value is replaced by the one that will
    // be used. Asking for 32-bit BGRA gives back 24-bit BGR, and so does a format that is not
    // known.
    STDMETHODIMP SetPixelFormat(WICPixelFormatGUID* format) override {
        if (!format) return E_INVALIDARG;
        if (!initialized_ || written_) return WINCODEC_ERR_WRONGSTATE;
        Format f;
        // The test order matters: f is read only if FormatOf succeeded and has set it.
        if (!FormatOf(*format, &f) || f == Format::Bgra32) f = Format::Bgr24;
        picture_.format = f;
        *format = FormatGuid(f);
        return S_OK;
    }
    STDMETHODIMP WriteSource(IWICBitmapSource* source, WICRect* prc) override {
        // A width of 0 means SetSize has not been called, since SetSize refuses zero.
        if (!initialized_ || written_ || picture_.width == 0) return WINCODEC_ERR_WRONGSTATE;
        Bitmap in;
        if (HRESULT hr = ReadSource(source, &in); FAILED(hr)) return hr;
        // The rectangle picks a part of the source and must match the frame's size exactly;
        // nothing is scaled here. For a 96 x 96 frame, a 200 x 100 source needs a 96 x 96
        // rectangle, and a null one is refused.
        const WICRect r = prc ? *prc : WICRect{0, 0, static_cast<INT>(in.width), static_cast<INT>(in.height)};
        if (r.Width != static_cast<INT>(picture_.width) || r.Height != static_cast<INT>(picture_.height))
            return E_INVALIDARG;
        // The part keeps the source's own pixel format, because CopyRect copies bytes unchanged;
        // Convert then brings it to the frame's format. CopyRect also rejects a rectangle that
        // reaches outside the source.
        Bitmap part{picture_.width, picture_.height, in.format, in.dpiX, in.dpiY, {}};
        part.pixels.resize(static_cast<size_t>(part.Stride()) * part.height);
        if (HRESULT hr = CopyRect(in, &r, part.Stride(), static_cast<UINT>(part.pixels.size()), part.pixels.data());
            FAILED(hr))
            return hr;
        const Bitmap converted = Convert(part, picture_.format);
        // Only the pixels are taken over. The resolution stays the one from SetResolution, or the
        // default of 96, whatever the source reports.
        picture_.pixels = converted.pixels;
        written_ = true;
        return S_OK;
    }
    // Encodes into the shared state, not the stream. The bytes outlive this object, so the frame
    // may be released before the encoder's Commit writes them.
    STDMETHODIMP Commit() override {
        if (!written_ || state_->frameCommitted) return WINCODEC_ERR_WRONGSTATE;
        QB_RETURN_IF_INJECTED("IWICBitmapFrameEncode::Commit");
        if (HRESULT hr = EncodeJpeg(picture_, &state_->encoded); FAILED(hr)) return hr;
        // Set only after encoding has succeeded, so the encoder cannot write a picture that failed
        // to encode.
        state_->frameCommitted = true;
        return S_OK;
    }

private:
    std::shared_ptr<EncoderState> state_;
    Bitmap picture_;
    bool initialized_ = false;
    bool written_ = false;
};

// Drives the shared state from the outside: Initialize takes the stream, CreateNewFrame hands out
// the one frame, and Commit writes what that frame encoded. The frame must be committed first.
class Encoder final : public ComObject<IWICBitmapEncoder> {
public:
    ComInterfaces InterfaceTable() override { return {{IID_IWICBitmapEncoder, this}}; }
    STDMETHODIMP Initialize(IStream* stream, WICBitmapEncoderCacheOption) override {
        if (!stream) return E_INVALIDARG;
        if (state_->stream) return WINCODEC_ERR_WRONGSTATE;
        // The reference is taken before the pointer is stored, and EncoderState's destructor
        // releases it.
        stream->AddRef();
        state_->stream = stream;
        return S_OK;
    }
    STDMETHODIMP GetContainerFormat(GUID* format) override {
        if (!format) return E_INVALIDARG;
        *format = GUID_ContainerFormatJpeg;
        return S_OK;
    }
    STDMETHODIMP CreateNewFrame(IWICBitmapFrameEncode** out, IPropertyBag2** options) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // No property bag is offered; the caller gets null and may pass that to the frame's
        // Initialize, which ignores its argument.
        if (options) *options = nullptr;
        // One frame: a JPEG holds one picture.
        if (!state_->stream || state_->frameMade) return WINCODEC_ERR_WRONGSTATE;
        state_->frameMade = true;
        *out = new FrameEncode(state_);
        return S_OK;
    }
    STDMETHODIMP Commit() override {
        if (!state_->stream || state_->committed) return WINCODEC_ERR_WRONGSTATE;
        // Covers both a frame that was never created and one whose own Commit has not succeeded.
        if (!state_->frameCommitted) return WINCODEC_ERR_FRAMEMISSING;
        QB_RETURN_IF_INJECTED("IWICBitmapEncoder::Commit");
        ULONG written = 0;
        // The data goes to the stream's current position, with no seek before or after.
        HRESULT hr = state_->stream->Write(state_->encoded.data(), static_cast<ULONG>(state_->encoded.size()), &written);
        if (FAILED(hr)) return hr;
        // A stream may report success after taking only part of the data, so the count is compared
        // as well.
        if (written != state_->encoded.size()) return STG_E_MEDIUMFULL;
        state_->committed = true;
        return S_OK;
    }

private:
    // Created together with the encoder, so the methods can test its fields without a null check.
    std::shared_ptr<EncoderState> state_ = std::make_shared<EncoderState>();
};

// ---- The component's stream and the factory --------------------------------------------------

// The component's stream: a memory stream over a copy of the caller's
// bytes, made by InitializeFromMemory; every IStream call goes to it.
class WicStream final : public ComObject<IWICStream> {
public:
    ~WicStream() override {
        if (inner_) inner_->Release();
    }
    ComInterfaces InterfaceTable() override {
        // One pointer serves all three ids because IWICStream derives from IStream, which derives
        // from ISequentialStream.
        return {{IID_IWICStream, this}, {IID_IStream, this}, {IID_ISequentialStream, this}};
    }
    STDMETHODIMP InitializeFromMemory(BYTE* bytes, DWORD size) override {
        // A null pointer is accepted with size 0 and gives an empty stream.
        if (!bytes && size) return E_INVALIDARG;
        if (inner_) return WINCODEC_ERR_WRONGSTATE;
        // SHCreateMemStream copies the bytes, so the caller may free its buffer afterwards. It
        // returns null on failure; inner_ then stays null and the call may be repeated.
        inner_ = SHCreateMemStream(bytes, size);
        return inner_ ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override { return Ready() ? inner_->Read(pv, cb, read) : Fail(); }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override {
        return Ready() ? inner_->Write(pv, cb, written) : Fail();
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        return Ready() ? inner_->Seek(move, origin, position) : Fail();
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override { return Ready() ? inner_->SetSize(size) : Fail(); }
    STDMETHODIMP CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        return Ready() ? inner_->CopyTo(to, cb, read, written) : Fail();
    }
    STDMETHODIMP Commit(DWORD flags) override { return Ready() ? inner_->Commit(flags) : Fail(); }
    STDMETHODIMP Revert() override { return Ready() ? inner_->Revert() : Fail(); }
    // Region locking is refused in every state, even before initialization, so there is no Ready
    // check here.
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* st, DWORD flags) override { return Ready() ? inner_->Stat(st, flags) : Fail(); }
    // The clone comes from the inner stream, so it is a plain memory stream and not another
    // WicStream.
    STDMETHODIMP Clone(IStream** out) override { return Ready() ? inner_->Clone(out) : Fail(); }

private:
    // Guards the forwarding calls: before InitializeFromMemory succeeds there is no inner stream
    // to call, and they return Fail() instead.
    bool Ready() const { return inner_ != nullptr; }
    static HRESULT Fail() { return WINCODEC_ERR_NOTINITIALIZED; }
    IStream* inner_ = nullptr;
};

// The entry point for callers: each method makes one of the objects above. The two decoder methods
// differ only in how they gather the bytes and then share MakeDecoder. The vendor ids and decode
// options are ignored.
class Factory final : public ComObject<IWICImagingFactory> {
public:
    ComInterfaces InterfaceTable() override { return {{IID_IWICImagingFactory, this}}; }

    STDMETHODIMP CreateDecoderFromFilename(LPCWSTR path, const GUID*, DWORD access, WICDecodeOptions,
                                           IWICBitmapDecoder** out) override {
        if (!path || !out) return E_INVALIDARG;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IWICImagingFactory::CreateDecoderFromFilename");
        // Decoding only reads, so a request for write access is refused before the file is opened.
        if (access & GENERIC_WRITE) return E_INVALIDARG;
        // Sharing only for reading makes the open fail while another handle has the file open for
        // writing, and keeps writers out until it is closed.
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
        std::vector<BYTE> bytes;
        HRESULT hr = S_OK;
        BYTE chunk[65536];
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr)) {
                // The error code is saved at once, because CloseHandle below could change the
                // thread's last error.
                hr = HRESULT_FROM_WIN32(GetLastError());
                break;
            }
            // A successful read of zero bytes marks the end of the file. An empty file therefore
            // leaves the loop with no bytes and no error, and is left to MakeDecoder to judge.
            if (read == 0) break;
            if (bytes.size() + read > kMaxEncodedBytes) {
                hr = WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + read);
        }
        // Both errors above leave the loop with break so that they pass through here. The decoder
        // works from memory, so the file is already closed when the caller receives it.
        CloseHandle(file);
        return FAILED(hr) ? hr : MakeDecoder(std::move(bytes), out);
    }

    STDMETHODIMP CreateDecoderFromStream(IStream* stream, const GUID*, WICDecodeOptions,
                                         IWICBitmapDecoder** out) override {
        if (!stream || !out) return E_INVALIDARG;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IWICImagingFactory::CreateDecoderFromStream");
        std::vector<BYTE> bytes;
        // Reading starts at the stream's current position, so a caller that has just written the
        // stream must seek back first. On success the position is left at the end.
        if (HRESULT hr = ReadAll(stream, &bytes); FAILED(hr)) return hr;
        return MakeDecoder(std::move(bytes), out);
    }

    STDMETHODIMP CreateEncoder(REFGUID container, const GUID*, IWICBitmapEncoder** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IWICImagingFactory::CreateEncoder");
        // JPEG is the only format that can be written, although four can be read.
        if (container != GUID_ContainerFormatJpeg) return WINCODEC_ERR_COMPONENTNOTFOUND;
        *out = new Encoder();
        return S_OK;
    }

    STDMETHODIMP CreateBitmapScaler(IWICBitmapScaler** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IWICImagingFactory::CreateBitmapScaler");
        *out = new Scaler();
        return S_OK;
    }

    STDMETHODIMP CreateStream(IWICStream** out) override {
        if (!out) return E_INVALIDARG;
        *out = new WicStream();
        return S_OK;
    }
};

// The creation function handed to RegisterInprocClass. The result is cleared before anything can
// fail, so a failed call leaves the caller with null.
HRESULT CreateFactory(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    QB_RETURN_IF_INJECTED("WICImagingFactory");
    return CreateComObject<Factory>(riid, ppv);
}

struct Registration {
    Registration() { RegisterInprocClass(CLSID_WICImagingFactory, CreateFactory); }
};
// Its constructor registers the class during static initialization, so no explicit setup call is
// needed. Nothing else refers to this object, but removing it would leave the class id
// unregistered.
Registration gRegistration;

}  // namespace

}  // namespace qb::imaging
