// The contact picture converter: a desktop picture (a file, or bytes with a
// MIME type) goes to the device as a JPEG of at most 150 by 150 pixels with
// its aspect ratio kept and the device screen's resolution, appended to the
// contact's packet as PIMPR_PICTURE. The imaging component decodes, scales
// and encodes; COM must be initialized on the calling thread.
#pragma once

#include <PacketCodec.h>

#include <desktop/imaging.h>

#include <string>

// The largest side of a picture sent to the device.
constexpr UINT PICTURE_MAX_SIDE = 150;

// The size a w x h picture travels at: unchanged when both sides are 150 or
// less; otherwise the side that is too long becomes 150 and the other
// follows the aspect ratio, rounded, and at least 1.
void PictureTargetSize(UINT uWidth, UINT uHeight, UINT* puWidth, UINT* puHeight);

// Each appends PIMPR_PICTURE to the packet on success; on failure the packet
// is as it was.
HRESULT EncodePictureFromMemory(const BYTE* pbPicture, DWORD cbPicture, CPacketBuffer* pPacket);
HRESULT EncodePictureFromFile(LPCWSTR lpszPath, CPacketBuffer* pPacket);
HRESULT EncodePicture(IWICImagingFactory* pFactory, IWICBitmapDecoder* pDecoder, CPacketBuffer* pPacket);

// The first MIME type of a picture (8-bit), as the imaging component names
// its format; a failure when it cannot decode the bytes.
HRESULT PictureMimeType(const BYTE* pbPicture, DWORD cbPicture, std::string* pMime);
