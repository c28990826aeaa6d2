// A stream object that hands every IStream call to an inner stream it holds
// (the shell's memory stream): the base of the streams that only add a way
// in or out of their bytes (the imaging component's stream, the stream on a
// global memory block).
#pragma once

#include <win/stream.h>

namespace qb {

template <class I>
class ForwardingStream : public I {
public:
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        return inner_ ? inner_->Read(pv, cb, pcbRead) : NotReady();
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        return inner_ ? inner_->Write(pv, cb, pcbWritten) : NotReady();
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        return inner_ ? inner_->Seek(move, origin, position) : NotReady();
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override { return inner_ ? inner_->SetSize(size) : NotReady(); }
    STDMETHODIMP CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        return inner_ ? inner_->CopyTo(to, cb, read, written) : NotReady();
    }
    STDMETHODIMP Commit(DWORD flags) override { return inner_ ? inner_->Commit(flags) : NotReady(); }
    STDMETHODIMP Revert() override { return inner_ ? inner_->Revert() : NotReady(); }
    STDMETHODIMP LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return inner_ ? inner_->LockRegion(offset, cb, type) : NotReady();
    }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return inner_ ? inner_->UnlockRegion(offset, cb, type) : NotReady();
    }
    STDMETHODIMP Stat(STATSTG* st, DWORD flags) override { return inner_ ? inner_->Stat(st, flags) : NotReady(); }
    STDMETHODIMP Clone(IStream** out) override { return inner_ ? inner_->Clone(out) : NotReady(); }

protected:
    virtual ~ForwardingStream() { SetInner(nullptr); }
    // Takes over one reference of the stream (NULL drops the one held).
    void SetInner(IStream* stream) {
        if (inner_) inner_->Release();
        inner_ = stream;
    }
    IStream* Inner() const { return inner_; }
    // What the calls answer before there is an inner stream.
    virtual HRESULT NotReady() const { return E_UNEXPECTED; }

private:
    IStream* inner_ = nullptr;
};

}  // namespace qb
